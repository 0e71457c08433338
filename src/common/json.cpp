#include "common/json.hpp"

#include <locale.h>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace zelkctl::json {

// --- Values ---

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::boolean;
  v.bool_ = b;
  return v;
}

Value Value::number(std::string text) {
  Value v;
  v.kind_ = Kind::number;
  v.text_ = std::move(text);
  return v;
}

Value Value::integer(std::int64_t n) { return number(std::to_string(n)); }

Value Value::string(std::string s) {
  Value v;
  v.kind_ = Kind::string;
  v.text_ = std::move(s);
  return v;
}

Value Value::array() { return array(std::vector<Value>{}); }

Value Value::object() { return object(std::vector<Member>{}); }

Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::array;
  v.items_ = std::move(items);
  return v;
}

Value Value::object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::object;
  v.members_ = std::move(members);
  return v;
}

const Value* Value::find(std::string_view key) const {
  for (const Member& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) { return const_cast<Value*>(std::as_const(*this).find(key)); }

void Value::set(std::string_view key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  members_.push_back(Member{std::string(key), std::move(value)});
}

bool Value::operator==(const Value& other) const {
  return kind_ == other.kind_ && bool_ == other.bool_ && text_ == other.text_ && items_ == other.items_ &&
         members_ == other.members_;
}

ObjectBuilder& ObjectBuilder::string(std::string key, std::string value) {
  return this->value(std::move(key), Value::string(std::move(value)));
}

ObjectBuilder& ObjectBuilder::stringOmitEmpty(std::string key, std::string value) {
  if (value.empty()) return *this;
  return string(std::move(key), std::move(value));
}

ObjectBuilder& ObjectBuilder::boolean(std::string key, bool value) {
  return this->value(std::move(key), Value::boolean(value));
}

ObjectBuilder& ObjectBuilder::integer(std::string key, std::int64_t value) {
  return this->value(std::move(key), Value::integer(value));
}

ObjectBuilder& ObjectBuilder::value(std::string key, Value value) {
  object_.members().push_back(Member{std::move(key), std::move(value)});
  return *this;
}

// --- Strings ---

namespace detail {

std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const auto continuation = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < s.size() && byte(k) >= lo && byte(k) <= hi;
  };
  const unsigned char b = byte(i);
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return continuation(i + 1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    const unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b == 0xED ? 0x9F : 0xBF;
    return continuation(i + 1, lo, hi) && continuation(i + 2) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    const unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;
    return continuation(i + 1, lo, hi) && continuation(i + 2) && continuation(i + 3) ? 4 : 0;
  }
  return 0;
}

}  // namespace detail

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

bool htmlSafe(unsigned char b) { return b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&'; }

// `text` with every byte that is not part of valid UTF-8 replaced by U+FFFD, which is what Go's
// decoder makes of such bytes inside strings (outside strings they are a syntax error either way).
std::string replaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = detail::utf8SequenceLength(text, i);
    if (n == 0) {
      out += kReplacementCharacter;
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace

std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (htmlSafe(b)) {
        out += static_cast<char>(b);
      } else if (b == '"' || b == '\\') {
        out += '\\';
        out += static_cast<char>(b);
      } else if (b == '\n') {
        out += "\\n";
      } else if (b == '\r') {
        out += "\\r";
      } else if (b == '\t') {
        out += "\\t";
      } else {
        out += "\\u00";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      }
      ++i;
      continue;
    }
    const std::size_t n = detail::utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    const std::string_view sequence = s.substr(i, n);
    if (sequence == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (sequence == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += sequence;
    }
    i += n;
  }
  out += '"';
  return out;
}

// --- Encoding ---

namespace {

enum class Layout { asGiven, sortedKeys };

bool isWholeNumberText(std::string_view t) {
  if (!t.empty() && t.front() == '-') t.remove_prefix(1);
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Parses a JSON number text independently of the process's locale: out-of-range values become
// infinite or zero, as strtod makes them.
double parseNumber(const std::string& text) {
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (cLocale == static_cast<locale_t>(nullptr)) return std::strtod(text.c_str(), nullptr);
  return strtod_l(text.c_str(), nullptr, cLocale);
}

// `d` the way Go's encoding/json writes a float64: the shortest digits that read back as `d`, in
// plain decimal notation unless abs(d) < 1e-6 or abs(d) >= 1e21, then in exponent notation with the
// exponent's sign and no leading zero in a negative exponent ("1e+21", "1e-7").
std::string formatGoFloat(double d) {
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // "-d.ddde+XX"
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  const bool negative = mantissa.front() == '-';
  if (negative) mantissa.remove_prefix(1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  const std::string_view exponentText = sci.substr(e + 1);
  std::from_chars(exponentText.data() + (exponentText.front() == '+' ? 1 : 0),
                  exponentText.data() + exponentText.size(), exponent);

  std::string out = negative ? "-" : "";
  const double magnitude = std::fabs(d);
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exponent < 0 ? "e-" : "e+";
    const int absExponent = exponent < 0 ? -exponent : exponent;
    if (exponent >= 0 && absExponent < 10) out += '0';
    out += std::to_string(absExponent);
    return out;
  }
  if (exponent < 0) return out + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  const auto integerDigits = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= integerDigits) return out + digits + std::string(integerDigits - digits.size(), '0');
  return out + digits.substr(0, integerDigits) + "." + digits.substr(integerDigits);
}

std::string numberText(const std::string& text, Layout layout) {
  if (layout == Layout::asGiven || isWholeNumberText(text)) return text;
  const double d = parseNumber(text);
  if (!std::isfinite(d)) return text;
  return formatGoFloat(d);
}

void newLine(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// One container being written: its members in output order (objects) and the next part to write.
struct OpenContainer {
  const Value* container;
  std::vector<const Member*> members;
  std::size_t next = 0;
};

// Writes `root` with an explicit stack of open containers instead of one call per level, so the stack
// the encoder needs does not grow with the value's depth.
void encodeValue(std::string& out, const Value& root, Layout layout) {
  std::vector<OpenContainer> open;
  const Value* v = &root;
  for (;;) {
    if (v != nullptr) {
      switch (v->kind()) {
        case Value::Kind::null:
          out += "null";
          break;
        case Value::Kind::boolean:
          out += v->asBool() ? "true" : "false";
          break;
        case Value::Kind::number:
          out += numberText(v->text(), layout);
          break;
        case Value::Kind::string:
          out += quote(v->text());
          break;
        case Value::Kind::array:
          if (v->items().empty()) {
            out += "[]";
          } else {
            out += '[';
            open.push_back(OpenContainer{v, {}});
          }
          break;
        case Value::Kind::object:
          if (v->members().empty()) {
            out += "{}";
          } else {
            OpenContainer container{v, {}};
            container.members.reserve(v->members().size());
            for (const Member& m : v->members()) container.members.push_back(&m);
            if (layout == Layout::sortedKeys) {
              std::stable_sort(container.members.begin(), container.members.end(),
                               [](const Member* a, const Member* b) { return a->key < b->key; });
            }
            out += '{';
            open.push_back(std::move(container));
          }
          break;
      }
    }
    // The next part of the innermost open container, or its end.
    if (open.empty()) return;
    OpenContainer& top = open.back();
    const int depth = static_cast<int>(open.size());
    const bool isArray = top.container->kind() == Value::Kind::array;
    const std::size_t count = isArray ? top.container->items().size() : top.members.size();
    if (top.next == count) {
      newLine(out, depth - 1);
      out += isArray ? ']' : '}';
      open.pop_back();
      v = nullptr;
      continue;
    }
    if (top.next > 0) out += ',';
    newLine(out, depth);
    if (isArray) {
      v = &top.container->items()[top.next];
    } else {
      const Member* m = top.members[top.next];
      out += quote(m->key);
      out += ": ";
      v = &m->value;
    }
    ++top.next;
  }
}

}  // namespace

std::string encodeIndented(const Value& value) {
  std::string out;
  encodeValue(out, value, Layout::asGiven);
  return out;
}

std::string encodeSorted(const Value& value) {
  std::string out;
  encodeValue(out, value, Layout::sortedKeys);
  return out;
}

// --- Decoding ---

namespace {

// Builds a Value from nlohmann's SAX events, keeping the text of every number.
class ValueBuilder {
 public:
  using Json = nlohmann::json;

  bool null() { return add(Value()); }
  bool boolean(bool b) { return add(Value::boolean(b)); }
  explicit ValueBuilder(std::string_view input) : input_(input) {}

  bool number_integer(Json::number_integer_t n) { return add(Value::number(numberText(std::to_string(n)))); }
  bool number_unsigned(Json::number_unsigned_t n) { return add(Value::number(numberText(std::to_string(n)))); }
  bool number_float(Json::number_float_t, const Json::string_t& text) { return add(Value::number(numberText(text))); }
  bool string(Json::string_t& s) { return add(Value::string(std::move(s))); }
  bool binary(Json::binary_t&) { return false; }  // JSON text has none
  bool start_object(std::size_t) { return open(Value::object()); }
  bool key(Json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // nlohmann's texts start with "[json.exception.parse_error.101] "; the rest reads well alone.
    std::string text = e.what();
    if (!text.empty() && text.front() == '[') {
      const std::size_t end = text.find("] ");
      if (end != std::string::npos) text.erase(0, end + 2);
    }
    error_ = text;
    return false;
  }

  Value& result() { return root_; }
  const std::string& error() const { return error_; }

 private:
  struct Open {
    Value* container;
    std::unordered_map<std::string, std::size_t> index;  // objects: key → member position
  };

  // Puts `v` where the parser is (the root, an array's end or an object's member) and returns it.
  Value* place(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Open& top = open_.back();
    if (top.container->kind() == Value::Kind::array) {
      top.container->items().push_back(std::move(v));
      return &top.container->items().back();
    }
    auto& members = top.container->members();
    const auto [it, inserted] = top.index.try_emplace(key_, members.size());
    if (inserted) {
      members.push_back(Member{std::move(key_), std::move(v)});
    } else {
      members[it->second].value = std::move(v);  // a repeated key: the last value wins
    }
    return &members[it->second].value;
  }

  bool add(Value v) {
    place(std::move(v));
    return true;
  }

  // The text of the number the parser has just read, as written in the input. nlohmann reports a whole
  // number by its value alone, and the value of "-0" is 0: the text is taken from the input instead,
  // scanning on from the end of the previous number (numbers come in text order, and outside strings
  // only a number holds "-" or a digit). `fallback` is the parser's own text.
  std::string numberText(std::string fallback) {
    for (; numberScan_ < input_.size(); ++numberScan_) {
      const char c = input_[numberScan_];
      if (c == '"') {
        for (++numberScan_; numberScan_ < input_.size() && input_[numberScan_] != '"'; ++numberScan_) {
          if (input_[numberScan_] == '\\') ++numberScan_;
        }
        continue;
      }
      if (c == '-' || (c >= '0' && c <= '9')) {
        const std::size_t start = numberScan_;
        while (numberScan_ < input_.size() &&
               std::string_view("0123456789+-.eE").find(input_[numberScan_]) != std::string_view::npos) {
          ++numberScan_;
        }
        return std::string(input_.substr(start, numberScan_ - start));
      }
    }
    return fallback;
  }

  bool open(Value container) {
    if (open_.size() >= kMaxDecodeDepth) {
      error_ = "exceeded max depth";
      return false;
    }
    open_.push_back(Open{place(std::move(container)), {}});
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  std::string_view input_;
  std::size_t numberScan_ = 0;
  Value root_;
  std::vector<Open> open_;
  std::string key_;
  std::string error_;
};

}  // namespace

Result<Value> decode(std::string_view text) {
  const std::string input = replaceInvalidUtf8(text);
  ValueBuilder builder(input);
  // Parse errors come to the builder; nothing else nlohmann might throw on outside bytes escapes either.
  try {
    if (!nlohmann::json::sax_parse(input, &builder)) {
      return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
    }
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  return std::move(builder.result());
}

Result<Value> decodeObject(std::string_view text) {
  ZELK_TRY_ASSIGN(Value value, decode(text));
  if (value.isObject()) return value;
  static constexpr const char* kNames[] = {"null", "bool", "number", "string", "array", "object"};
  return fail(std::string("json: cannot unmarshal ") + kNames[static_cast<int>(value.kind())] + " into an object");
}

}  // namespace zelkctl::json
