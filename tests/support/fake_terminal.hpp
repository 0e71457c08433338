#pragma once

// A scripted terminal for unit tests: keys go in, and what a user would see comes out. Each key is a string
// of bytes delivered together (an arrow key is "\x1b[B"); after the last one the input ends. A small screen
// model applies what the widgets write ("\n", "\r", cursor up, clear to the end of the screen, line wrap),
// so tests assert the screen's text, and the screen is recorded as it stood before each key.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "zelkctl/terminal.hpp"

namespace zelkctl::testsupport {

// Bytes of keys, for readable scripts.
inline constexpr const char* kUp = "\x1b[A";
inline constexpr const char* kDown = "\x1b[B";
inline constexpr const char* kEnter = "\r";
inline constexpr const char* kBackspace = "\x7f";
inline constexpr const char* kCtrlC = "\x03";
inline constexpr const char* kCtrlD = "\x04";

class FakeTerminal final : public Terminal {
 public:
  explicit FakeTerminal(std::vector<std::string> keys = {}) : keys_(std::move(keys)) {}

  // Adds keys to the script; "abc" is three keys.
  void type(std::string_view text);
  void press(std::string key) { keys_.push_back(std::move(key)); }

  bool isTerminal() override { return interactive; }
  Status enterRawMode() override;
  void leaveRawMode() override { raw_ = false; }
  Result<std::optional<char>> readByte() override;
  bool inputPending(std::chrono::milliseconds wait) override;
  void write(std::string_view text) override;
  int columns() override { return width; }

  // The screen's lines, trailing blanks and empty lines at the end left out.
  std::string screen() const;
  // The screen as it stood before each key was read, in order.
  const std::vector<std::string>& screens() const { return screens_; }
  // Every byte written.
  const std::string& written() const { return written_; }
  bool inRawMode() const { return raw_; }
  // Keys of the script not read yet.
  std::size_t keysLeft() const { return keys_.size() - next_; }

  int width = 80;
  bool interactive = true;  // false: there is no terminal, raw mode fails
  int rawModeEntered = 0;

 private:
  void put(std::string_view character);

  std::vector<std::string> keys_;
  std::size_t next_ = 0;    // the key being read
  std::size_t offset_ = 0;  // the next byte of that key
  bool raw_ = false;
  std::string written_;
  std::vector<std::string> screens_;
  std::vector<std::vector<std::string>> rows_{{}};  // cells of UTF-8 characters
  std::size_t row_ = 0;
  std::size_t column_ = 0;  // the width of the screen when a full line waits to wrap
};

}  // namespace zelkctl::testsupport
