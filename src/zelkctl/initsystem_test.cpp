/*
 * Runs the init system operations against a TestContext, whose runner records each command and
 * gives scripted replies, and whose directory holds the unit file and the installation tree. A
 * command without a scripted reply succeeds, so the tests script mainly the failures. They then
 * compare the exact commands, messages and files left behind, which makes a changed wording or
 * order of commands show up here.
 */
#include "zelkctl/initsystem.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/test_context.hpp"

namespace zelkctl {
namespace {

using namespace std::chrono_literals;
using testsupport::TestContext;
using Calls = std::vector<std::string>;

TEST(InitSystem, systemd_is_recognised_in_the_output_of_file) {
  // The last row prints "systemd" but fails, which shows that the exit status counts as well as
  // the text.
  const struct {
    bool succeeds;
    const char* output;
    InitSystem expected;
  } cases[] = {
      {true, "/sbin/init: symbolic link to /lib/systemd/systemd", InitSystem::systemd},
      {true, "/sbin/init: ELF 32-bit LSB executable, ARM (busybox)", InitSystem::none},
      {false, "systemd", InitSystem::none},
  };
  for (const auto& c : cases) {
    TestContext t;
    if (c.succeeds) {
      t.runner.succeed("file /sbin/init", c.output);
    } else {
      t.runner.failWith("file /sbin/init", "exit status 1", c.output);
    }
    EXPECT_EQ(getInitSystem(t.ctx), c.expected) << c.output;
    EXPECT_EQ(t.runner.calls().at(0).timeout, 5s);
  }
}

// Both programs written here exist, so the rows differ only in what the unit says. In order they
// cover a plain unit, lower-case names, an ExecStart in the wrong section beside an empty one, an
// added argument, an absent program before a present one, another program before the agent, and
// text that is no unit.
TEST(InitSystem, the_first_existing_execstart_of_the_service_decides_the_install_location) {
  TestContext t;
  t.dir.write("data/apps/zelk/zelk", "agent");
  t.dir.write("other/agent", "not ours");
  const std::string agent = t.dir / "data/apps/zelk/zelk";
  const struct {
    std::string unit;
    std::string expected;
  } cases[] = {
      {"[Service]\nExecStart=" + agent + "\n", t.dir / "data/apps"},
      {"[service]\nexecstart=" + agent + "\n", t.dir / "data/apps"},
      {"[Unit]\nExecStart=" + agent + "\n[Service]\nExecStart=\n", ""},
      {"[Service]\nExecStart=" + agent + " --debug\n", ""},
      {"[Service]\nExecStart=/nonexistent/zelk/zelk\nExecStart=" + agent + "\n", t.dir / "data/apps"},
      {"[Service]\nExecStart=" + t.dir / "other/agent" + "\nExecStart=" + agent + "\n", ""},
      {"not a unit file\n", ""},
  };
  for (const auto& c : cases) {
    t.dir.write("etc/zelk.service", c.unit);
    EXPECT_EQ(detectZelkInstallLocation(t.ctx), c.expected) << c.unit;
  }
  // With the unit file gone the agent's program is still on disk, yet no installation is reported:
  // the unit is the only source.
  std::remove(t.ctx.unitFilePath.c_str());
  EXPECT_EQ(detectZelkInstallLocation(t.ctx), "");
}

TEST(InitSystem, setup_installs_the_template_pointed_at_the_install_dir_and_enables_it) {
  // The comment line in the template pins that the replacement works on plain text: "/opt" is also
  // replaced at the start of "/optional".
  const std::string unit = "[Service]\nExecStart=/opt/zelk/zelk\nWorkingDirectory=/opt/zelk\n# /optional too\n";
  // The three spellings of the directory must give the same unit, while the printed line keeps the
  // spelling as it was set.
  for (const std::string suffix : {"", "/", "//"}) {
    TestContext t;
    t.session.currentBootstrap.InitSystem = "systemd";
    t.session.currentBootstrap.InstallDir = t.dir / "data" + suffix;
    t.dir.write("data/zelk/init/systemd/zelk.service", unit);
    t.dir.write("etc/zelk.service", "old unit");

    ASSERT_TRUE(setupInitSystem(t.ctx));

    const std::string d = t.dir / "data";
    EXPECT_EQ(t.dir.read("etc/zelk.service"),
              "[Service]\nExecStart=" + d + "/zelk/zelk\nWorkingDirectory=" + d + "/zelk\n# " + d + "ional too\n");
    EXPECT_EQ(t.out.str(), "Setting up systemd unit file (" + t.ctx.unitFilePath + ") pointing at install location " +
                               t.session.currentBootstrap.InstallDir + ".\n");
    EXPECT_EQ(t.runner.callTexts(), Calls{"sh: systemctl enable zelk"});
  }
}

// Goes through the steps in the order they run, repairing the cause of one failure to reach the
// next.
TEST(InitSystem, setup_failures_name_the_step_and_leave_the_old_unit_in_place) {
  TestContext t;
  t.session.currentBootstrap.InitSystem = "systemd";
  t.session.currentBootstrap.InstallDir = t.dir / "data";
  t.dir.write("etc/zelk.service", "old unit");

  const Status missing = setupInitSystem(t.ctx);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Issue saving zelk.service systemd init file '" + t.ctx.unitFilePath + "': open " +
                                        (t.dir / "data/zelk/init/systemd/zelk.service") +
                                        ": no such file or directory");
  EXPECT_EQ(t.dir.read("etc/zelk.service"), "old unit");

  // No template exists under this directory either, so getting the control character message shows
  // that the directory is checked before the template is read.
  t.session.currentBootstrap.InstallDir = t.dir / "da\nta";
  const Status injected = setupInitSystem(t.ctx);
  ASSERT_FALSE(injected);
  EXPECT_NE(injected.error().text().find("contains a control character"), std::string::npos);
  EXPECT_EQ(t.dir.read("etc/zelk.service"), "old unit");

  t.session.currentBootstrap.InstallDir = t.dir / "data";
  t.dir.write("data/zelk/init/systemd/zelk.service", "[Service]\n");
  // The old unit is not checked after this failure, because the new one has been written by the
  // time enabling runs. The output ends in a newline and another is put before the cause, hence
  // the blank line in the expected text.
  t.runner.failWith("systemctl enable zelk", "exit status 1", "Failed to enable unit\n");
  const Status notEnabled = setupInitSystem(t.ctx);
  ASSERT_FALSE(notEnabled);
  EXPECT_EQ(notEnabled.error().text(), "Issue enabling zelk.service: Failed to enable unit\n\nexit status 1");

  TestContext none;  // no init system: nothing to do
  EXPECT_TRUE(setupInitSystem(none.ctx));
  EXPECT_EQ(none.out.str(), "");
  EXPECT_TRUE(none.runner.calls().empty());
}

TEST(InitSystem, start_needs_systemd_and_reports_systemctl_failures) {
  TestContext none;
  EXPECT_EQ(startZelk(none.ctx).error().text(), "Unsupported init system");
  EXPECT_TRUE(none.runner.calls().empty());

  TestContext t;
  t.session.currentBootstrap.InitSystem = "systemd";
  EXPECT_TRUE(startZelk(t.ctx));
  // The first start went through unscripted; the reply set here affects the second one. A timeout
  // brings no output, so the expected message has nothing between the colon and the line break.
  t.runner.timeOut("systemctl start zelk");
  EXPECT_EQ(startZelk(t.ctx).error().text(), "Issue starting zelk.service: \nTimeout executing command: sh");
  EXPECT_EQ(t.runner.calls().at(0).timeout, 5s);
}

// Three cases: systemctl succeeds and nothing is killed, systemctl times out and the kill follows
// with its longer limit, and without systemd the kill is the only command.
TEST(InitSystem, stop_falls_back_to_killing_exactly_the_agent_process) {
  TestContext stopped;
  stopped.session.currentBootstrap.InitSystem = "systemd";
  stopZelk(stopped.ctx);
  EXPECT_EQ(stopped.runner.callTexts(), Calls{"sh: systemctl stop zelk"});

  TestContext failing;
  failing.session.currentBootstrap.InitSystem = "systemd";
  failing.runner.timeOut("systemctl stop zelk");
  stopZelk(failing.ctx);
  EXPECT_EQ(failing.runner.callTexts(), (Calls{"sh: systemctl stop zelk", "sh: pkill -9 -x zelk"}));
  EXPECT_EQ(failing.runner.calls().at(1).timeout, 15s);

  TestContext none;
  // The kill fails here, as pkill does when no process matches, and the stop must still stay
  // silent.
  none.runner.failWith("pkill -9 -x zelk", "exit status 1");
  stopZelk(none.ctx);
  EXPECT_EQ(none.runner.callTexts(), Calls{"sh: pkill -9 -x zelk"});
  EXPECT_EQ(none.out.str(), "");
}

TEST(InitSystem, delete_removes_the_tree_and_under_systemd_the_unit) {
  TestContext t;
  t.session.currentBootstrap.InitSystem = "systemd";
  t.session.currentBootstrap.InstallDir = t.dir / "data";
  t.dir.write("data/zelk/conf/conf.json", "{}");
  // Lies beside the agent tree and not in it, so it has to survive the delete.
  t.dir.write("data/identifier.json", "{}");
  t.dir.write("etc/zelk.service", "unit");
  deleteZelk(t.ctx);
  EXPECT_FALSE(t.dir.exists("data/zelk"));
  EXPECT_TRUE(t.dir.exists("data/identifier.json"));
  EXPECT_FALSE(t.dir.exists("etc/zelk.service"));
  EXPECT_EQ(t.runner.callTexts(), Calls{"sh: systemctl disable zelk"});

  // An absent tree is no error, and with no init system set systemctl must not be called.
  TestContext nothing;
  nothing.session.currentBootstrap.InstallDir = nothing.dir / "absent";
  deleteZelk(nothing.ctx);
  EXPECT_TRUE(nothing.runner.calls().empty());
}

// Each row drops the preferred program of the row above, so the answer moves down the order; "uci"
// is reported as "openwrt". The expectations hold for a build whose target is linux, since other
// targets answer "none" without looking for programs.
TEST(InitSystem, network_configurer_is_the_first_program_found) {
  const struct {
    std::vector<std::string> programs;
    const char* expected;
  } cases[] = {
      {{"netplan", "nmcli", "uci"}, "netplan"},
      {{"nmcli", "uci"}, "nmcli"},
      {{"uci"}, "openwrt"},
      {{}, "none"},
  };
  for (const auto& c : cases) {
    TestContext t;
    for (const auto& p : c.programs) t.runner.addProgram(p);
    EXPECT_EQ(autoDetectNetworkConfigurer(t.ctx), c.expected);
  }
}

}  // namespace
}  // namespace zelkctl
