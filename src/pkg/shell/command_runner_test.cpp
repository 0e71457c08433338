/*
 * Checks the system runner against real programs on the host, and the fake runner against a
 * scripted table of answers. The second test sets up the table, makes the calls, then compares
 * both the answers and the recorded calls, so the order of the calls matters.
 */
#include "pkg/shell/command_runner.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/fake_command_runner.hpp"

namespace zelkctl::shell {
namespace {

using namespace std::chrono_literals;

TEST(SystemCommandRunner, runs_real_programs) {
  SystemCommandRunner runner;

  // Both streams share one pipe and the final newline is trimmed, hence "out\nerr" below.
  const CommandOutput shellLine = runner.execShell("echo out; echo err >&2", 10s);
  const CommandOutput direct = runner.run("id", {"-u"}, std::nullopt, Capture::stdoutOnly);
  // Standard error goes to the null device here, so the output stays empty and only the exit
  // status tells of the failure.
  const CommandOutput failed = runner.run("sh", {"-c", "echo err >&2; exit 2"}, 10s, Capture::stdoutOnly);

  EXPECT_TRUE(runner.commandExists("sh"));
  EXPECT_FALSE(runner.commandExists("zelk-no-such-program"));
  EXPECT_EQ(shellLine.output, "out\nerr");
  EXPECT_TRUE(direct.ok());
  EXPECT_EQ(direct.output, std::to_string(::geteuid()));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error->text(), "exit status 2");
  EXPECT_EQ(failed.output, "");
}

TEST(FakeCommandRunner, records_calls_in_order_and_answers_from_its_table) {
  testsupport::FakeCommandRunner runner;
  runner.addProgram("systemctl");
  runner.succeed("systemctl is-active zelk", "active\n");  // both as a shell line and as a program
  // The newline survives in the expected output: failed commands return their text untrimmed, as
  // execCmd does.
  runner.failWith("id -u", "exit status 1", "id: oops\n");
  runner.timeOut("systemctl stop zelk");
  // Three answers queue up for one command line and are used in turn, so the four calls below give
  // a time-out, exit status 1, "35" and "35".
  runner.timeOut("rdb get wwan.0.imei");
  runner.failWith("rdb get wwan.0.imei", "exit status 1");
  runner.succeed("rdb get wwan.0.imei", "35");
  // Answers whatever the table does not list, here the uname line.
  runner.setDefaultAnswer({"", Error("exit status 127")});

  const bool systemctl = runner.commandExists("systemctl");
  const bool netplan = runner.commandExists("netplan");
  const CommandOutput active = runner.execShell("systemctl is-active zelk", 5s);
  const CommandOutput id = runner.run("id", {"-u"}, std::nullopt, Capture::stdoutOnly);
  const CommandOutput raw =
      runner.run("systemctl", {"is-active", "zelk"}, std::nullopt, Capture::stdoutOnly, Trim::none);
  const CommandOutput stop = runner.execShell("systemctl stop zelk", 15s);
  std::vector<CommandOutput> imei;
  for (int i = 0; i < 4; ++i)
    imei.push_back(runner.run("rdb", {"get", "wwan.0.imei"}, std::nullopt, Capture::combined));
  const CommandOutput unknown = runner.execShell("uname -a | grep ntc", 3s);

  EXPECT_TRUE(systemctl);
  EXPECT_FALSE(netplan);
  EXPECT_EQ(active.output, "active");
  EXPECT_EQ(raw.output, "active\n");
  EXPECT_TRUE(active.ok());
  EXPECT_EQ(id.output, "id: oops\n");
  EXPECT_EQ(id.error->text(), "exit status 1");
  // A shell line names sh, the program actually started, whereas a direct run names its own
  // program.
  EXPECT_EQ(stop.error, Error("Timeout executing command: sh", Error::Kind::timeout));
  EXPECT_EQ(imei[0].error, Error("Timeout executing command: rdb", Error::Kind::timeout));
  EXPECT_EQ(imei[1].error->text(), "exit status 1");
  EXPECT_EQ(imei[2].output, "35");
  EXPECT_EQ(imei[3].output, "35");  // the last answer repeats
  EXPECT_EQ(unknown.error->text(), "exit status 127");
  EXPECT_EQ(runner.callTexts(), (std::vector<std::string>{
                                    "exists: systemctl", "exists: netplan", "sh: systemctl is-active zelk",
                                    "run: id -u", "run: systemctl is-active zelk", "sh: systemctl stop zelk",
                                    "run: rdb get wwan.0.imei", "run: rdb get wwan.0.imei", "run: rdb get wwan.0.imei",
                                    "run: rdb get wwan.0.imei", "sh: uname -a | grep ntc"}));
  // The two commandExists calls count as well: they take indexes 0 and 1, which puts `id -u` at 3
  // and the stop command at 5.
  EXPECT_EQ(runner.calls()[5].timeout, 15s);
  EXPECT_EQ(runner.calls()[3].capture, Capture::stdoutOnly);
  EXPECT_EQ(runner.calls()[3].timeout, std::nullopt);
}

}  // namespace
}  // namespace zelkctl::shell
