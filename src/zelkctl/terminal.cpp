#include "zelkctl/terminal.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace zelkctl {

namespace {

// The terminal's settings as found when raw mode began, with the descriptor they belong to, shared by the
// terminal in raw mode and the exit path, which may run on another thread at any moment. Every change of
// settings happens under the lock with TCSANOW, which does not wait for output to drain, so the exit path
// never waits for long. Once the exit path has given the terminal back, no widget takes it again.
struct RawState {
  std::mutex lock;
  int fd = -1;  // in raw mode when >= 0
  termios saved{};
  bool closed = false;
};

// Never destroyed: the exit path may run while the process's static objects are being destroyed.
RawState& rawState() {
  static RawState& state = *new RawState;
  return state;
}

}  // namespace

bool TtyTerminal::isTerminal() { return isatty(inputFd_) != 0; }

Status TtyTerminal::enterRawMode() {
  if (raw_) return {};
  if (!isTerminal()) return fail(kNoTerminal);
  RawState& state = rawState();
  const std::lock_guard held(state.lock);
  if (state.closed) return fail("the terminal was given back: the tool is ending");
  if (state.fd >= 0) return fail("the terminal is already in use");
  termios found{};
  if (tcgetattr(inputFd_, &found) != 0) return fail(Error::fromErrno("tcgetattr", "standard input", errno));
  termios raw = found;
  // Input: no translation of carriage returns, no flow control keys; lines: no echo, no line editing, no
  // signals from Ctrl-C or Ctrl-Z; output is left as it was, so "\n" still starts a new line.
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(inputFd_, TCSANOW, &raw) != 0) {
    const int error = errno;
    (void)tcsetattr(inputFd_, TCSANOW, &found);  // a partial change may have been made
    return fail(Error::fromErrno("tcsetattr", "standard input", error));
  }
  state.saved = found;
  state.fd = inputFd_;
  raw_ = true;
  return {};
}

void TtyTerminal::leaveRawMode() {
  if (!raw_) return;
  raw_ = false;
  RawState& state = rawState();
  const std::lock_guard held(state.lock);
  if (state.fd != inputFd_) return;  // the exit path gave it back already
  (void)tcsetattr(state.fd, TCSANOW, &state.saved);
  state.fd = -1;
}

Result<std::optional<char>> TtyTerminal::readByte() {
  char byte = 0;
  for (;;) {
    const ssize_t got = ::read(inputFd_, &byte, 1);
    if (got == 1) return byte;
    if (got == 0) return std::nullopt;
    if (errno != EINTR) return fail(Error::fromErrno("read", "standard input", errno));
  }
}

bool TtyTerminal::inputPending(std::chrono::milliseconds wait) {
  pollfd entry{inputFd_, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, static_cast<int>(wait.count()));
    if (ready >= 0) return ready > 0;
    if (errno != EINTR) return false;
  }
}

void TtyTerminal::write(std::string_view text) {
  out_ << text;
  out_.flush();
}

int TtyTerminal::columns() {
  for (const int fd : {outputFd_, inputFd_}) {
    winsize size{};
    if (fd >= 0 && ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  }
  return 80;
}

void restoreTerminalAtExit() {
  RawState& state = rawState();
  const std::lock_guard held(state.lock);
  state.closed = true;
  if (state.fd < 0) return;
  (void)tcsetattr(state.fd, TCSANOW, &state.saved);
  state.fd = -1;
}

}  // namespace zelkctl
