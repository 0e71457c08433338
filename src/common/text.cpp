/*
 * Holds the shared text helpers: joining, trimming, ASCII-style case changes and quoting. The trim
 * functions return views into their argument, so the caller must keep that text alive, while the
 * others that yield text build a new string. quote walks its input one UTF-8 sequence at a time
 * through decodeRune and escapes what would not print plainly.
 */
#include "common/text.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "common/json.hpp"

namespace zelkctl::text {

namespace {

// Decodes one UTF-8 sequence at `pos`; returns its length, or 0 for a byte that starts no valid sequence.
// Validity is the JSON reader's rule (Go's), so that both see the same characters.
std::size_t decodeRune(std::string_view text, std::size_t pos, char32_t& rune) {
  const std::size_t length = json::detail::utf8SequenceLength(text, pos);
  if (length == 0) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
  // for four. For C3 A9 the lead gives 3, and the loop makes (3 << 6) | 0x29, which is 0xE9.
  rune = length == 1 ? byte(pos) : byte(pos) & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) rune = (rune << 6) | (byte(pos + i) & 0x3F);
  return length;
}

}  // namespace

std::string formatList(const std::vector<std::string>& items) { return "[" + join(items, " ") + "]"; }

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

std::string_view trimStart(std::string_view s, std::string_view blanks) {
  const auto first = s.find_first_not_of(blanks);
  return first == std::string_view::npos ? std::string_view() : s.substr(first);
}

std::string_view trim(std::string_view s, std::string_view blanks) {
  s = trimStart(s, blanks);
  // When nothing is left, find_last_not_of returns npos, and npos + 1 wraps to 0, which gives an
  // empty view.
  return s.substr(0, s.find_last_not_of(blanks) + 1);
}

std::string trimNewlines(std::string_view s) { return std::string(trim(s, "\n")); }

bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::string toUpper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < s.size();) {
    char32_t rune = 0;
    const std::size_t length = decodeRune(s, pos, rune);
    if (length == 0) {
      // Only this one byte is consumed, so decoding resumes at the next byte and a valid character
      // after a bad one survives.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[pos]));
      ++pos;
      continue;
    }
    switch (rune) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (rune < 0x20 || rune == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(rune));
        } else if (rune >= 0x80 && rune < 0xA0) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(rune));
        } else {
          // Copies the original bytes, so multi-byte characters need no encoding back from the
          // rune.
          out.append(s.substr(pos, length));
        }
    }
    pos += length;
  }
  return out + "\"";
}

}  // namespace zelkctl::text
