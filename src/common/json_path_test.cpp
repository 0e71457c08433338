/*
 * Checks how getPath reads, and setPathString rewrites, the value that a dotted path names in a
 * JSON text. Reading is a table of paths run mostly over one document; writing is split by outcome
 * into a value replaced, missing objects created, and the text refused. Written texts are compared
 * whole, so a changed byte outside the target value fails a test just as a wrong value does.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/json.hpp"

namespace zelkctl::json {
namespace {

TEST(JsonGetPath, reads_strings_as_content_and_everything_else_as_written) {
  const std::string text = R"({
  "mqtt": {
    "broker": {"password": "a\"b\\c\u00e9\ud83d\ude00.}", "port": 8883, "tls": true, "off": false, "x": null,
               "obj": {"k": [1, 2]}, "lone": "\ud800x\udc00"},
    "list": [1, {"a": 2}]
  },
  "dup": 1, "dup": 2.50,
  "d.ot": 5,
  "note": "mqtt.broker.password"
})";
  struct Case {
    const char* path;
    std::optional<std::string> value;
  };
  // An empty text and nullopt are different answers: the null at mqtt.broker.x is found and reads
  // as empty, while a missing key or a step into a number finds nothing.
  const Case cases[] = {
      {"mqtt.broker.password", "a\"b\\c\xC3\xA9\xF0\x9F\x98\x80.}"},
      {"mqtt.broker.port", "8883"},
      {"mqtt.broker.tls", "true"},
      {"mqtt.broker.off", "false"},
      {"mqtt.broker.x", ""},
      {"mqtt.broker.obj", R"({"k": [1, 2]})"},
      {"mqtt.broker.lone", "\xEF\xBF\xBDx\xEF\xBF\xBD"},
      {"mqtt.list", R"([1, {"a": 2}])"},
      {"dup", "2.50"},  // the last of a repeated key, as a decoder sees it
      {"note", "mqtt.broker.password"},
      {"mqtt.list.1", std::nullopt},  // arrays are not indexed
      {"mqtt.broker.port.x", std::nullopt},
      {"mqtt.broker.missing", std::nullopt},
      {"missing", std::nullopt},
      {"d.ot", std::nullopt},  // keys cannot contain dots
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(getPath(text, c.path), c.value) << c.path;

  // A top-level array has no members to look up, and a text without its closing brace fails
  // validation before any lookup, although its member is complete.
  EXPECT_EQ(getPath(R"([{"a": 1}])", "a"), std::nullopt);
  EXPECT_EQ(getPath(R"({"a": 1)", "a"), std::nullopt);
}

// The file as the bundle ships it: indented, members in the agent's order, no final line break.
constexpr const char* kConf =
    "{\n"
    "  \"zelk\": {\n"
    "    \"api_port\": 8080,\n"
    "    \"log_level\": \"info\"\n"
    "  },\n"
    "  \"mqtt\": {\n"
    "    \"broker\": {\n"
    "      \"host\": \"mqtt.example\",\n"
    "      \"password\": %s,\n"
    "      \"port\": 443\n"
    "    }\n"
    "  }\n"
    "}";

std::string conf(const std::string& password) {
  std::string text = kConf;
  text.replace(text.find("%s"), 2, password);
  return text;
}

TEST(JsonSetPathString, replaces_a_present_value_of_any_type_where_it_stands) {
  // The nested object holds a brace inside a string; counting brackets without regard to strings
  // would end the value too early.
  const char* olds[] = {R"("b2xk")", "12345", "null", "true", R"({"nested": [1, {"a": "}"}]})", "[]", R"("")"};
  for (const char* old : olds) {
    const auto out = setPathString(conf(old), "mqtt.broker.password", "bmV3+/==");
    ASSERT_TRUE(out.has_value()) << old << ": " << out.error().text();
    EXPECT_EQ(*out, conf(R"("bmV3+/==")")) << old;
  }
}

TEST(JsonSetPathString, creates_missing_objects_after_the_last_member) {
  struct Case {
    std::string in;
    std::string out;
  };
  // New text goes right after the last member's value, before any white space that follows, or
  // right after the brace of an empty object, then without a comma. Each object created adds one
  // closing brace: in {} the first of three keys is missing, so 3 - 1 - 0 = 2.
  const Case cases[] = {
      {"{\n  \"zelk\": {\n    \"api_port\": 8080\n  }\n}\n",
       "{\n  \"zelk\": {\n    \"api_port\": 8080\n  },\"mqtt\":{\"broker\":{\"password\":\"pw\"}}\n}\n"},
      {R"({"mqtt": {"log_level": "info"}})", R"({"mqtt": {"log_level": "info","broker":{"password":"pw"}}})"},
      {R"({"mqtt": {"broker": {}}})", R"({"mqtt": {"broker": {"password":"pw"}}})"},
      {"{}", R"({"mqtt":{"broker":{"password":"pw"}}})"},
      {"\r\n{ }\r\n", "\r\n{\"mqtt\":{\"broker\":{\"password\":\"pw\"}} }\r\n"},
      // Look-alikes inside strings are not members.
      {R"({"note": "\"mqtt\": {\"broker\": {}}", "n": [{"mqtt": 1}]})",
       R"({"note": "\"mqtt\": {\"broker\": {}}", "n": [{"mqtt": 1}],"mqtt":{"broker":{"password":"pw"}}})"},
  };
  for (const Case& c : cases) {
    const auto out = setPathString(c.in, "mqtt.broker.password", "pw");
    ASSERT_TRUE(out.has_value()) << c.in << ": " << out.error().text();
    EXPECT_EQ(*out, c.out);
    EXPECT_EQ(getPath(*out, "mqtt.broker.password"), "pw");
  }
}

TEST(JsonSetPathString, writes_the_value_as_a_json_string_and_the_last_repeated_key) {
  const auto escaped = setPathString(R"({"a": 1})", "a", "<x&\"y\">\n");
  ASSERT_TRUE(escaped.has_value());
  EXPECT_EQ(*escaped, R"({"a": "\u003cx\u0026\"y\"\u003e\n"})");
  EXPECT_EQ(getPath(*escaped, "a"), "<x&\"y\">\n");

  // Changing the first "m" instead would have no effect for a decoder that keeps the last of a
  // repeated key.
  const auto repeated = setPathString(R"({"m": {"p": "1"}, "m": {"p": "2"}})", "m.p", "3");
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(*repeated, R"({"m": {"p": "1"}, "m": {"p": "3"}})");
}

TEST(JsonSetPathString, refuses_invalid_text_and_values_in_the_way) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string cannot = R"(cannot set "mqtt.broker.password": )";
  // Syntax errors carry no "cannot set" prefix because validation runs before the path is looked
  // at. The reported character is where scanning stopped: in 01 the number ends after its leading
  // zero, so the 1 is refused as text after a complete key:value pair.
  const Case cases[] = {
      {"[1]", cannot + "the top-level value is not an object"},
      {R"("text")", cannot + "the top-level value is not an object"},
      {R"({"mqtt": "x"})", cannot + R"("mqtt" is not an object)"},
      {R"({"mqtt": {"broker": [1]}})", cannot + R"("mqtt.broker" is not an object)"},
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {R"({"mqtt": {"broker": )", "unexpected end of JSON input"},
      {R"({"a": "open)", "unexpected end of JSON input"},
      {R"({"a": })", "invalid character '}' looking for beginning of value"},
      {R"({a: 1})", "invalid character 'a' looking for beginning of object key string"},
      {R"({"a",})", "invalid character ',' after object key"},
      {R"({"a": 1 "b": 2})", "invalid character '\"' after object key:value pair"},
      {R"({"a": [1 2]})", "invalid character '2' after array element"},
      {R"({"a": [1,]})", "invalid character ']' looking for beginning of value"},
      {R"({"a": 1} x)", "invalid character 'x' after top-level value"},
      {R"({"a": 1}{})", "invalid character '{' after top-level value"},
      {R"({"a": tru})", "invalid character '}' in literal true (expecting 'e')"},
      {R"({"a": nul})", "invalid character '}' in literal null (expecting 'l')"},
      {R"({"a": 01})", "invalid character '1' after object key:value pair"},
      {R"({"a": -})", "invalid character '}' in numeric literal"},
      {R"({"a": 1.})", "invalid character '}' after decimal point in numeric literal"},
      {R"({"a": 1e+})", "invalid character '}' in exponent of numeric literal"},
      {R"({"a": "\x"})", "invalid character 'x' in string escape code"},
      {R"({"a": "\u12g4"})", "invalid character 'g' in \\u hexadecimal character escape"},
      {"{\"a\": \"tab\there\"}", "invalid character '\\t' in string literal"},
      {"{\"a\": \"\x01\"}", "invalid character '\\x01' in string literal"},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
      {std::string(10001, '[') + std::string(10001, ']'), "exceeded max depth"},
  };
  for (const Case& c : cases) {
    const auto out = setPathString(c.text, "mqtt.broker.password", "pw");
    ASSERT_FALSE(out.has_value()) << c.text;
    EXPECT_EQ(out.error().text(), c.error) << c.text;
  }

  // The object adds one level to the 9999 arrays, so 10000 containers are open at the deepest
  // point and must pass, while the 10001 above must fail; together they fix the limit from both
  // sides.
  const std::string deepest = "{\"a\":" + std::string(9999, '[') + std::string(9999, ']') + "}";
  EXPECT_TRUE(setPathString(deepest, "b", "x").has_value());
}

}  // namespace
}  // namespace zelkctl::json
