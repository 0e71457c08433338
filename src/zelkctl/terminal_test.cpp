#include "zelkctl/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <thread>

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
  // Types `keys` on another thread once the tool's side is in raw mode, as a user answers a question once it
  // is shown (keys typed earlier would go through the line discipline's editing first).
  std::jthread typeWhenAsked(std::string keys) const {
    return std::jthread([this, keys = std::move(keys)] {
      if (waitForRawMode()) type(keys);
    });
  }
  bool waitForRawMode() const {
    for (int i = 0; i < 10000; ++i) {  // up to ten seconds
      if ((settings().c_lflag & ICANON) == 0) return true;
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "the terminal was never put into raw mode";
    return false;
  }
  // What the terminal showed the user up to and including `last` (the kernel echoes typed keys
  // asynchronously). Waits up to ten seconds for it.
  std::string shownUntil(std::string_view last) const {
    std::string text;
    pollfd entry{user, POLLIN, 0};
    char byte = 0;
    while (!text.ends_with(last) && ::poll(&entry, 1, 10000) == 1 && ::read(user, &byte, 1) == 1) text += byte;
    EXPECT_TRUE(text.ends_with(last)) << testing::PrintToString(text);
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
  TtyTerminal other(pty.device, out);  // one terminal in raw mode at a time
  ASSERT_FALSE(other.enterRawMode());
  EXPECT_EQ(other.enterRawMode().error().text(), "the terminal is already in use");

  pty.type("\x03\r");
  EXPECT_EQ(terminal.readByte().value(), std::optional<char>('\x03'));
  EXPECT_TRUE(terminal.inputPending(10s));
  EXPECT_EQ(terminal.readByte().value(), std::optional<char>('\r'));
  EXPECT_FALSE(terminal.inputPending(0ms));

  terminal.leaveRawMode();
  EXPECT_TRUE(sameSettings(pty.settings(), before));
  pty.type("x\n");
  EXPECT_EQ(pty.shownUntil("x\r\n"), "x\r\n");  // echoed again, and nothing before it was
  ASSERT_TRUE(other.enterRawMode());            // the terminal is free again
  other.leaveRawMode();
}

// Ends the process as a termination signal ends the tool: while a widget waits for a key, the signal task
// gives the terminal back and ends the process (status 1); a widget asked for afterwards cannot take the
// terminal again (else status 4).
[[noreturn]] void endWhileAWidgetWaits(const Pty& pty) {
  std::ostringstream out;
  TtyTerminal terminal(pty.device, out);
  std::jthread signalTask([&] {
    if (!pty.waitForRawMode()) _exit(3);
    restoreTerminalAtExit();
    restoreTerminalAtExit();
    TtyTerminal later(pty.device, out);
    const Status taken = later.enterRawMode();
    _exit(!taken && taken.error().text() == "the terminal was given back: the tool is ending" ? 1 : 4);
  });
  (void)SelectList{.label = "Pick", .items = {"a", "b"}}.run(terminal);
  _exit(5);
}

TEST(TtyTerminalDeathTest, the_exit_path_gives_back_the_terminal_of_an_open_widget_from_another_thread) {
  Pty pty;
  const termios before = pty.settings();
  EXPECT_EXIT(endWhileAWidgetWaits(pty), testing::ExitedWithCode(1), "");
  EXPECT_TRUE(sameSettings(pty.settings(), before));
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

TEST(TtyTerminal, widgets_on_a_pseudo_terminal_read_the_keys_typed_and_give_the_terminal_back) {
  Pty pty;
  const termios before = pty.settings();
  std::ostringstream out;
  TtyTerminal terminal(pty.device, out, pty.device);

  Result<Selection> chosen = fail("not run");
  {
    const auto user = pty.typeWhenAsked("\x1b[B\x1bOB\x1b[A\r");
    chosen = SelectList{.label = "Pick", .items = {"a", "b", "c"}}.run(terminal);
  }
  ASSERT_TRUE(chosen) << chosen.error().text();
  EXPECT_EQ(chosen->text, "b");
  EXPECT_TRUE(out.str().ends_with("Pick: b\n"));
  EXPECT_TRUE(sameSettings(pty.settings(), before));

  Result<std::string> answer;
  {
    const auto user = pty.typeWhenAsked("s3\x7f\x04");
    answer = TextPrompt{.label = "Name", .mask = '*'}.run(terminal);
  }
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "^D");
  EXPECT_TRUE(sameSettings(pty.settings(), before));
  pty.type("x\n");
  EXPECT_EQ(pty.shownUntil("x\r\n"), "x\r\n");  // no key typed into a widget was echoed
}

}  // namespace
}  // namespace zelkctl
