/*
 * Runs the uninstall, start and stop commands from one table against a fake that records the
 * operations called. Each row fixes the exit status, the order of the calls and the exact text
 * printed, so a change to any of them shows up under the row's name.
 */
#include "zelkctl/service_commands.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/fake_operations.hpp"
#include "zelkctl/initsystem.hpp"

namespace zelkctl {
namespace {

using Calls = std::vector<std::string>;
using testsupport::FakeOperations;

TEST(ServiceCommands, each_command_does_its_steps_and_says_how_it_went) {
  const struct {
    const char* name;
    int (*command)(std::ostream&, Operations&);
    const char* failingStart;
    int status;
    Calls calls;
    std::string output;
  } cases[] = {
      {"uninstall", uninstallCommand, nullptr, 0, {"stopZelk", "deleteZelk"}, "Success.\n"},
      {"stop", stopCommand, nullptr, 0, {"stopZelk"}, "Success.\n"},
      {"start", startCommand, nullptr, 0, {"startZelk"}, "Success.\n"},
      // A start that systemd refused is a failed step: its report stands apart.
      {"start, refused",
       startCommand,
       "Issue starting zelk.service: \nexit status 1",
       1,
       {"startZelk"},
       "Issue starting Zelk: Issue starting zelk.service: \nexit status 1\n\n"},
      // Without systemd the start is not tried: one line.
      {"start, no systemd",
       startCommand,
       "Unsupported init system",
       1,
       {"startZelk"},
       "Issue starting Zelk: Unsupported init system\n"},
  };
  // Ties the literal in the last row to the text the real error carries, so the row cannot drift
  // from it unnoticed.
  ASSERT_EQ(unsupportedInitSystem().text(), "Unsupported init system");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each row keeps the recorded calls of one command out of the next comparison.
    FakeOperations ops;
    std::ostringstream out;
    if (c.failingStart != nullptr) ops.failWith("startZelk", c.failingStart);
    EXPECT_EQ(c.command(out, ops), c.status);
    EXPECT_EQ(ops.calls, c.calls);
    EXPECT_EQ(out.str(), c.output);
  }
}

}  // namespace
}  // namespace zelkctl
