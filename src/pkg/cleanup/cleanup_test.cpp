/*
 * Runs a separate driver program in one of its modes, sends it signals or a line of input, and
 * checks how it ended and what it wrote. A test builds the command line, starts the child and,
 * except for the trace run, waits for "ready" before acting on it. After wait() it compares the
 * status, standard output and standard error. Handlers show up on standard error, the exit hook
 * and the takeover on standard output, so the two streams together tell which part of the signal
 * path ran and in what order.
 */
#include "pkg/cleanup/cleanup.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "tests/support/child_process.hpp"

// The signal path ends the process, so it is tested on a separate program that starts the shared runtime
// exactly as the tool does: tests/runtime_driver/runtime_driver.cpp.

namespace zelkctl::cleanup {
namespace {

using testsupport::ChildProcess;

// The driver's command line for `mode`, under the emulator that runs the tests in a cross build.
std::vector<std::string> driverCommand(const std::string& mode) {
  std::vector<std::string> argv;
  // Splits the emulator setting at white space into separate arguments. When it holds no word the
  // loop adds nothing and the driver itself becomes argv[0].
  std::istringstream emulator(ZELKCTL_TEST_EMULATOR);
  for (std::string word; emulator >> word;) argv.push_back(word);
  argv.emplace_back(ZELKCTL_RUNTIME_DRIVER);
  argv.emplace_back(mode);
  return argv;
}

// The driver's command line for `mode`, started as nohup starts a program: with the signals `ignored`
// ("HUP", or several as in "HUP,INT") ignored.
std::vector<std::string> ignoringDriverCommand(const std::string& ignored, const std::string& mode) {
  // A signal set to ignored stays ignored across exec, so env can set it up and then turn into the
  // driver. env has to come before the emulator words, since it starts whatever follows its
  // options.
  std::vector<std::string> argv{"/usr/bin/env", "--ignore-signal=" + ignored};
  for (std::string& word : driverCommand(mode)) argv.push_back(std::move(word));
  return argv;
}

// In the order the driver registers the handlers; the checks below compare by index, so the order
// here matters as much as the text.
const char* const kHandlerLines[] = {
    "Shutting down report monitor timer...",
    "Disconnecting any cached MQTT clients...",
    "Disconnecting Kelvrane MQTT client...",
};

// A final newline adds no empty entry, but an empty line inside the text does: "a\n\nb\n" gives
// "a", "" and "b". A last line without a newline is kept, and empty text gives no lines at all.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// The exit code is only meaningful after a normal exit, hence the WIFEXITED test first; a process
// ended by a signal matches no code.
bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

TEST(SharedRuntimeStartup, runs_the_steps_in_order_and_the_first_registration_starts_the_signal_task) {
  // This mode comes to its end without input, so there is no "ready" to wait for.
  ChildProcess driver(driverCommand("trace"));
  const int status = driver.wait();

  EXPECT_TRUE(exitedWith(status, 0)) << status << "\n" << driver.err();
  // "signal task" has to appear once, straight after the first handler ("store shutdown"), and not
  // again after the three later ones. A step that registers a handler is listed before that
  // handler.
  EXPECT_EQ(lines(driver.out()), (std::vector<std::string>{
                                     "datamodel/pkg/primitivehelper/deepcopy",
                                     "datamodel/pkg/primitivehelper",
                                     "pkg/datetimehelper",
                                     "datamodel/pkg/dateparser",
                                     "datamodel/generated/proto",
                                     "datamodel/pkg/models",
                                     "pkg/events",
                                     "pkg/log",
                                     "pkg/store",
                                     "handler store shutdown",
                                     "signal task",
                                     "pkg/models",
                                     "handler models shutdown",
                                     "pkg/mqtt",
                                     "handler disconnectAllClients",
                                     "handler klShutdown",
                                     "receiver mqtt-receiver",
                                 }));
  EXPECT_EQ(driver.err(), "");  // a normal end runs no handler
}

TEST(CleanupRegistry, an_interrupt_or_termination_runs_the_handlers_in_order_and_ends_with_status_1) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(::strsignal(signal));
    ChildProcess driver(driverCommand("wait"));
    // Without this wait the signal could reach the driver before it has blocked the three signals,
    // and the default action would end it.
    ASSERT_TRUE(driver.waitForStdout("ready\n")) << driver.err();

    driver.signal(signal);
    const int status = driver.wait();

    EXPECT_TRUE(exitedWith(status, 1)) << status;
    // The default logger of the facade: one key=value line per record on standard error.
    const std::vector<std::string> logged = lines(driver.err());
    // A fatal check, because the loop below indexes kHandlerLines with i and must not go past its
    // three entries.
    ASSERT_EQ(logged.size(), 3u) << driver.err();
    for (std::size_t i = 0; i < logged.size(); ++i) {
      // The handler text is quoted because its dots would otherwise match any character. The time
      // stamp varies from run to run, so only its shape is checked.
      const std::string pattern =
          R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z level=info msg=")" + RE2::QuoteMeta(kHandlerLines[i]) + "\"";
      EXPECT_TRUE(RE2::FullMatch(logged[i], pattern)) << logged[i];
    }
    // The exit hook ran, and output still buffered was written before the process ended.
    EXPECT_EQ(driver.out(), "ready\nunflushedexit hook\n");
  }
}

TEST(CleanupRegistry, signals_during_the_handlers_neither_repeat_nor_shorten_them) {
  ChildProcess driver(driverCommand("gated"));
  ASSERT_TRUE(driver.waitForStdout("ready\n")) << driver.err();

  // The signal task takes this one and starts the handlers. The next two signals must arrive while
  // it is still inside them, which the driver's gate makes certain without any sleeping.
  driver.signal(SIGINT);
  // The first handler line is written; the driver's logger now holds the handlers until it reads a line.
  ASSERT_TRUE(driver.waitForStderr("info Shutting down report monitor timer...\n")) << driver.err();
  driver.signal(SIGINT);
  driver.signal(SIGTERM);
  // Opens the gate; until the driver reads this line the remaining handlers cannot finish.
  driver.writeLine("go on");
  const int status = driver.wait();

  EXPECT_TRUE(exitedWith(status, 1)) << status;
  // Compared as a whole, so a handler that ran twice or was cut short by the second or third
  // signal would show. The status above rules out an end by a signal's default action.
  EXPECT_EQ(driver.err(),
            "info Shutting down report monitor timer...\n"
            "info Disconnecting any cached MQTT clients...\n"
            "info Disconnecting Kelvrane MQTT client...\n");
  EXPECT_EQ(driver.out(), "ready\nunflushedexit hook\n");
}

TEST(CleanupRegistry, a_hangup_without_a_takeover_ends_the_process_by_the_signal_and_runs_no_handler) {
  ChildProcess driver(driverCommand("wait"));
  ASSERT_TRUE(driver.waitForStdout("ready\n")) << driver.err();

  driver.signal(SIGHUP);
  const int status = driver.wait();

  // Death by the signal itself, not an exit with a code: the default action applied because no
  // takeover was set.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << status;
  EXPECT_EQ(driver.err(), "");
  // The text "unflushed", which the same mode prints after SIGINT, is missing here: the default
  // action ends the process without writing out buffered output.
  EXPECT_EQ(driver.out(), "ready\n");
}

// Searches for each text inside its line, so it works whatever the driver's logger puts around it.
// The size check returns from this helper only; the caller goes on with its own checks.
void expectHandlerLines(const std::string& err) {
  const std::vector<std::string> logged = lines(err);
  ASSERT_EQ(logged.size(), 3u) << err;
  for (std::size_t i = 0; i < logged.size(); ++i) {
    EXPECT_NE(logged[i].find(kHandlerLines[i]), std::string::npos) << logged[i];
  }
}

TEST(CleanupRegistry, under_a_takeover_each_signal_runs_the_handlers_then_lets_the_main_flow_end_the_process) {
  // SIGHUP belongs in this list, unlike in the test without a takeover, because a takeover makes
  // it count like the other two.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal));
    ChildProcess driver(driverCommand("takeover"));
    ASSERT_TRUE(driver.waitForStdout("ready\n")) << driver.err();

    driver.signal(signal);
    // Once this line is out, the main flow has put things back, so the next signal falls between
    // that and the end of the process.
    ASSERT_TRUE(driver.waitForStdout("rolled back\n")) << driver.out();
    driver.signal(signal);  // a further signal changes nothing
    const int status = driver.wait();

    EXPECT_TRUE(exitedWith(status, 1)) << status;
    expectHandlerLines(driver.err());
    // The exit hook comes before the rollback text, which shows that the signal task finished its
    // own part before the takeover handed over to the main flow.
    EXPECT_EQ(driver.out(), "ready\nexit hook\nrolled back\n");
  }
}

TEST(CleanupRegistry, a_takeover_that_returns_ends_the_process_with_status_1) {
  // In this mode the takeover writes its line and returns, so it is the signal task that has to
  // end the process.
  ChildProcess driver(driverCommand("stuck"));
  ASSERT_TRUE(driver.waitForStdout("ready\n")) << driver.err();

  driver.signal(SIGHUP);
  const int status = driver.wait();

  EXPECT_TRUE(exitedWith(status, 1)) << status;
  expectHandlerLines(driver.err());
  EXPECT_EQ(driver.out(), "ready\nexit hook\ntook over\n");
}

TEST(CleanupRegistry, a_signal_ignored_from_the_start_stays_ignored_and_the_others_still_end_the_run) {
  // The ways a run may end: by itself with status 0, through the handlers with status 1, through
  // the takeover with status 1, or killed by SIGHUP.
  enum class End { finished, handlers, rolledBack, hangup };
  const struct {
    const char* ignored;
    const char* mode;
    std::vector<int> sent;  // in this order
    End end;
  } cases[] = {
      // Under nohup, an upgrade under way (a takeover set) goes on to its end through a hang-up.
      {"HUP", "finish", {SIGHUP}, End::finished},
      {"INT", "finish", {SIGINT}, End::finished},
      {"TERM", "finish", {SIGTERM}, End::finished},
      {"HUP,INT,TERM", "finish", {SIGHUP, SIGINT, SIGTERM}, End::finished},
      // The signals that were not ignored keep their meaning, also after an ignored one arrived.
      {"HUP", "wait", {SIGHUP, SIGTERM}, End::handlers},
      {"INT", "wait", {SIGINT, SIGHUP}, End::hangup},
      {"TERM", "takeover", {SIGTERM, SIGINT}, End::rolledBack},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ignored) + " ignored, " + c.mode);
    ChildProcess driver(ignoringDriverCommand(c.ignored, c.mode));
    ASSERT_TRUE(driver.waitForStdout("ready\n")) << driver.err();

    // Where a case mixes both kinds, the ignored signal goes first. If it were acted on, the run
    // would end by the wrong route and the later signal would not decide the outcome.
    for (const int signal : c.sent) driver.signal(signal);
    // Only these runs need a line to end. In the other cases no line is sent, so it must be the
    // signal that ends the run.
    if (c.end == End::finished) driver.writeLine("finish");
    const int status = driver.wait();

    switch (c.end) {
      case End::finished:
        EXPECT_TRUE(exitedWith(status, 0)) << status;
        // Empty error output shows that no ignored signal started the handlers, even with all
        // three sent.
        EXPECT_EQ(driver.err(), "");
        EXPECT_EQ(driver.out(), "ready\nfinished\n");
        break;
      case End::handlers:
        EXPECT_TRUE(exitedWith(status, 1)) << status;
        expectHandlerLines(driver.err());
        EXPECT_EQ(driver.out(), "ready\nunflushedexit hook\n");
        break;
      case End::rolledBack:
        EXPECT_TRUE(exitedWith(status, 1)) << status;
        expectHandlerLines(driver.err());
        EXPECT_EQ(driver.out(), "ready\nexit hook\nrolled back\n");
        break;
      case End::hangup:
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << status;
        // SIGINT was ignored and SIGHUP had no takeover, so neither of them may have run a
        // handler.
        EXPECT_EQ(driver.err(), "");
        EXPECT_EQ(driver.out(), "ready\n");
        break;
    }
  }
}

TEST(CleanupRegistry, a_normal_end_runs_no_handler) {
  ChildProcess driver(driverCommand("end"));
  ASSERT_TRUE(driver.waitForStdout("ready\n")) << driver.err();

  // Lets the driver leave by its normal path with no signal involved. Since handlers log to
  // standard error, an empty stream there means none ran.
  driver.writeLine("end");
  const int status = driver.wait();

  EXPECT_TRUE(exitedWith(status, 0)) << status;
  EXPECT_EQ(driver.err(), "");
  EXPECT_EQ(driver.out(), "ready\n");
}

}  // namespace
}  // namespace zelkctl::cleanup
