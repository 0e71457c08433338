#include "zelkctl/widgets.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

namespace zelkctl {

namespace {

// How long the rest of an arrow key's byte sequence may take after its Escape byte (as readline waits).
constexpr std::chrono::milliseconds kEscapeSequenceWait{500};

enum class KeyKind { none, text, enter, backspace, clearLine, up, down, interrupt, endOfInput };

struct Key {
  KeyKind kind = KeyKind::none;
  char byte = 0;
};

Key decodeByte(char byte) {
  switch (static_cast<unsigned char>(byte)) {
    case 0x03:
      return {KeyKind::interrupt};
    case 0x04:
      return {KeyKind::endOfInput};
    case '\r':
    case '\n':
      return {KeyKind::enter};
    case 0x08:
    case 0x7f:
      return {KeyKind::backspace};
    case 0x15:  // Ctrl-U
      return {KeyKind::clearLine};
    case 0x0e:  // Ctrl-N
      return {KeyKind::down};
    case 0x10:  // Ctrl-P
      return {KeyKind::up};
    default:
      if (static_cast<unsigned char>(byte) < 0x20) return {KeyKind::none};
      return {KeyKind::text, byte};
  }
}

Key arrowKey(char final) {
  if (final == 'A') return {KeyKind::up};
  if (final == 'B') return {KeyKind::down};
  return {KeyKind::none};
}

Result<Key> readKey(Terminal& terminal);

// The key that began with an Escape byte: an arrow key's sequence (CSI "\x1b[A", or SS3 "\x1bOA"), any other
// sequence (ignored), a lone Escape (ignored), or Escape before another key (the key counts).
Result<Key> readEscapedKey(Terminal& terminal) {
  if (!terminal.inputPending(kEscapeSequenceWait)) return Key{};
  ZELK_TRY_ASSIGN(const std::optional<char> introducer, terminal.readByte());
  if (!introducer) return Key{KeyKind::endOfInput};
  if (*introducer == 'O') {
    ZELK_TRY_ASSIGN(const std::optional<char> final, terminal.readByte());
    if (!final) return Key{KeyKind::endOfInput};
    return arrowKey(*final);
  }
  if (*introducer != '[') {
    if (*introducer == '\x1b') return readEscapedKey(terminal);
    return decodeByte(*introducer);
  }
  // Parameter and intermediate bytes, up to the final byte (0x40 to 0x7e).
  for (;;) {
    ZELK_TRY_ASSIGN(const std::optional<char> byte, terminal.readByte());
    if (!byte) return Key{KeyKind::endOfInput};
    const auto b = static_cast<unsigned char>(*byte);
    if (b >= 0x40 && b <= 0x7e) return arrowKey(*byte);
    if (b < 0x20 || b > 0x7e) return decodeByte(*byte);  // not a sequence after all
  }
}

Result<Key> readKey(Terminal& terminal) {
  ZELK_TRY_ASSIGN(const std::optional<char> byte, terminal.readByte());
  if (!byte) return Key{KeyKind::endOfInput};
  if (*byte == '\x1b') return readEscapedKey(terminal);
  return decodeByte(*byte);
}

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// Columns taken by `text`: one per character (UTF-8 code point).
std::size_t widthOf(const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return !isContinuationByte(c); }));
}

// `text` with control characters shown as "?", so that no answer or list item can move the cursor or
// reprogram the terminal.
std::string printable(std::string text) {
  for (char& c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) c = '?';
  }
  return text;
}

// The lines a widget has drawn, below the line where it started; each draw replaces them. The cursor is
// left at the end of the last line.
class Region {
 public:
  explicit Region(Terminal& terminal) : terminal_(terminal) {}

  void draw(const std::vector<std::string>& lines) { terminal_.write(replace(lines)); }

  // Replaces the lines with `line` and ends it; the region is then done.
  void close(const std::string& line) {
    terminal_.write(replace({line}) + "\n");
    rows_ = 0;
  }

 private:
  std::string replace(const std::vector<std::string>& lines) {
    std::string text;
    if (rows_ > 0) {
      text += "\r";
      if (rows_ > 1) text += fmt::format("\x1b[{}A", rows_ - 1);
      text += "\x1b[J";
    }
    const std::size_t columns = static_cast<std::size_t>(std::max(1, terminal_.columns()));
    rows_ = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) text += "\n";
      const std::string line = printable(lines[i]);
      text += line;
      // A line as wide as the screen keeps the cursor on its last row.
      rows_ += std::max<std::size_t>(1, (widthOf(line) + columns - 1) / columns);
    }
    return text;
  }

  Terminal& terminal_;
  std::size_t rows_ = 0;  // screen rows from the first drawn line down to the cursor's
};

// Holds the terminal in raw mode for the guard's lifetime.
class RawMode {
 public:
  explicit RawMode(Terminal& terminal) : terminal_(terminal), entered_(terminal.enterRawMode()) {}
  ~RawMode() {
    if (entered_) terminal_.leaveRawMode();
  }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

  const Status& entered() const { return entered_; }

 private:
  Terminal& terminal_;
  Status entered_;
};

}  // namespace

Result<Selection> SelectList::run(Terminal& terminal) const {
  if (items.empty()) return fail("no items to choose from");
  const RawMode raw(terminal);
  if (!raw.entered()) return fail(raw.entered().error());

  Region region(terminal);
  const std::string head = label + ":";
  const std::size_t shown = std::clamp<std::size_t>(visible, 1, items.size());
  std::size_t cursor = 0;
  std::size_t top = 0;
  bool changed = true;
  for (;;) {
    if (changed) {
      std::vector<std::string> lines{head};
      for (std::size_t i = top; i < top + shown; ++i) lines.push_back((i == cursor ? "> " : "  ") + items[i]);
      region.draw(lines);
    }
    const Result<Key> key = readKey(terminal);
    if (!key) {
      region.close(head);
      return fail(key.error());
    }
    KeyKind kind = key->kind;
    if (kind == KeyKind::text && key->byte == 'k') kind = KeyKind::up;
    if (kind == KeyKind::text && key->byte == 'j') kind = KeyKind::down;
    const std::size_t was = cursor;
    switch (kind) {
      case KeyKind::up:
        if (cursor > 0) --cursor;
        top = std::min(top, cursor);
        break;
      case KeyKind::down:
        if (cursor + 1 < items.size()) ++cursor;
        if (cursor >= top + shown) top = cursor + 1 - shown;
        break;
      case KeyKind::enter:
        region.close(head + " " + items[cursor]);
        return Selection{cursor, items[cursor]};
      case KeyKind::interrupt:
        region.close(head);
        return fail(kInterrupted);
      case KeyKind::endOfInput:
        region.close(head);
        return fail(kEndOfInput);
      default:
        break;
    }
    changed = cursor != was;
  }
}

Result<std::string> TextPrompt::run(Terminal& terminal) const {
  const RawMode raw(terminal);
  if (!raw.entered()) return fail(raw.entered().error());

  Region region(terminal);
  std::string answer;
  std::string refusal;
  const auto inputLine = [&] { return label + ": " + (mask ? std::string(widthOf(answer), *mask) : answer); };
  for (;;) {
    std::vector<std::string> lines;
    if (!refusal.empty()) lines.push_back(refusal);
    lines.push_back(inputLine());
    region.draw(lines);

    const Result<Key> key = readKey(terminal);
    if (!key) {
      region.close(inputLine());
      return fail(key.error());
    }
    switch (key->kind) {
      case KeyKind::text:
        answer += key->byte;
        break;
      case KeyKind::backspace:
        while (!answer.empty() && isContinuationByte(answer.back())) answer.pop_back();
        if (!answer.empty()) answer.pop_back();
        break;
      case KeyKind::clearLine:
        answer.clear();
        break;
      case KeyKind::enter:
        if (check) {
          if (const Status accepted = check(answer); !accepted) {
            refusal = accepted.error().text();
            if (mask) answer.clear();
            break;
          }
        }
        region.close(inputLine());
        return answer;
      case KeyKind::interrupt:
        region.close(inputLine());
        return fail(kInterrupted);
      case KeyKind::endOfInput:
        region.close(inputLine());
        return fail(kEndOfInput);
      default:
        break;
    }
  }
}

}  // namespace zelkctl
