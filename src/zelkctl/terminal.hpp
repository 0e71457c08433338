#pragma once

// The terminal the interactive questions run on, behind a seam: the real one reads keys from a TTY through
// termios, and a scripted fake replays keys in unit tests and records what was drawn.

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zelkctl {

class Terminal {
 public:
  virtual ~Terminal() = default;

  // Whether input comes from a terminal, so that someone can answer.
  virtual bool isTerminal() = 0;
  // Puts the terminal into raw mode: keys arrive one by one and unechoed, Ctrl-C and Ctrl-D as the bytes
  // 0x03 and 0x04. Fails when input does not come from a terminal (with the error `kNoTerminal`).
  virtual Status enterRawMode() = 0;
  // Puts back the settings `enterRawMode` found; does nothing when the terminal is not in raw mode.
  virtual void leaveRawMode() = 0;
  // The next input byte, waiting for it; nothing at the end of input.
  virtual Result<std::optional<char>> readByte() = 0;
  // Whether another input byte arrives within `wait`: tells a lone Escape key from the start of the byte
  // sequence of an arrow key.
  virtual bool inputPending(std::chrono::milliseconds wait) = 0;
  // Shows `text` at once. Line breaks are "\n"; the only control sequences used are "\r", cursor up
  // ("\x1b[<n>A") and clear to the end of the screen ("\x1b[J").
  virtual void write(std::string_view text) = 0;
  // The width of the screen in columns (80 when it cannot be told).
  virtual int columns() = 0;
};

// The process's terminal: keys come from `inputFd` (the tool uses standard input), text goes through `out`
// (standard output, where all of the tool's output goes) and is flushed at once; the screen width is asked
// of `outputFd` when it is a terminal, else of `inputFd`. Only one terminal of the process is in raw mode at a
// time.
class TtyTerminal final : public Terminal {
 public:
  TtyTerminal(int inputFd, std::ostream& out, int outputFd = -1) : inputFd_(inputFd), outputFd_(outputFd), out_(out) {}
  ~TtyTerminal() override { leaveRawMode(); }
  TtyTerminal(const TtyTerminal&) = delete;
  TtyTerminal& operator=(const TtyTerminal&) = delete;

  bool isTerminal() override;
  Status enterRawMode() override;
  void leaveRawMode() override;
  Result<std::optional<char>> readByte() override;
  bool inputPending(std::chrono::milliseconds wait) override;
  void write(std::string_view text) override;
  int columns() override;

 private:
  int inputFd_;
  int outputFd_;
  std::ostream& out_;
  bool raw_ = false;
};

// The error of a widget run without a terminal.
inline constexpr const char* kNoTerminal =
    "standard input is not a terminal; give the settings as command-line options";

// For the exit path of a termination signal, which ends the process without unwinding an open widget: puts
// back the terminal settings that the widget found, when one holds the terminal in raw mode, and keeps any
// later widget from taking it (they fail instead). Safe to call from any thread at any moment, more than
// once; not from a signal handler (it takes a lock). Call it only on the way to ending the process.
void restoreTerminalAtExit();

}  // namespace zelkctl
