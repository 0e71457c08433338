#pragma once

// JSON texts the agent reads back byte for byte. The agent is written in Go, so every text here is
// laid out the way Go's encoding/json writes it (MarshalIndent with two blanks, HTML-safe string
// escaping), and edits of an existing file change only the bytes that have to change.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace zelkctl::json {

struct Member;

// The deepest nesting the readers that only check or skip nested values accept (getPath,
// setPathString, scanTopLevel): the limit of Go's decoder, whose files they read. They keep no nested
// value and use no call stack per level, so the limit costs nothing.
inline constexpr std::size_t kMaxDepth = 10000;

// The deepest nesting `decode` accepts. A decoded document is written again indented (the configuration
// rewrite), where every line carries two blanks per level: 10,000 levels would turn a 20 KB text into a
// 100 MB file. No configuration comes near 100 levels; with this limit the indented text is at most
// about 200 times as long as its source.
inline constexpr std::size_t kMaxDecodeDepth = 100;

// One JSON value. Numbers keep the text they were written with, so nothing is lost on the way
// through; objects keep their members in order.
class Value {
 public:
  enum class Kind { null, boolean, number, string, array, object };

  Value() = default;  // null

  static Value boolean(bool b);
  // A number given by its JSON text ("42", "-1.5e3"); the text is not checked.
  static Value number(std::string text);
  static Value integer(std::int64_t n);
  static Value string(std::string s);
  // Without arguments: empty. (Overloads rather than default arguments: a default argument would need
  // `Member` complete here.)
  static Value array();
  static Value array(std::vector<Value> items);
  static Value object();
  static Value object(std::vector<Member> members);

  Kind kind() const { return kind_; }
  bool isObject() const { return kind_ == Kind::object; }
  bool asBool() const { return bool_; }
  // The text of a number or the content of a string; empty for other kinds.
  const std::string& text() const { return text_; }
  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }

  // The value of the member `key` of an object, or nullptr.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Sets the member `key` of an object: an existing member keeps its place, a new one goes last.
  void set(std::string_view key, Value value);

  bool operator==(const Value& other) const;

 private:
  Kind kind_ = Kind::null;
  bool bool_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct Member {
  std::string key;
  Value value;

  bool operator==(const Member&) const = default;
};

// Builds an object one member per line, in the order the file lists them:
//   ObjectBuilder().stringOmitEmpty("company_id", id).string("platform", p).boolean("local", l).build()
class ObjectBuilder {
 public:
  ObjectBuilder& string(std::string key, std::string value);
  // Leaves the member out when `value` is empty (Go's `omitempty`).
  ObjectBuilder& stringOmitEmpty(std::string key, std::string value);
  ObjectBuilder& boolean(std::string key, bool value);
  ObjectBuilder& integer(std::string key, std::int64_t value);
  ObjectBuilder& value(std::string key, Value value);
  Value build() { return std::move(object_); }

 private:
  Value object_ = Value::object();
};

// `s` as a JSON string literal the way Go writes it: `"` and `\` escaped, \n \r \t as such, other
// control characters and "<", ">", "&" as \u00XX, U+2028 and U+2029 as \u2028 and \u2029, each byte
// that is not part of valid UTF-8 as \ufffd; everything else as it is.
std::string quote(std::string_view s);

// `value` indented like Go's MarshalIndent(v, "", "  "): one member or element per line, two blanks
// per level, "{}" and "[]" for empty containers, no line break at the end. Members keep their order
// and numbers their text.
std::string encodeIndented(const Value& value);

// `value` the way Go writes a document it decoded into generic values: indented as above, object
// keys sorted by their bytes at every level, numbers in the shortest form of their double value
// (1.0 as 1, 1e3 as 1000, 1e21 as 1e+21, 1e-7 as 1e-7). A number written as a whole number (digits
// with an optional minus) keeps its digits, so identifiers and counters beyond 2^53 survive; a
// number outside the double range keeps its text.
std::string encodeSorted(const Value& value);

// Decodes any JSON document. Numbers keep their text; where an object repeats a key, the last value
// wins and the member stays where the key first appeared. Bytes that are not valid UTF-8 read as
// U+FFFD, as in Go. Nesting deeper than kMaxDecodeDepth fails with "exceeded max depth". A decoded
// value encodes to a text that decodes to the same value, so encoding twice gives the same bytes.
Result<Value> decode(std::string_view text);

// Decodes a document whose top level has to be an object.
Result<Value> decodeObject(std::string_view text);

// Reads the value at `dottedPath` ("mqtt.broker.password": member "password" of object "broker" of
// object "mqtt" of the top-level object) from a JSON text without decoding the rest. A string reads
// as its content with escapes resolved; true, false and numbers as written; objects and arrays as
// their JSON text; null as the empty text. Nothing is found (nullopt) when a key is missing, a value
// along the path is not an object, or the text is not valid JSON. Where an object repeats a key,
// the last occurrence counts, as for the decoder. Keys cannot contain dots.
std::optional<std::string> getPath(std::string_view text, std::string_view dottedPath);

// Returns `text` with the value at `dottedPath` set to the JSON string of `value`. A value already
// there (of any type) is replaced where it stands; missing objects along the path are created and
// appended compactly after the last member of the innermost existing object
// (`,"mqtt":{"broker":{"password":"x"}}`). Every other byte stays as it was. Fails when the text is
// not valid JSON, its top level is not an object, or a value along the path is not an object.
Result<std::string> setPathString(std::string_view text, std::string_view dottedPath, std::string_view value);

// A document read only as far as its top level, the way Go's decoder reads a file into a record: the
// kind of the top-level value and, for an object, every member in text order, repeated keys included,
// or for an array every element in order (with an empty key). A member's `text` is a string's content
// (escapes resolved, bytes outside valid UTF-8 as U+FFFD), or the literal text of true, false or a
// number; nested objects and arrays are checked but not copied: `raw` is the member value's own JSON
// text, a view into the scanned text, which can be scanned in turn. The whole text is checked as one
// JSON value, nesting up to kMaxDepth; error texts are Go's ("unexpected end of JSON input",
// "invalid character 'x' looking for beginning of value", "exceeded max depth"). Numbers are not
// converted, so any number that is valid JSON is accepted.
struct TopLevelMember {
  std::string key;
  Value::Kind kind = Value::Kind::null;
  std::string text;
  std::string_view raw;
};
struct TopLevel {
  Value::Kind kind = Value::Kind::null;
  std::vector<TopLevelMember> members;
  std::vector<TopLevelMember> elements;
};
Result<TopLevel> scanTopLevel(std::string_view text);

namespace detail {
// The length of the valid UTF-8 sequence that starts at `s[i]`, or 0 when the byte there does not
// start one (Go's utf8.DecodeRune rules: no overlong forms, no surrogates, nothing above U+10FFFF).
std::size_t utf8SequenceLength(std::string_view s, std::size_t i);
}  // namespace detail

}  // namespace zelkctl::json
