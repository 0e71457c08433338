// The path reader and writer of json.hpp: a small scanner that checks a JSON text and records the
// byte offsets of values, so that one value can be read or replaced without touching the rest.

#include <cstdint>
#include <ranges>
#include <utility>

#include "common/json.hpp"

namespace zelkctl::json {

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Go's way of naming a byte in a syntax error: 'x', '\n', '\x01'.
std::string describe(unsigned char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    default:
      break;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  if (c < 0x20 || c == 0x7F) return std::string("'\\x") + kHex[c >> 4] + kHex[c & 0xF] + "'";
  if (c < 0x80) return std::string("'") + static_cast<char>(c) + "'";
  // Go shows a byte above 0x7F as the Latin-1 character of the same number.
  if (c <= 0xA0 || c == 0xAD) return std::string("'\\u00") + kHex[c >> 4] + kHex[c & 0xF] + "'";
  return std::string("'") + static_cast<char>(0xC0 | (c >> 6)) + static_cast<char>(0x80 | (c & 0x3F)) + "'";
}

void appendUtf8(std::string& out, std::uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One member of a scanned object: its key (escapes resolved) and the offsets of its value.
struct MemberSpan {
  std::string key;
  std::size_t valueBegin;
  std::size_t valueEnd;
};

// Checks JSON text and finds values in it by their byte offsets. Error texts follow Go's scanner.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  // Checks that the text is one JSON value with optional white space around it; returns the offset
  // where the value begins.
  Result<std::size_t> validate() {
    const std::size_t begin = skipSpace(0);
    ZELK_TRY_ASSIGN(std::size_t end, value(begin));
    end = skipSpace(end);
    if (end < s_.size()) return syntax(end, "after top-level value");
    return begin;
  }

  // The members of the object whose "{" is at `open`, in text order. The text must be valid.
  std::vector<MemberSpan> members(std::size_t open) {
    std::vector<MemberSpan> out;
    std::size_t i = skipSpace(open + 1);
    while (s_[i] != '}') {
      MemberSpan m;
      i = skipSpace(string(i, &m.key).value());
      m.valueBegin = skipSpace(i + 1);  // after ':'
      m.valueEnd = value(m.valueBegin).value();
      i = skipSpace(m.valueEnd);
      if (s_[i] == ',') i = skipSpace(i + 1);
      out.push_back(std::move(m));
    }
    return out;
  }

  // The offsets of the elements of the array whose "[" is at `open`, in order. The text must be valid.
  std::vector<std::pair<std::size_t, std::size_t>> elements(std::size_t open) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    std::size_t i = skipSpace(open + 1);
    while (s_[i] != ']') {
      const std::size_t end = value(i).value();
      out.emplace_back(i, end);
      i = skipSpace(end);
      if (s_[i] == ',') i = skipSpace(i + 1);
    }
    return out;
  }

  // The content of the string whose opening quote is at `i`. The text must be valid.
  std::string stringContent(std::size_t i) {
    std::string content;
    (void)string(i, &content);
    return content;
  }

  std::size_t skipSpace(std::size_t i) const {
    while (i < s_.size() && (s_[i] == ' ' || s_[i] == '\t' || s_[i] == '\n' || s_[i] == '\r')) ++i;
    return i;
  }

 private:
  unsigned char at(std::size_t i) const { return static_cast<unsigned char>(s_[i]); }

  std::unexpected<Error> syntax(std::size_t i, std::string_view context) const {
    if (i >= s_.size()) return fail("unexpected end of JSON input");
    return fail("invalid character " + describe(at(i)) + " " + std::string(context));
  }

  // The end of the value that begins at `i`, nested values included. Containers are tracked on a
  // stack of their own, so deep nesting costs no call stack.
  Result<std::size_t> value(std::size_t i) {
    std::vector<char> open;  // the closing bracket of every container around `i`
    while (true) {
      // A value starts at `i`.
      bool complete = true;
      if (i < s_.size() && (s_[i] == '{' || s_[i] == '[')) {
        if (open.size() >= kMaxDepth) return fail("exceeded max depth");
        const bool isObject = s_[i] == '{';
        open.push_back(isObject ? '}' : ']');
        i = skipSpace(i + 1);
        if (i < s_.size() && s_[i] == open.back()) {
          open.pop_back();
          ++i;
        } else {
          complete = false;
          if (isObject) {
            ZELK_TRY_ASSIGN(i, memberKey(i));
          }
        }
      } else {
        ZELK_TRY_ASSIGN(i, scalar(i));
      }
      if (!complete) continue;
      // A value ends at `i`: close the containers that end here and find the next value.
      while (true) {
        if (open.empty()) return i;
        i = skipSpace(i);
        if (i < s_.size() && s_[i] == open.back()) {
          open.pop_back();
          ++i;
          continue;
        }
        const bool inObject = open.back() == '}';
        if (i >= s_.size() || s_[i] != ',') {
          return syntax(i, inObject ? "after object key:value pair" : "after array element");
        }
        i = skipSpace(i + 1);
        if (inObject) {
          ZELK_TRY_ASSIGN(i, memberKey(i));
        }
        break;
      }
    }
  }

  // The start of the member's value, given the start of its key.
  Result<std::size_t> memberKey(std::size_t i) {
    if (i >= s_.size() || s_[i] != '"') return syntax(i, "looking for beginning of object key string");
    ZELK_TRY_ASSIGN(i, string(i, nullptr));
    i = skipSpace(i);
    if (i >= s_.size() || s_[i] != ':') return syntax(i, "after object key");
    return skipSpace(i + 1);
  }

  // The end of the string, number or literal that begins at `i`.
  Result<std::size_t> scalar(std::size_t i) {
    if (i >= s_.size()) return syntax(i, "");
    switch (s_[i]) {
      case '"':
        return string(i, nullptr);
      case 't':
        return literal(i, "true");
      case 'f':
        return literal(i, "false");
      case 'n':
        return literal(i, "null");
      default:
        if (s_[i] == '-' || (s_[i] >= '0' && s_[i] <= '9')) return number(i);
        return syntax(i, "looking for beginning of value");
    }
  }

  Result<std::size_t> literal(std::size_t i, std::string_view word) {
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (i + k >= s_.size() || s_[i + k] != word[k]) {
        return syntax(i + k, "in literal " + std::string(word) + " (expecting '" + word[k] + "')");
      }
    }
    return i + word.size();
  }

  Result<std::size_t> number(std::size_t i) {
    const auto digit = [&](std::size_t k) { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; };
    if (s_[i] == '-') {
      ++i;
      if (!digit(i)) return syntax(i, "in numeric literal");
    }
    if (s_[i] == '0') {
      ++i;
    } else {
      while (digit(i)) ++i;
    }
    if (i < s_.size() && s_[i] == '.') {
      ++i;
      if (!digit(i)) return syntax(i, "after decimal point in numeric literal");
      while (digit(i)) ++i;
    }
    if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
      ++i;
      if (i < s_.size() && (s_[i] == '+' || s_[i] == '-')) ++i;
      if (!digit(i)) return syntax(i, "in exponent of numeric literal");
      while (digit(i)) ++i;
    }
    return i;
  }

  // Four hex digits at `i` as a number, or -1.
  int hex4(std::size_t i) const {
    if (i + 4 > s_.size()) return -1;
    int r = 0;
    for (std::size_t k = i; k < i + 4; ++k) {
      const int h = hexValue(s_[k]);
      if (h < 0) return -1;
      r = r * 16 + h;
    }
    return r;
  }

  // The end of the string whose opening quote is at `i`; with `content`, also its content the way
  // Go's decoder reads it: an unpaired surrogate escape or a byte outside valid UTF-8 as U+FFFD.
  Result<std::size_t> string(std::size_t i, std::string* content) {
    ++i;
    while (true) {
      if (i >= s_.size()) return syntax(i, "");
      const unsigned char c = at(i);
      if (c == '"') return i + 1;
      if (c < 0x20) return syntax(i, "in string literal");
      if (c == '\\') {
        ZELK_TRY_ASSIGN(i, escape(i, content));
        continue;
      }
      const std::size_t n = c < 0x80 ? 1 : detail::utf8SequenceLength(s_, i);
      if (content != nullptr) {
        if (n == 0) {
          *content += kReplacementCharacter;
        } else {
          content->append(s_.substr(i, n));
        }
      }
      i += n == 0 ? 1 : n;
    }
  }

  // The end of the escape whose backslash is at `i`.
  Result<std::size_t> escape(std::size_t i, std::string* content) {
    ++i;
    if (i >= s_.size()) return syntax(i, "");
    char plain = 0;
    switch (s_[i]) {
      case '"':
      case '\\':
      case '/':
        plain = s_[i];
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        break;
      default:
        return syntax(i, "in string escape code");
    }
    if (plain != 0) {
      if (content != nullptr) *content += plain;
      return i + 1;
    }
    ++i;
    for (std::size_t k = i; k < i + 4; ++k) {
      if (k >= s_.size() || hexValue(s_[k]) < 0) return syntax(k, "in \\u hexadecimal character escape");
    }
    auto r = static_cast<std::uint32_t>(hex4(i));
    i += 4;
    if (r >= 0xD800 && r <= 0xDFFF) {
      // A high surrogate followed by the escape of a low one makes one character; any other
      // surrogate stands for U+FFFD and what follows is read on its own.
      const bool pair = r <= 0xDBFF && i + 1 < s_.size() && s_[i] == '\\' && s_[i + 1] == 'u' &&
                        hex4(i + 2) >= 0xDC00 && hex4(i + 2) <= 0xDFFF;
      if (pair) {
        r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<std::uint32_t>(hex4(i + 2)) - 0xDC00);
        i += 6;
      } else {
        r = 0xFFFD;
      }
    }
    if (content != nullptr) appendUtf8(*content, r);
    return i;
  }

  std::string_view s_;
};

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> keys;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = path.find('.', start);
    keys.emplace_back(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return keys;
    start = dot + 1;
  }
}

// The last member named `key` (the one a decoder keeps), or nullptr.
const MemberSpan* findLast(const std::vector<MemberSpan>& members, const std::string& key) {
  for (const MemberSpan& member : std::ranges::reverse_view(members)) {
    if (member.key == key) return &member;
  }
  return nullptr;
}

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

Value::Kind kindOf(char first) {
  switch (first) {
    case '{':
      return Value::Kind::object;
    case '[':
      return Value::Kind::array;
    case '"':
      return Value::Kind::string;
    case 't':
    case 'f':
      return Value::Kind::boolean;
    case 'n':
      return Value::Kind::null;
    default:
      return Value::Kind::number;
  }
}

}  // namespace

Result<TopLevel> scanTopLevel(std::string_view text) {
  Scanner scanner(text);
  ZELK_TRY_ASSIGN(const std::size_t top, scanner.validate());
  const auto read = [&](std::string key, std::size_t begin, std::size_t end) {
    TopLevelMember member;
    member.key = std::move(key);
    member.kind = kindOf(text[begin]);
    member.raw = text.substr(begin, end - begin);
    if (member.kind == Value::Kind::string) {
      member.text = scanner.stringContent(begin);
    } else if (member.kind == Value::Kind::boolean || member.kind == Value::Kind::number) {
      member.text = std::string(member.raw);
    }
    return member;
  };
  TopLevel out;
  out.kind = kindOf(text[top]);
  if (out.kind == Value::Kind::object) {
    for (MemberSpan& span : scanner.members(top)) {
      out.members.push_back(read(std::move(span.key), span.valueBegin, span.valueEnd));
    }
  } else if (out.kind == Value::Kind::array) {
    for (const auto& [begin, end] : scanner.elements(top)) out.elements.push_back(read({}, begin, end));
  }
  return out;
}

std::optional<std::string> getPath(std::string_view text, std::string_view dottedPath) {
  Scanner scanner(text);
  const auto top = scanner.validate();
  if (!top || text[*top] != '{' || dottedPath.empty()) return std::nullopt;
  const std::vector<std::string> keys = splitPath(dottedPath);
  std::size_t object = *top;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const std::vector<MemberSpan> members = scanner.members(object);
    const MemberSpan* member = findLast(members, keys[k]);
    if (member == nullptr) return std::nullopt;
    const char first = text[member->valueBegin];
    if (k + 1 < keys.size()) {
      if (first != '{') return std::nullopt;
      object = member->valueBegin;
      continue;
    }
    if (first == '"') return scanner.stringContent(member->valueBegin);
    if (first == 'n') return std::string();
    return std::string(text.substr(member->valueBegin, member->valueEnd - member->valueBegin));
  }
  return std::nullopt;
}

Result<std::string> setPathString(std::string_view text, std::string_view dottedPath, std::string_view value) {
  Scanner scanner(text);
  ZELK_TRY_ASSIGN(const std::size_t top, scanner.validate());
  const std::string cannot = "cannot set " + quoted(dottedPath) + ": ";
  if (dottedPath.empty()) return fail(cannot + "empty key path");
  if (text[top] != '{') return fail(cannot + "the top-level value is not an object");
  const std::vector<std::string> keys = splitPath(dottedPath);
  std::size_t object = top;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const std::vector<MemberSpan> members = scanner.members(object);
    const MemberSpan* member = findLast(members, keys[k]);
    if (member == nullptr) {
      // Create what is missing, compactly, right after the object's last member.
      std::string insertion = members.empty() ? "" : ",";
      for (std::size_t j = k; j < keys.size(); ++j) {
        insertion += quote(keys[j]) + ":";
        if (j + 1 < keys.size()) insertion += '{';
      }
      insertion += quote(value);
      insertion.append(keys.size() - 1 - k, '}');
      const std::size_t at = members.empty() ? object + 1 : members.back().valueEnd;
      return std::string(text.substr(0, at)) + insertion + std::string(text.substr(at));
    }
    if (k + 1 == keys.size()) {
      return std::string(text.substr(0, member->valueBegin)) + quote(value) +
             std::string(text.substr(member->valueEnd));
    }
    if (text[member->valueBegin] != '{') {
      std::string prefix = keys[0];
      for (std::size_t j = 1; j <= k; ++j) prefix += "." + keys[j];
      return fail(cannot + quoted(prefix) + " is not an object");
    }
    object = member->valueBegin;
  }
  return fail(cannot + "empty key path");  // not reached: splitPath yields at least one key
}

}  // namespace zelkctl::json
