/*
 * Plays both sides of a terminal in memory: readByte hands out the scripted keys byte by byte, and
 * write interprets the output into a grid of cells that screen turns back into text. The two meet
 * in readByte, which stores a copy of the screen before the first byte of a key. Misuse, such as
 * reading outside raw mode or writing an unknown control sequence, marks the running test as
 * failed through gtest without stopping it.
 */
#include "tests/support/fake_terminal.hpp"

#include <gtest/gtest.h>

#include <cctype>

namespace zelkctl::testsupport {

// Splits by byte, not by character: a two-byte UTF-8 character becomes two keys. Use press to keep
// the bytes of one key together.
void FakeTerminal::type(std::string_view text) {
  for (const char c : text) keys_.emplace_back(1, c);
}

Status FakeTerminal::enterRawMode() {
  if (!interactive) return fail(kNoTerminal);
  EXPECT_FALSE(raw_) << "raw mode entered twice";
  raw_ = true;
  ++rawModeEntered;
  return {};
}

Result<std::optional<char>> FakeTerminal::readByte() {
  EXPECT_TRUE(raw_) << "input read outside raw mode";
  while (next_ < keys_.size() && keys_[next_].empty()) ++next_;
  if (next_ >= keys_.size()) return std::nullopt;
  // offset_ is 0 only before a key's first byte, so the three bytes of an arrow key add one
  // screen, not three.
  if (offset_ == 0) screens_.push_back(screen());
  const char byte = keys_[next_][offset_++];
  if (offset_ == keys_[next_].size()) {
    ++next_;
    offset_ = 0;
  }
  return byte;
}

// True only part way through a key: after the first byte of "\x1b[B" two more are pending, while a
// lone "\x1b" puts offset_ back to 0 and reports nothing. The wait is ignored, so no test sleeps
// here.
bool FakeTerminal::inputPending(std::chrono::milliseconds) { return offset_ > 0; }

void FakeTerminal::write(std::string_view text) {
  written_ += text;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n') {
      ++row_;
      column_ = 0;
      ++i;
    } else if (c == '\r') {
      column_ = 0;
      ++i;
    } else if (c == '\x1b') {
      // Only "\x1b[<n>A" and "\x1b[J" are understood.
      std::size_t end = i + 1;
      std::string parameter;
      const bool csi = end < text.size() && text[end] == '[';
      if (csi) {
        ++end;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])) != 0) parameter += text[end++];
      }
      const char final = end < text.size() ? text[end] : '\0';
      if (csi && final == 'A') {
        const std::size_t up = parameter.empty() ? 1 : std::stoul(parameter);
        // Stops at the top: from row 2, "\x1b[5A" ends on row 0.
        row_ = up > row_ ? 0 : row_ - up;
        // After a full line column_ equals width; moving up ends the pending wrap, so 80 becomes
        // 79.
        column_ = std::min<std::size_t>(column_, static_cast<std::size_t>(width) - 1);
      } else if (csi && final == 'J' && parameter.empty()) {
        if (row_ < rows_.size()) {
          if (rows_[row_].size() > column_) rows_[row_].resize(column_);
          rows_.resize(row_ + 1);
        }
      } else {
        ADD_FAILURE() << "unexpected control sequence in " << testing::PrintToString(std::string(text.substr(i)));
      }
      i = end + 1;
      continue;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      ADD_FAILURE() << "unexpected control character " << static_cast<int>(c);
      ++i;
    } else {
      // Takes the continuation bytes (10xxxxxx) along with the first one, so a UTF-8 character
      // fills one cell. It has to arrive whole in a single write.
      std::size_t end = i + 1;
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) ++end;
      put(text.substr(i, end - i));
      i = end;
    }
  }
}

void FakeTerminal::put(std::string_view character) {
  if (column_ >= static_cast<std::size_t>(width)) {  // the line was full: wrap before writing
    ++row_;
    column_ = 0;
  }
  if (rows_.size() <= row_) rows_.resize(row_ + 1);
  auto& cells = rows_[row_];
  if (cells.size() <= column_) cells.resize(column_ + 1, " ");
  cells[column_] = std::string(character);
  ++column_;
}

std::string FakeTerminal::screen() const {
  std::vector<std::string> lines;
  for (const auto& cells : rows_) {
    std::string line;
    for (const auto& cell : cells) line += cell;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i > 0 ? "\n" : "") + lines[i];
  return text;
}

}  // namespace zelkctl::testsupport
