#include "zelkctl/terminal.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace zelkctl {

namespace {

// The settings found when raw mode began and the descriptor they belong to (-1: not in raw mode). The
// settings are written before the descriptor is published and read only by whoever takes it back, so the
// exit path of a signal may restore them from any thread.
termios savedSettings{};
std::atomic<int> rawFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// Takes the terminal back from raw mode, once, whoever comes first.
void restoreSaved(int optionalActions) {
  const int fd = rawFd.exchange(-1, std::memory_order_acq_rel);
  if (fd >= 0) (void)tcsetattr(fd, optionalActions, &savedSettings);
}

}  // namespace

bool TtyTerminal::isTerminal() { return isatty(inputFd_) != 0; }

Status TtyTerminal::enterRawMode() {
  if (raw_) return {};
  if (!isTerminal()) return fail(kNoTerminal);
  if (rawFd.load(std::memory_order_acquire) >= 0) return fail("the terminal is already in use");
  termios found{};
  if (tcgetattr(inputFd_, &found) != 0) return fail(Error::fromErrno("tcgetattr", "standard input", errno));
  termios raw = found;
  // Input: no translation of carriage returns, no flow control keys; lines: no echo, no line editing, no
  // signals from Ctrl-C or Ctrl-Z; output is left as it was, so "\n" still starts a new line.
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  savedSettings = found;
  rawFd.store(inputFd_, std::memory_order_release);
  raw_ = true;
  if (tcsetattr(inputFd_, TCSADRAIN, &raw) != 0) {
    const int error = errno;
    leaveRawMode();
    return fail(Error::fromErrno("tcsetattr", "standard input", error));
  }
  return {};
}

void TtyTerminal::leaveRawMode() {
  if (!raw_) return;
  raw_ = false;
  restoreSaved(TCSADRAIN);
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

void restoreTerminalAtExit() { restoreSaved(TCSANOW); }

}  // namespace zelkctl
