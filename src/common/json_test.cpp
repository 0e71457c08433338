/*
 * Checks JSON values on their way to text and back: quoting of strings, indented output in member
 * order, output with sorted keys and normalised numbers, and decoding with its limits and error
 * texts. Values are built with ObjectBuilder and the Value factories or come from decode, and are
 * mostly compared with literal text. The configuration and negative zero tests chain both
 * directions, feeding decoded values to the encoders. The last test runs both encoders on a
 * deliberately small stack.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <string>

namespace zelkctl::json {
namespace {

TEST(JsonQuote, escapes_like_go_with_html_escaping) {
  struct Case {
    // A std::string, not a character pointer, because one input starts with a zero byte; its
    // explicit length of 5 keeps the bytes after it.
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain / text", R"("plain / text")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x1f\b\f", 5), R"("\u0000\u0001\u001f\u0008\u000c")"},
      {"<a href=\"x\">&amp;", R"("\u003ca href=\"x\"\u003e\u0026amp;")"},
      {"\x7f", "\"\x7f\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},  // é € 😀
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      // Each byte outside valid UTF-8 becomes one \ufffd.
      {"a\xFFz", R"("a\ufffdz")"},
      {"\xC3", R"("\ufffd")"},                                // cut-off sequence
      {"\xE2\x82\x41", R"("\ufffd\ufffdA")"},                 // cut off before an ASCII byte
      {"\xC0\x80", R"("\ufffd\ufffd")"},                      // overlong form
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.out;
}

// With an empty companyId the first member is left out altogether and the record starts with
// identifier_filepath.
Value bootstrapRecord(const std::string& companyId) {
  return ObjectBuilder()
      .stringOmitEmpty("company_id", companyId)
      .string("identifier_filepath", "/opt/identifier.json")
      .string("platform", "generic")
      .string("init_system", "systemd")
      .string("network_configurer", "auto")
      .boolean("local", false)
      .string("install_dir", "/opt")
      .string("version", "latest")
      .build();
}

TEST(JsonEncodeIndented, writes_records_one_member_per_line_in_field_order) {
  EXPECT_EQ(encodeIndented(bootstrapRecord("acme<&>")),
            "{\n"
            "  \"company_id\": \"acme\\u003c\\u0026\\u003e\",\n"
            "  \"identifier_filepath\": \"/opt/identifier.json\",\n"
            "  \"platform\": \"generic\",\n"
            "  \"init_system\": \"systemd\",\n"
            "  \"network_configurer\": \"auto\",\n"
            "  \"local\": false,\n"
            "  \"install_dir\": \"/opt\",\n"
            "  \"version\": \"latest\"\n"
            "}");
  // 28 characters reach from the opening brace to the quote that opens the first value, enough to
  // show that no company_id comes before it.
  EXPECT_EQ(encodeIndented(bootstrapRecord("")).substr(0, 28), "{\n  \"identifier_filepath\": \"");

  // string() keeps a member whose text is empty, unlike stringOmitEmpty().
  const Value identifier = ObjectBuilder().string("company_id", "").string("unique_id", "").build();
  EXPECT_EQ(encodeIndented(identifier), "{\n  \"company_id\": \"\",\n  \"unique_id\": \"\"\n}");
}

// The members stay in the order b, a, z in which they were added, and 1.0 is not shortened to 1.
// Empty containers are written as [] or {} with no line break inside.
TEST(JsonEncodeIndented, indents_nested_containers_and_keeps_number_texts) {
  const Value doc = ObjectBuilder()
                        .value("b", Value::array({Value::number("1.0"), Value(), Value::object()}))
                        .value("a", ObjectBuilder().integer("port", 443).value("list", Value::array()).build())
                        .value("z", Value::object())
                        .build();
  EXPECT_EQ(encodeIndented(doc),
            "{\n"
            "  \"b\": [\n"
            "    1.0,\n"
            "    null,\n"
            "    {}\n"
            "  ],\n"
            "  \"a\": {\n"
            "    \"port\": 443,\n"
            "    \"list\": []\n"
            "  },\n"
            "  \"z\": {}\n"
            "}");
  EXPECT_EQ(encodeIndented(Value::string("x")), "\"x\"");
  EXPECT_EQ(encodeIndented(Value::array()), "[]");
}

// A text with a fraction or an exponent is read as a double and written with the fewest digits
// that read back to the same value. Plain notation covers 1e-6 up to 1e20; 1e21 and 1e-7 already
// take an exponent, which has a plus sign when positive and no leading zeros. An underflow such as
// 1e-400 becomes 0, but 1e400 would be infinite, which JSON cannot express.
TEST(JsonEncodeSorted, writes_numbers_as_go_writes_a_float64_except_whole_numbers) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"1.0", "1"},
      {"1e3", "1000"},
      {"1E2", "100"},
      {"100e-2", "1"},
      {"0.5", "0.5"},
      {"-2.50", "-2.5"},
      {"0.1", "0.1"},
      {"123456789.125", "123456789.125"},
      {"1e20", "100000000000000000000"},
      {"1e21", "1e+21"},
      {"1e100", "1e+100"},
      {"12345678901234567890123.0", "1.2345678901234568e+22"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"1e-6", "0.000001"},
      {"0.000001234", "0.000001234"},
      {"1e-7", "1e-7"},
      {"1.5e-7", "1.5e-7"},
      {"123e-10", "1.23e-8"},
      {"1e-10", "1e-10"},
      {"5e-324", "5e-324"},
      {"1e-400", "0"},
      {"0.0", "0"},
      {"-0.0", "-0"},
      // Written as whole numbers: the digits stay, also beyond 2^53 and beyond 64 bits.
      {"9007199254740993", "9007199254740993"},
      {"-12", "-12"},
      {"12345678901234567890123", "12345678901234567890123"},
      // Beyond the double range: the text stays.
      {"1e400", "1e400"},
  };
  for (const Case& c : cases) EXPECT_EQ(encodeSorted(Value::number(c.in)), c.out) << c.in;
}

// In byte order capitals come before small letters and both before non-ASCII text: B is 0x42, a is
// 0x61, and the last key starts with 0xC3. Objects inside arrays are sorted too.
TEST(JsonEncodeSorted, sorts_keys_by_their_bytes_at_every_level) {
  const Value doc = ObjectBuilder()
                        .value("b", ObjectBuilder().integer("y", 1).integer("x", 2).build())
                        .string("\xC3\xA9", "e-acute")
                        .value("a", Value::array({ObjectBuilder().integer("d", 1).integer("c", 2).build()}))
                        .boolean("B", true)
                        .build();
  EXPECT_EQ(encodeSorted(doc),
            "{\n"
            "  \"B\": true,\n"
            "  \"a\": [\n"
            "    {\n"
            "      \"c\": 2,\n"
            "      \"d\": 1\n"
            "    }\n"
            "  ],\n"
            "  \"b\": {\n"
            "    \"x\": 2,\n"
            "    \"y\": 1\n"
            "  },\n"
            "  \"\xC3\xA9\": \"e-acute\"\n"
            "}");
}

TEST(JsonDecode, keeps_number_texts_and_member_order_and_the_last_of_repeated_keys) {
  const auto doc = decode(R"({"z": 1.50, "a": [18446744073709551616, -7, 0], "z2": {"k": "v"}, "a": 1e3, "t": true})");
  ASSERT_TRUE(doc.has_value()) << doc.error().text();
  // The repeated "a" stands at the place of its first occurrence with the value of its last, so
  // the array given first is gone.
  const Value expected = ObjectBuilder()
                             .value("z", Value::number("1.50"))
                             .value("a", Value::number("1e3"))
                             .value("z2", ObjectBuilder().string("k", "v").build())
                             .boolean("t", true)
                             .build();
  EXPECT_EQ(*doc, expected);

  // The first number is 2^64, one more than an unsigned 64-bit integer can hold; the next is the
  // largest that fits, and the third is the lowest signed one. All three must keep their digits.
  const auto list = decode(R"([18446744073709551616, 18446744073709551615, -9223372036854775808, null, "s"])");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, Value::array({Value::number("18446744073709551616"), Value::number("18446744073709551615"),
                                 Value::number("-9223372036854775808"), Value(), Value::string("s")}));
}

// Decoding resolves the escapes and turns the stray 0xFF into U+FFFD; encoding then sorts the
// keys, writes 8080.0 as 8080 and 1e3 as 1000, and escapes again. The slash comes back bare
// because quoting leaves it alone, and the 21-digit id survives because whole numbers are carried
// as text.
TEST(JsonDecode, rewrites_a_configuration_the_way_the_agent_expects) {
  const std::string conf =
      "{\n"
      "    \"zelk\": {\"log_level\": \"info\", \"api_port\": 8080.0, \"bypass_and_relay\": false},\n"
      "    \"mqtt\": {\"broker\": {\"port\": 1e3, \"host\": \"a<b>&c\\u2028\\/\"}, \"log_level\": \"warn\"},\n"
      "    \"id\": 123456789012345678901,\n"
      "    \"bad\": \"\xFF\"\n"
      "}\n";
  const auto doc = decodeObject(conf);
  ASSERT_TRUE(doc.has_value()) << doc.error().text();
  EXPECT_EQ(encodeSorted(*doc),
            "{\n"
            "  \"bad\": \"\xEF\xBF\xBD\",\n"
            "  \"id\": 123456789012345678901,\n"
            "  \"mqtt\": {\n"
            "    \"broker\": {\n"
            "      \"host\": \"a\\u003cb\\u003e\\u0026c\\u2028/\",\n"
            "      \"port\": 1000\n"
            "    },\n"
            "    \"log_level\": \"warn\"\n"
            "  },\n"
            "  \"zelk\": {\n"
            "    \"api_port\": 8080,\n"
            "    \"bypass_and_relay\": false,\n"
            "    \"log_level\": \"info\"\n"
            "  }\n"
            "}");
}

// Lines and columns count from 1: in {"a": } the closing brace is the seventh character, and a
// line break starts again at column 1. Anything but white space after a complete value is an
// error.
TEST(JsonDecode, refuses_invalid_documents_with_a_readable_reason) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"a": })",
       "parse error at line 1, column 7: syntax error while parsing value - unexpected '}'; expected '[', '{', or a "
       "literal"},
      {"",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', "
       "'{', or a literal"},
      {"{\"a\": 1}\n]",
       "parse error at line 2, column 1: syntax error while parsing value - unexpected ']'; expected end of input"},
  };
  for (const Case& c : cases) {
    const auto doc = decode(c.text);
    ASSERT_FALSE(doc.has_value()) << c.text;
    EXPECT_EQ(doc.error().text(), c.error);
  }
  // Both texts are valid JSON; they are refused because the top value is not an object. Here null
  // is refused too, whereas decodeRecord takes it as an empty record.
  EXPECT_EQ(decodeObject("[1]").error().text(), "json: cannot unmarshal array into an object");
  EXPECT_EQ(decodeObject("null").error().text(), "json: cannot unmarshal null into an object");
}

TEST(JsonDecode, accepts_nesting_up_to_a_hundred_levels) {
  // A depth of 2 gives [[]], so the outermost array counts as a level and the innermost one is
  // empty.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const auto deep = decode(nested(kMaxDecodeDepth));
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(deep->items().size(), 1u);

  // The first depth pins the limit exactly; the second shows that a text far beyond it ends in the
  // same error.
  for (const std::size_t depth : {kMaxDecodeDepth + 1, std::size_t{200000}}) {
    const auto tooDeep = decode(nested(depth));
    ASSERT_FALSE(tooDeep.has_value());
    EXPECT_EQ(tooDeep.error().text(), "exceeded max depth");
  }
}

// The output need not equal the input, but a second round must not change it. With encodeSorted,
// 1e-400 is first written as 0 and -0e5 as -0, and both then stay that way. The "-0" in quotes is
// a string and must not be taken for a number.
TEST(JsonDecode, keeps_the_sign_of_negative_zero_so_that_encoding_is_stable) {
  // Whatever the text, encoding what the encoded text decodes to gives the same bytes.
  const char* const texts[] = {
      "-0", "[-0, 0, -0.0, -0e5, -0E-0, 0.0]", R"({"a": -0, "b": {"c": -0.0}})", "[\"-0\", -1, 1e-400, -1e-400]",
      R"({"z": 1.50, "a": [18446744073709551616, -7], "a": 1e3, "s": "\u003c-0\ud83d\ude00"})"};
  for (const char* text : texts) {
    const auto first = decode(text);
    ASSERT_TRUE(first.has_value()) << text;
    for (const auto encode : {&encodeSorted, &encodeIndented}) {
      const std::string once = encode(*first);
      const auto second = decode(once);
      ASSERT_TRUE(second.has_value()) << once;
      EXPECT_EQ(encode(*second), once) << text;
    }
  }
  // -0 is kept as a whole number's text while -0.0 goes through a double; both must end as -0, and
  // a plain 0 must not pick up a sign.
  EXPECT_EQ(encodeSorted(*decode("[-0, -0.0, 0]")), "[\n  -0,\n  -0,\n  0\n]");
  EXPECT_EQ(*decode("-0"), Value::number("-0"));
  // Number texts are taken from the input also after strings that hold digits, minus signs and quotes.
  EXPECT_EQ(*decode(R"(["1 -2 \" 3", -0, {"-4": 5}])"),
            Value::array({Value::string("1 -2 \" 3"), Value::number("-0"),
                          ObjectBuilder().value("-4", Value::number("5")).build()}));
}

// A value nested `depth` levels deep: arrays, with objects at every other level.
Value deepValue(std::size_t depth) {
  Value v = Value::string("core");
  for (std::size_t level = 0; level < depth; ++level) {
    // Level 0 makes an array, so an odd depth ends with an array outside and an even one with an
    // object. deepValue(3) puts "core" and 1 in an array, that under "k", and the object with
    // another 1 in an outer array.
    if (level % 2 == 0) {
      // Filled with push_back because the elements of an initializer list can only be copied out
      // of it, whereas v is meant to be moved in.
      std::vector<Value> items;
      items.push_back(std::move(v));
      items.push_back(Value::integer(1));
      v = Value::array(std::move(items));
    } else {
      v = ObjectBuilder().value("k", std::move(v)).build();
    }
  }
  return v;
}

// Destroys a value made by deepValue level by level (Value's own destructor recurses).
void tearDown(Value v) {
  for (;;) {
    // Follows the first element or member, which is where deepValue puts the nested value, and
    // ends at the string in the core. front() needs a container that is not empty, so an empty
    // array or object must not be passed in.
    Value* inner = v.kind() == Value::Kind::array    ? &v.items().front()
                   : v.kind() == Value::Kind::object ? &v.members().front().value
                                                     : nullptr;
    if (inner == nullptr) return;
    // Moved into a local first, because inner points into v: assigning to v destroys the container
    // that holds it. By then that container has lost the levels below, so destroying it does not
    // recurse through them.
    Value next = std::move(*inner);
    v = std::move(next);
  }
}

TEST(JsonEncode, needs_no_stack_per_level) {
  // Encoded on a thread with 64 KiB of stack: the encoder's own call depth does not grow with the value's.
  // Far deeper than anything the decoder accepts; built and torn down outside the thread.
  Value deep = deepValue(2000);
  std::string sorted;
  std::string indented;
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  // Spread over 2000 levels, 64 KiB leaves about 32 bytes for each, too little for a call per
  // level. The size is set through pthread attributes because std::thread has no way to choose it.
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 64 * 1024), 0);
  // The thread function takes a single pointer, so the input and both results travel together. The
  // pointers lead to locals of this test, which outlive the thread because it is joined below.
  struct Job {
    const Value* value;
    std::string* sorted;
    std::string* indented;
  } job{&deep, &sorted, &indented};
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attributes,
                [](void* arg) -> void* {
                  auto* j = static_cast<Job*>(arg);
                  *j->sorted = encodeSorted(*j->value);
                  *j->indented = encodeIndented(*j->value);
                  return nullptr;
                },
                &job),
            0);
  // The thread writes both strings, so they may be read only after this join.
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attributes);
  // Equal sizes also rely on the 1 in each array being a whole number, which both encoders write
  // alike.
  EXPECT_EQ(sorted.size(), indented.size());  // every object here has one key: nothing to sort
  // 2000 is even, so the outermost value is an object.
  EXPECT_EQ(sorted.substr(0, 15), "{\n  \"k\": [\n    ");
  EXPECT_NE(sorted.find("\"core\""), std::string::npos);
  // Has to happen before deep goes out of scope, so that its own destructor finds no deep nesting
  // left.
  tearDown(std::move(deep));

  // The same layout as a recursive writer gives: checked on a shallow value against the literal text.
  EXPECT_EQ(encodeIndented(deepValue(3)), "[\n  {\n    \"k\": [\n      \"core\",\n      1\n    ]\n  },\n  1\n]");
}

}  // namespace
}  // namespace zelkctl::json
