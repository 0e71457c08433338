#include "zelkctl/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "zelkctl/widgets.hpp"

namespace zelkctl {
namespace {

using namespace std::chrono_literals;

// A pseudo-terminal: the tool's side (`device`) and the user's side (`user`), which types keys and sees echo.
struct Pty {
  Pty() {
    user = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(user, 0);
    EXPECT_EQ(grantpt(user), 0);
    EXPECT_EQ(unlockpt(user), 0);
    device = ::open(ptsname(user), O_RDWR | O_NOCTTY);
    EXPECT_GE(device, 0);
  }
  ~Pty() {
    if (device >= 0) ::close(device);
    if (user >= 0) ::close(user);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  void type(std::string_view keys) const { EXPECT_EQ(::write(user, keys.data(), keys.size()), ssize_t(keys.size())); }
  // What the terminal shows the user without waiting (echo included).
  std::string shown() const {
    std::string text;
    pollfd entry{user, POLLIN, 0};
    char buffer[256];
    while (::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0) {
      const ssize_t got = ::read(user, buffer, sizeof buffer);
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
  }
  termios settings() const {
    termios found{};
    EXPECT_EQ(tcgetattr(device, &found), 0);
    return found;
  }

  int user = -1;
  int device = -1;
};

bool sameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}

TEST(TtyTerminal, raw_mode_reads_keys_one_by_one_unechoed_and_leaving_puts_the_settings_back) {
  Pty pty;
  const termios before = pty.settings();
  ASSERT_NE(before.c_lflag & ECHO, 0U);
  std::ostringstream out;
  TtyTerminal terminal(pty.device, out, pty.device);
  ASSERT_TRUE(terminal.isTerminal());

  ASSERT_TRUE(terminal.enterRawMode());
  const termios raw = pty.settings();
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0U);
  EXPECT_EQ(raw.c_oflag, before.c_oflag);
  pty.type("\x03\r");
  EXPECT_EQ(terminal.readByte().value(), std::optional<char>('\x03'));
  EXPECT_TRUE(terminal.inputPending(0ms));
  EXPECT_EQ(terminal.readByte().value(), std::optional<char>('\r'));
  EXPECT_FALSE(terminal.inputPending(0ms));
  EXPECT_EQ(pty.shown(), "");

  terminal.leaveRawMode();
  EXPECT_TRUE(sameSettings(pty.settings(), before));
  pty.type("x\n");
  EXPECT_EQ(pty.shown(), "x\r\n");  // echoed again
}

TEST(TtyTerminal, the_exit_path_puts_back_the_settings_of_a_terminal_left_in_raw_mode) {
  Pty pty;
  const termios before = pty.settings();
  std::ostringstream out;
  TtyTerminal terminal(pty.device, out);
  ASSERT_TRUE(terminal.enterRawMode());

  TtyTerminal other(pty.device, out);  // one terminal in raw mode at a time
  ASSERT_FALSE(other.enterRawMode());
  EXPECT_EQ(other.enterRawMode().error().text(), "the terminal is already in use");

  restoreTerminalAtExit();
  EXPECT_TRUE(sameSettings(pty.settings(), before));
  restoreTerminalAtExit();
  terminal.leaveRawMode();
  EXPECT_TRUE(sameSettings(pty.settings(), before));
  ASSERT_TRUE(other.enterRawMode());  // the terminal is free again
  other.leaveRawMode();
}

TEST(TtyTerminal, without_a_terminal_raw_mode_fails_with_a_clear_error) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::ostringstream out;
  TtyTerminal terminal(fds[0], out, fds[1]);
  EXPECT_FALSE(terminal.isTerminal());
  const Status entered = terminal.enterRawMode();
  ASSERT_FALSE(entered);
  EXPECT_EQ(entered.error().text(), "standard input is not a terminal; give the settings as command-line options");
  EXPECT_EQ(terminal.columns(), 80);
  restoreTerminalAtExit();  // nothing to do
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(TtyTerminal, writes_through_the_stream_and_tells_the_screen_width) {
  Pty pty;
  winsize size{};
  size.ws_col = 132;
  size.ws_row = 40;
  ASSERT_EQ(ioctl(pty.user, TIOCSWINSZ, &size), 0);
  std::ostringstream out;
  TtyTerminal terminal(pty.device, out, -1);
  EXPECT_EQ(terminal.columns(), 132);
  terminal.write("a\x1b[J");
  EXPECT_EQ(out.str(), "a\x1b[J");
}

TEST(TtyTerminal, a_widget_on_a_pseudo_terminal_reads_arrow_keys_and_gives_the_terminal_back) {
  Pty pty;
  const termios before = pty.settings();
  std::ostringstream out;
  TtyTerminal terminal(pty.device, out, pty.device);
  pty.type("\x1b[B\x1bOB\x1b[A\r");

  const auto chosen = SelectList{.label = "Pick", .items = {"a", "b", "c"}}.run(terminal);
  ASSERT_TRUE(chosen) << chosen.error().text();
  EXPECT_EQ(chosen->text, "b");
  EXPECT_TRUE(out.str().ends_with("Pick: b\n"));
  EXPECT_TRUE(sameSettings(pty.settings(), before));

  pty.type("\x04");
  const auto answer = TextPrompt{.label = "Name"}.run(terminal);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "^D");
  EXPECT_TRUE(sameSettings(pty.settings(), before));
  EXPECT_EQ(pty.shown(), "");  // nothing typed was echoed
}

}  // namespace
}  // namespace zelkctl
