/*
 * Drives the shell package against real programs and compares the output, error text and error
 * kind that come back. Many cases are tables of command lines run in a loop, so adding a case
 * usually means adding a row. Several tests change state of the whole process first (PATH, signal
 * dispositions, the signal mask, the subreaper flag) and put it back afterwards, because the child
 * inherits it or the package reads it. The timeout and grandchild tests also look in /proc, where
 * they learn what became of processes whose ids the commands wrote to files.
 */
#include "pkg/shell/shell.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelkctl::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// A directory holding links to only the named programs, for use as PATH.
void linkPrograms(const TempDir& dir, std::initializer_list<const char*> programs) {
  // Creating a symlink does not check its target, so a program absent from /usr/bin gives a
  // dangling link rather than an error here.
  for (const char* program : programs)
    fs::create_symlink(fs::path("/usr/bin") / program, fs::path(dir.path()) / program);
}

// A file that cannot be opened reads as an empty string, which running() and pidIn() both rely on.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Polls `condition` for up to ten seconds.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the final sleep, so a condition met during those last 10 ms still counts.
  return condition();
}

// Linux keeps one entry in /proc/self/task for each live thread, so the number of entries is the
// number of threads.
std::ptrdiff_t threadCount() {
  return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
}

// True while `pid` exists and has not ended (a zombie has ended).
bool running(pid_t pid) {
  // The line reads like "42 (sleep) S 1 ...". The name in parentheses may itself contain spaces or
  // ")", so the search is for the last ")"; here it is at index 9 and the state letter at 11. A
  // process that is gone gives empty text and therefore false.
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A zombie keeps its /proc entry until its parent waits for it, so a missing entry proves more
// than running() returning false.
bool reaped(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// Trimming stops at the first character that is not "\n". In the third case only the final "\n"
// goes: the "\r" before it stays, and so do the newlines in the middle.
TEST(ExecShellCmd, success_output_loses_only_newlines_at_its_ends) {
  const struct {
    const char* command;
    const char* output;
  } cases[] = {
      {R"(printf '\n\nready\n\n')", "ready"},
      {R"(printf ' ready \n')", " ready "},
      {R"(printf '\tx\r\n\ny\r\n')", "\tx\r\n\ny\r"},
      {"true", ""},
      {"wc -c", "0"},  // standard input is the null device
  };
  for (const auto& c : cases) {
    const CommandOutput result = ExecShellCmd({}, "", c.command, 10s);
    // The streamed message is evaluated only when the check fails, so the empty error of a
    // successful result is not dereferenced.
    EXPECT_TRUE(result.ok()) << c.command << ": " << result.error->text();
    EXPECT_EQ(result.output, c.output) << c.command;
  }
}

// The last case shows that an unknown command inside the shell is an ordinary failure with status
// 127, since the shell itself did start. Its expected text is the wording of dash, so it depends
// on which shell `sh` is.
TEST(ExecShellCmd, failure_keeps_the_output_untrimmed_and_names_the_exit_status) {
  const struct {
    const char* command;
    const char* output;
    const char* error;
  } cases[] = {
      {R"(printf 'failed\n'; exit 3)", "failed\n", "exit status 3"},
      {R"(printf '\nto stderr\n' >&2; exit 1)", "\nto stderr\n", "exit status 1"},
      {"zelk-no-such-program", "sh: 1: zelk-no-such-program: not found\n", "exit status 127"},
  };
  for (const auto& c : cases) {
    const CommandOutput result = ExecShellCmd({}, "", c.command, 10s);
    ASSERT_FALSE(result.ok()) << c.command;
    EXPECT_EQ(result.error->text(), c.error) << c.command;
    EXPECT_EQ(result.error->kind(), Error::Kind::other) << c.command;
    EXPECT_EQ(result.output, c.output) << c.command;
  }
}

// Sets the disposition of `signals` in this process for the scope, as the tool's launcher would have left it.
class Dispositions {
 public:
  // List each signal once: the destructor restores in list order, so a repeated signal would end
  // up with `handler` instead of its first disposition.
  Dispositions(std::initializer_list<int> signals, void (*handler)(int)) {
    for (const int signal : signals) {
      struct sigaction action {};
      action.sa_handler = handler;
      sigemptyset(&action.sa_mask);
      struct sigaction old {};
      // Only signals whose disposition was really changed are remembered for restoring.
      if (::sigaction(signal, &action, &old) == 0) saved_.emplace_back(signal, old);
    }
  }
  ~Dispositions() {
    for (const auto& [signal, old] : saved_) ::sigaction(signal, &old, nullptr);
  }
  // A copy would restore the old dispositions a second time, possibly while the original is still
  // in scope.
  Dispositions(const Dispositions&) = delete;
  Dispositions& operator=(const Dispositions&) = delete;

 private:
  std::vector<std::pair<int, struct sigaction>> saved_;
};

TEST(ExecShellCmd, death_by_a_signal_is_named_even_when_the_caller_blocks_it) {
  // The tool's signal task blocks SIGINT, SIGTERM and SIGHUP; its children must not inherit that.
  const Dispositions atDefault({SIGINT, SIGTERM, SIGHUP}, SIG_DFL);
  sigset_t blocked;
  sigset_t old;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGHUP);
  // A signal mask survives exec. If the child kept this one, `kill -TERM $$` would only leave the
  // signal pending, and the shell would carry on and exit normally.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old), 0);

  const struct {
    const char* command;
    const char* output;
    const char* error;
  } cases[] = {
      {R"(printf 'partial\n'; kill -TERM $$)", "partial\n", "signal: terminated"},
      {"kill -INT $$", "", "signal: interrupt"},
      {"kill -KILL $$", "", "signal: killed"},
      {"kill -HUP $$", "", "signal: hangup"},
      {"kill -USR1 $$", "", "signal: user defined signal 1"},
  };
  for (const auto& c : cases) {
    const CommandOutput result = ExecShellCmd({}, "", c.command, 10s);
    ASSERT_FALSE(result.ok()) << c.command;
    EXPECT_EQ(result.error->text(), c.error) << c.command;
    EXPECT_EQ(result.output, c.output) << c.command;
  }
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
}

// An ignored signal stays ignored across exec, so the first three shells survive their own kill
// and reach the echo. With SIGPIPE at its default the shell dies before the echo, hence the empty
// output.
TEST(ExecShellCmd, a_stop_signal_the_tool_was_started_ignoring_stays_ignored_in_its_programs) {
  // As under nohup (SIGHUP) or as a script's background job (SIGINT); SIGPIPE, which the tool ignores
  // itself, is back at its default in the programs it starts.
  const Dispositions ignored({SIGINT, SIGTERM, SIGHUP, SIGPIPE}, SIG_IGN);
  const struct {
    const char* command;
    const char* output;
    const char* error;  // empty: the command succeeded
  } cases[] = {
      {"kill -HUP $$; echo alive", "alive", ""},
      {"kill -INT $$; echo alive", "alive", ""},
      {"kill -TERM $$; echo alive", "alive", ""},
      {"kill -PIPE $$; echo alive", "", "signal: broken pipe"},
  };
  for (const auto& c : cases) {
    const CommandOutput result = ExecShellCmd({}, "", c.command, 10s);
    EXPECT_EQ(result.ok() ? "" : result.error->text(), c.error) << c.command;
    EXPECT_EQ(result.output, c.output) << c.command;
  }
}

TEST(ExecCmd, standard_output_and_standard_error_interleave_in_write_order) {
  const std::string script = "echo out1; echo err1 >&2; echo out2; echo err2 >&2";

  const CommandOutput combined = execCmd({}, "", 10s, "sh", {"-c", script});
  const CommandOutput stdoutOnly = execCmd({}, "", 10s, "sh", {"-c", script}, Capture::stdoutOnly);

  EXPECT_TRUE(combined.ok());
  EXPECT_EQ(combined.output, "out1\nerr1\nout2\nerr2");
  EXPECT_TRUE(stdoutOnly.ok());
  EXPECT_EQ(stdoutOnly.output, "out1\nout2");
}

// A million bytes is far above the usual 64 KiB pipe capacity. If output were read only after the
// program ended, the writer would block on the full pipe, and with no time limit the call would
// hang.
TEST(ExecCmd, output_larger_than_a_pipe_buffer_is_read_while_the_program_runs) {
  const CommandOutput result = execCmd({}, "", std::nullopt, "sh", {"-c", R"(head -c 1000000 /dev/zero | tr '\0' x)"});

  EXPECT_TRUE(result.ok());
  EXPECT_EQ(result.output, std::string(1000000, 'x'));
}

TEST(ExecShellCmd, env_entries_are_upper_cased_and_override_inherited_variables) {
  const TempDir home;
  const Env env{{"path_extra", "1"}, {"home", home.path()}};

  // The grep counts HOME entries in the child's environment: 1 means the inherited value was
  // replaced, while an appended duplicate would give 2.
  const CommandOutput result = ExecShellCmd(env, "", R"(echo "$PATH_EXTRA $HOME"; env | grep -c '^HOME=')", 10s);

  EXPECT_TRUE(result.ok());
  EXPECT_EQ(result.output, "1 " + home.path() + "\n1");
}

TEST(ExecShellCmd, dir_is_the_working_directory_and_a_missing_one_fails_to_start) {
  const TempDir dir;
  const std::string missing = dir / "missing";

  const CommandOutput inDir = ExecShellCmd({}, dir.path(), "pwd", 10s);
  const CommandOutput inherited = ExecShellCmd({}, "", "pwd", 10s);
  const CommandOutput inMissing = ExecShellCmd({}, missing, "touch file; pwd", 10s);

  EXPECT_EQ(inDir.output, dir.path());
  EXPECT_EQ(inherited.output, fs::current_path().string());
  ASSERT_FALSE(inMissing.ok());
  // The arguments are joined by single spaces without quoting, so the one argument "touch file;
  // pwd" looks like several in the message.
  EXPECT_EQ(inMissing.error->text(), "Issue starting command: 'sh' with args '[-c touch file; pwd]': chdir " + missing +
                                         ": no such file or directory");
  EXPECT_EQ(inMissing.output, "");
  EXPECT_FALSE(fs::exists(dir / "file"));
}

// Without a shell in between, a missing program is a start failure, unlike the exit status 127
// that ExecShellCmd reports.
TEST(ExecCmd, a_program_missing_from_path_fails_to_start) {
  const CommandOutput result = execCmd({}, "", 10s, "zelk-no-such-program", {"a", "b"});

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error->text(),
            "Issue starting command: 'zelk-no-such-program' with args '[a b]': "
            "exec: \"zelk-no-such-program\": executable file not found in $PATH");
  EXPECT_EQ(result.output, "");
}

// Orphans of the commands below are re-parented to the test process, so it can reap them.
class ShellWithSubreaper : public ::testing::Test {
 protected:
  // Without this flag an orphan would go to init or another ancestor, and the waitpid() in
  // killAndReap() would fail because the process is not a child of the test.
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }

  // Call this only once the shell that started `pid` has ended, since until then the process is
  // the shell's child and cannot be waited for here.
  static void killAndReap(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  // Gives -1 when the command never wrote its id. Check for a positive value before passing it to
  // killAndReap(): kill(-1, SIGKILL) signals every process the user may signal.
  static pid_t pidIn(const std::string& file) {
    const std::string text = readFile(file);
    return text.empty() ? -1 : static_cast<pid_t>(std::stoi(text));
  }
};

TEST_F(ShellWithSubreaper, timeout_kills_only_the_shell_and_leaves_no_zombie_or_waiter_behind) {
  const TempDir dir;
  // `$!` is the id of the sleep and `$$` that of the shell. The closing `wait` keeps the shell
  // alive past the 500 ms limit, and "partial" is printed so that the empty output checked below
  // means something.
  const std::string command =
      "echo partial; sleep 30 & echo $! > " + (dir / "child") + "; echo $$ > " + (dir / "shell") + "; wait";
  const auto threadsBefore = threadCount();

  const auto start = std::chrono::steady_clock::now();
  const CommandOutput result = ExecShellCmd({}, "", command, 500ms);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error->text(), "Timeout executing command: sh");
  EXPECT_EQ(result.error->kind(), Error::Kind::timeout);
  EXPECT_EQ(result.output, "");
  EXPECT_LT(elapsed, 8s);  // sanity bound only: well before the sleep would end
  const pid_t shell = pidIn(dir / "shell");
  const pid_t child = pidIn(dir / "child");
  ASSERT_GT(shell, 0);
  ASSERT_GT(child, 0);
  // Reaping happens in the background after the call has returned, so both this and the thread
  // count are polled.
  EXPECT_TRUE(eventually([&] { return reaped(shell); })) << "the killed shell stays as a zombie";
  // Fewer threads than before is also fine, as a waiter left by an earlier test may end in the
  // meantime.
  EXPECT_TRUE(eventually([&] { return threadCount() <= threadsBefore; })) << "the waiter thread did not end";
  EXPECT_TRUE(running(child)) << "the shell's own child must not be signalled";
  killAndReap(child);
}

TEST_F(ShellWithSubreaper, a_grandchild_holding_the_output_open_does_not_hold_up_the_result) {
  const TempDir dir;
  // The sleep inherits the shell's standard output, so the pipe does not reach end of file for 30
  // seconds. Waiting for that would run into the 5 s limit and lose "ready".
  const std::string command = "sleep 30 & echo $! > " + (dir / "child") + "; echo ready";

  const CommandOutput result = ExecShellCmd({}, "", command, 5s);

  EXPECT_TRUE(result.ok()) << result.error->text();
  EXPECT_EQ(result.output, "ready");
  const pid_t child = pidIn(dir / "child");
  ASSERT_GT(child, 0);
  killAndReap(child);
}

TEST(ExecShellCmd, falls_back_to_bash_when_sh_is_not_on_path) {
  const TempDir bin;
  linkPrograms(bin, {"which", "bash"});
  const ScopedEnv path("PATH", bin.path());

  // The expansion yields "bash" only if BASH_VERSION is set, which bash does itself, so the output
  // shows which shell ran.
  const CommandOutput shellName = ExecShellCmd({}, "", "echo ${BASH_VERSION:+bash}", 10s);
  // The absolute path is needed because PATH now holds only `which` and `bash`.
  const CommandOutput timedOut = ExecShellCmd({}, "", "/usr/bin/sleep 10", 300ms);

  EXPECT_TRUE(shellName.ok());
  EXPECT_EQ(shellName.output, "bash");
  ASSERT_FALSE(timedOut.ok());
  EXPECT_EQ(timedOut.error->text(), "Timeout executing command: bash");
}

// In the second case both shells are present, but without `which` neither can be found. `touch` is
// linked in both cases so that a shell started by mistake would leave the file behind.
TEST(ExecShellCmd, starts_nothing_without_sh_and_bash_or_without_which) {
  const struct {
    const char* name;
    std::initializer_list<const char*> programs;
  } cases[] = {
      {"which only", {"which", "touch"}},
      {"no which", {"sh", "bash", "touch"}},
  };
  for (const auto& c : cases) {
    const TempDir bin;
    linkPrograms(bin, c.programs);
    const ScopedEnv path("PATH", bin.path());

    const CommandOutput result = ExecShellCmd({}, bin.path(), "touch started", 10s);

    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error->text(), "/bin/sh nor /bin/bash exist") << c.name;
    EXPECT_EQ(result.output, "") << c.name;
    EXPECT_FALSE(fs::exists(bin / "started")) << c.name;
  }
}

TEST(ShellCommandExists, asks_which_and_answers_false_without_it) {
  EXPECT_TRUE(ShellCommandExists("sh"));
  EXPECT_FALSE(ShellCommandExists("zelk-no-such-program"));

  const TempDir bin;
  // `sh` is on this PATH, so the false answer can only come from the missing `which`.
  linkPrograms(bin, {"sh", "bash"});
  const ScopedEnv path("PATH", bin.path());
  EXPECT_FALSE(ShellCommandExists("sh"));
}

// W_EXITCODE puts the exit code in the high byte and the signal in the low bits, so exit code 3 is
// status 768; WCOREFLAG adds 128, making SIGABRT (6) 134. Signal 40 has no name, so its fallback
// "signal 40" follows the "signal: " prefix.
TEST(WaitStatusText, reads_like_the_exit_status_or_the_signal) {
  const struct {
    int status;
    const char* text;
  } cases[] = {
      {W_EXITCODE(0, 0), "exit status 0"},
      {W_EXITCODE(3, 0), "exit status 3"},
      {W_EXITCODE(255, 0), "exit status 255"},
      {W_EXITCODE(0, SIGKILL), "signal: killed"},
      {W_EXITCODE(0, SIGTERM), "signal: terminated"},
      {W_EXITCODE(0, SIGABRT) | WCOREFLAG, "signal: aborted (core dumped)"},
      {W_EXITCODE(0, SIGSEGV), "signal: segmentation fault"},
      {W_EXITCODE(0, 40), "signal: signal 40"},
  };
  for (const auto& c : cases) EXPECT_EQ(waitStatusText(c.status), c.text) << c.status;
}

}  // namespace
}  // namespace zelkctl::shell
