/*
 * Checks how JSON text is decoded into plain structs through lists of named field bindings.
 * decodeOuter builds such a list over a local Outer and hands it to decodeRecord; the record tests
 * feed it literal texts and compare either the filled struct or the exact error text. The last
 * test does the same for decodeTextList, which writes into the caller's vector and returns only a
 * status.
 */
#include "common/json_record.hpp"

#include <gtest/gtest.h>

namespace zelkctl::json {
namespace {

struct Inner {
  std::string name;
  bool flag = false;
};

// The text and number defaults are values that no input here supplies, so a field left alone can
// be told from one that was written. The flag has no such marker: false can mean untouched or
// decoded.
struct Outer {
  std::string text = "unset";
  bool flag = false;
  long long number = -1;
  Inner inner;
  std::optional<Inner> maybe;
  std::map<std::string, std::optional<Inner>> byName;
};

// Binds to the Inner passed in, not to a copy, hence the mutable reference. For the plain inner
// field it is called at once; for maybe and by_name it is passed as a function, since no Inner
// exists there yet when the list is built.
RecordFields innerFields(Inner& inner) { return {textField("name", inner.name), boolField("flag", inner.flag)}; }

Result<Outer> decodeOuter(std::string_view text) {
  Outer out;
  // A failed decode returns its error from here, so a partly filled out is never handed on. The
  // type names given here, Outer, Inner and map, are the ones that show up in the error texts.
  ZELK_TRY(decodeRecord(text, "Outer",
                        {
                            textField("text", out.text),
                            boolField("flag", out.flag),
                            integerField("number", out.number),
                            recordField("inner", "Inner", innerFields(out.inner)),
                            optionalRecordField<Inner>("maybe", "Inner", out.maybe, innerFields),
                            optionalRecordMapField<Inner>("by_name", "map", "Inner", out.byName, innerFields),
                        }));
  return out;
}

// Members are applied in text order and an exact spelling has no priority: "FLAG": false followed
// by "flag": true gives true, and the reverse order gives false. A null leaves a text field as it
// was, and a null document counts as an empty one. Unknown members are skipped with all they
// contain, so even 1e999, beyond the range of a double, does not fail there.
TEST(RecordDecoding, keys_match_without_case_and_the_member_last_in_the_text_wins) {
  const struct {
    const char* text;
    const char* expectedText;
    bool expectedFlag;
  } cases[] = {
      {R"({"text": "a"})", "a", false},
      {R"({"TEXT": "a", "Flag": true})", "a", true},
      {R"({"Flag": true, "FLAG": false})", "unset", false},
      {R"({"FLAG": false, "flag": true})", "unset", true},
      {R"({"flag": true, "FLAG": false})", "unset", false},
      {R"({"text": "a", "text": "b"})", "b", false},
      {R"({"text": "a", "tExT": "b", "TEXT": "c"})", "c", false},
      {R"({"text": "a", "text": null})", "a", false},
      {R"({"text ": "a", "tex": "b", "texts": "c"})", "unset", false},
      // Only ASCII letters fold.
      {"{\"TEXT\": \"a\", \"t\xC3\x89xt\": \"b\"}", "a", false},
      {R"({"flag": true, "unknown": {"flag": false}, "also": [1e999]})", "unset", true},
      {"null", "unset", false},
      {"{}", "unset", false},
  };
  for (const auto& c : cases) {
    const auto decoded = decodeOuter(c.text);
    ASSERT_TRUE(decoded) << c.text << ": " << decoded.error().text();
    EXPECT_EQ(decoded->text, c.expectedText) << c.text;
    EXPECT_EQ(decoded->flag, c.expectedFlag) << c.text;
  }
}

// A repeated record member merges into the Inner already filled, for the plain field and the
// optional one alike: name comes from the first object and flag from the second.
TEST(RecordDecoding, nested_records_merge_optional_records_and_maps_follow_null) {
  const auto decoded = decodeOuter(R"({
      "inner": {"name": "a"}, "INNER": {"flag": true},
      "maybe": {"name": "m"}, "Maybe": {"flag": true},
      "by_name": {"x": {"name": "x1"}, "x": {"flag": true}, "X": null, "y": null}})");
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->inner.name, "a");
  EXPECT_TRUE(decoded->inner.flag);
  ASSERT_TRUE(decoded->maybe);
  EXPECT_EQ(decoded->maybe->name, "m");
  EXPECT_TRUE(decoded->maybe->flag);
  // Map keys are taken as written, and an entry met again is replaced, not merged.
  ASSERT_EQ(decoded->byName.size(), 3u);
  ASSERT_TRUE(decoded->byName.at("x"));
  // The second "x" starts from a fresh Inner, so the name "x1" is gone.
  EXPECT_EQ(decoded->byName.at("x")->name, "");
  EXPECT_TRUE(decoded->byName.at("x")->flag);
  // A null entry keeps its key with an empty optional, so at() finds it. That makes three entries:
  // x, X and y.
  EXPECT_FALSE(decoded->byName.at("X"));
  EXPECT_FALSE(decoded->byName.at("y"));

  // A later null empties an optional record and a map that were already filled, but leaves a plain
  // record untouched.
  const auto emptied = decodeOuter(R"({"maybe": {"name": "m"}, "maybe": null, "by_name": {"x": {}}, "by_name": null,
      "inner": {"name": "kept"}, "inner": null})");
  ASSERT_TRUE(emptied) << emptied.error().text();
  EXPECT_FALSE(emptied->maybe);
  EXPECT_TRUE(emptied->byName.empty());
  EXPECT_EQ(emptied->inner.name, "kept");
}

// The path in an error uses the names from the field list, not the spelling of the input: "Inner"
// and "NAME" are reported as Outer.inner.name. Map keys do not appear in it. An integer field
// refuses a fraction or an exponent even when the value is whole, as in 1e3, and
// 9223372036854775808 is one above the largest signed 64-bit number.
TEST(RecordDecoding, wrong_types_fail_with_the_first_offending_member_in_the_text) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"flag": "yes"})", "json: cannot unmarshal string into Go struct field Outer.flag of type bool"},
      {R"({"text": 1, "flag": "x"})", "json: cannot unmarshal number into Go struct field Outer.text of type string"},
      {R"({"Inner": {"NAME": []}})",
       "json: cannot unmarshal array into Go struct field Outer.inner.name of type string"},
      {R"({"inner": true})", "json: cannot unmarshal bool into Go struct field Outer.inner of type Inner"},
      {R"({"maybe": "m"})", "json: cannot unmarshal string into Go struct field Outer.maybe of type Inner"},
      {R"({"by_name": []})", "json: cannot unmarshal array into Go struct field Outer.by_name of type map"},
      {R"({"by_name": {"x": 1}})", "json: cannot unmarshal number into Go struct field Outer.by_name of type Inner"},
      {R"({"by_name": {"x": {"flag": 0}}})",
       "json: cannot unmarshal number into Go struct field Outer.by_name.flag of type bool"},
      {R"({"number": "8"})", "json: cannot unmarshal string into Go struct field Outer.number of type int"},
      {R"({"number": 1.5})", "json: cannot unmarshal number 1.5 into Go struct field Outer.number of type int"},
      {R"({"number": 1e3})", "json: cannot unmarshal number 1e3 into Go struct field Outer.number of type int"},
      {R"({"number": 9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Outer.number of type int"},
      {"[]", "json: cannot unmarshal array into Go value of type Outer"},
      {"7", "json: cannot unmarshal number into Go value of type Outer"},
      {R"({"text": "a")", "unexpected end of JSON input"},
      {R"({"text": "a"} {})", "invalid character '{' after top-level value"},
  };
  for (const auto& c : cases) {
    const auto decoded = decodeOuter(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().text(), c.error) << c.text;
  }
  // The lowest signed 64-bit number must be accepted; -0 then replaces it, because the names match
  // without case, and arrives as plain 0.
  const auto numbers = decodeOuter(R"({"number": -9223372036854775808, "NUMBER": -0})");
  ASSERT_TRUE(numbers) << numbers.error().text();
  EXPECT_EQ(numbers->number, 0);
}

// A foreign element does not stop the decoding: it leaves an empty string in its place, the rest
// is still read, and the first mismatch is returned. So the list with 1 and {"x": 2} gives four
// entries and an error about the number. A null element gives an empty string without an error,
// while a syntax error leaves the list empty.
TEST(RecordDecoding, text_lists_keep_their_order_and_report_the_first_foreign_element) {
  const struct {
    const char* text;
    std::vector<std::string> list;
    const char* error;  // nullptr: decoded completely
  } cases[] = {
      {R"(["b", "a"])", {"b", "a"}, nullptr},
      {R"(["a", null])", {"a", ""}, nullptr},
      {"null", {}, nullptr},
      {R"(["a", 1, {"x": 2}, "b"])", {"a", "", "", "b"}, "json: cannot unmarshal number into Go value of type string"},
      {R"({"error": "x"})", {}, "json: cannot unmarshal object into Go value of type []string"},
      {R"(["a", "b")", {}, "unexpected end of JSON input"},
      {"\"a\xFF\"", {}, "json: cannot unmarshal string into Go value of type []string"},
      {"[\"a\xFF\"]", {"a\xEF\xBF\xBD"}, nullptr},
  };
  for (const auto& c : cases) {
    std::vector<std::string> list;
    const Status decoded = decodeTextList(c.text, list);
    // The list is compared whatever the status says, because a failed decode can still have filled
    // it.
    EXPECT_EQ(list, c.list) << c.text;
    if (c.error == nullptr) {
      EXPECT_TRUE(decoded) << c.text << ": " << decoded.error().text();
    } else {
      ASSERT_FALSE(decoded) << c.text;
      EXPECT_EQ(decoded.error().text(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace zelkctl::json
