/*
 * Drives `detectAndApplySettings` with command lines built in memory and checks the session, the
 * printed text and the returned status. Each `TestContext` supplies a temporary directory, a
 * scripted command runner and a catalogue whose lists the test fills in. Detection runs first and
 * sets defaults, then the given options overwrite them in a fixed order, so several expectations
 * depend on which step came earlier. `std::nullopt` means the run may go on, and 1 means a value
 * was rejected after its message.
 */
#include "zelkctl/settings.hpp"

#include <gtest/gtest.h>

#include "tests/support/test_context.hpp"
#include "zelkctl/commands.hpp"

namespace zelkctl {
namespace {

using testsupport::TestContext;

// The change-password options stay empty here, so their row in the option table is skipped.
cli::CommandLine installLine(cli::InstallOptions options) {
  cli::CommandLine line;
  line.command = cli::findCommand("install");
  line.install = std::move(options);
  return line;
}

TEST(StartupDetection, an_agent_unit_names_the_install_dir_and_systemd) {
  TestContext t;
  t.dir.write("data/zelk/zelk", "agent");
  // The install directory is derived from the program path in the unit: `data/zelk/zelk` gives
  // `data`, two levels up. The same directory is then used to look for the program, which is why
  // the agent file is written too.
  t.dir.write("etc/zelk.service", "[Service]\nExecStart=" + (t.dir / "data/zelk/zelk") + "\n");
  t.runner.addProgram("nmcli");

  EXPECT_EQ(detectAndApplySettings(t.ctx, installLine({})), std::nullopt);

  EXPECT_EQ(t.session.detectedInstallDir, t.dir / "data");
  EXPECT_EQ(t.session.currentBootstrap.InstallDir, t.dir / "data");
  // Finding an install location sets the init system to systemd, whatever the probe before it
  // answered.
  EXPECT_EQ(t.session.currentBootstrap.InitSystem, "systemd");
  EXPECT_EQ(t.session.currentBootstrap.NetworkConfigurer, "nmcli");
  EXPECT_TRUE(t.session.zelkInstalled);
  // No option was given, so the settings are still to be asked for.
  EXPECT_EQ(t.session.settingsMode, SettingsMode::prompt);
}

TEST(StartupDetection, nothing_installed_leaves_the_defaults) {
  TestContext t;
  // The init system probe fails, which leaves the name empty and does not end the run.
  t.runner.failWith("file /sbin/init", "exit status 127");
  EXPECT_EQ(detectAndApplySettings(t.ctx, installLine({})), std::nullopt);
  EXPECT_EQ(t.session.currentBootstrap.InstallDir, "/opt");
  EXPECT_EQ(t.session.currentBootstrap.InitSystem, "");
  EXPECT_EQ(t.session.currentBootstrap.NetworkConfigurer, "none");
  EXPECT_EQ(t.session.detectedInstallDir, "");
  // The catalogue is asked only by the check of an option that was given.
  EXPECT_TRUE(t.catalogue.asked.empty());
}

// The listing opens with "[ ", adds each entry in quotes with a space after it, and closes with
// "]". An empty list therefore prints "[ ]", and the entries x and rpi print "[ 'x' 'rpi' ]". The
// comparison is exact, so "X" does not match "x".
TEST(OptionSettings, rejected_values_print_one_line_and_end_with_one) {
  const struct {
    cli::InstallOptions options;
    std::vector<std::string> platforms, configurers, versions;
    const char* output;
  } cases[] = {
      {{.installDir = "opt"}, {}, {}, {}, "Invalid install directory 'opt': Must enter an absolute path\n"},
      // The first rejected option in order ends the run; the later ones are not looked at.
      {{.platform = "x", .installDir = "opt", .installVersion = "0"},
       {},
       {},
       {},
       "Invalid install directory 'opt': Must enter an absolute path\n"},
      {{.platform = "x", .installVersion = "0"}, {}, {}, {}, "Invalid platform 'x'. Available platforms: [ ]\n"},
      {{.platform = "x"}, {}, {}, {}, "Invalid platform 'x'. Available platforms: [ ]\n"},
      {{.platform = "X"}, {"x", "rpi"}, {}, {}, "Invalid platform 'X'. Available platforms: [ 'x' 'rpi' ]\n"},
      {{.networkConfigurer = "ifupdown"},
       {},
       {"netplan"},
       {},
       "Invalid network configurer 'ifupdown'. Available network configurers: [ 'netplan' ]\n"},
      {{.installVersion = "latest"},
       {},
       {},
       {"4.1.38", "4.1.37"},
       "Invalid zelk install version 'latest'. Available versions: [ '4.1.38' '4.1.37' ]\n"},
  };
  for (const auto& c : cases) {
    TestContext t;
    t.catalogue.platforms = c.platforms;
    t.catalogue.configurers = c.configurers;
    t.catalogue.versions = c.versions;
    EXPECT_EQ(detectAndApplySettings(t.ctx, installLine(c.options)), 1);
    EXPECT_EQ(t.out.str(), c.output);
  }
}

TEST(OptionSettings, accepted_values_set_the_record_and_the_arg_mode) {
  TestContext t;
  t.catalogue.platforms = {"generic", "rpi"};
  t.catalogue.versions = {"4.1.38"};
  EXPECT_EQ(detectAndApplySettings(t.ctx, installLine({.platform = "rpi",
                                                       .networkConfigurer = "auto",
                                                       .installDir = t.dir / "data",
                                                       .installVersion = "4.1.38"})),
            std::nullopt);
  EXPECT_EQ(t.session.currentBootstrap.Platform, "rpi");
  EXPECT_EQ(t.session.currentBootstrap.NetworkConfigurer, "auto");
  // The given directory replaces the detected default before the later options are checked.
  EXPECT_EQ(t.session.currentBootstrap.InstallDir, t.dir / "data");
  EXPECT_EQ(t.session.currentBootstrap.Version, "4.1.38");
  EXPECT_EQ(t.session.settingsMode, SettingsMode::arg);
  EXPECT_FALSE(t.session.zelkInstalled);  // decided from /opt before -d applied
  // Platforms come before versions because the table of options has that order.
  EXPECT_EQ(t.catalogue.asked, (std::vector<std::string>{"platforms", "versions"}));  // "auto" needs no catalogue
  EXPECT_EQ(t.out.str(), "");
}

// The function returns before the option loop, so neither the unlisted platform nor the relative
// directory is checked or stored. The bootstrap file itself is not opened at this stage, and its
// path need not exist.
TEST(OptionSettings, a_bootstrap_file_ignores_every_other_setting) {
  TestContext t;
  EXPECT_EQ(detectAndApplySettings(t.ctx, installLine({.bootstrap = "/b.json", .platform = "x", .installDir = "rel"})),
            std::nullopt);
  EXPECT_EQ(t.session.settingsMode, SettingsMode::bootstrap);
  EXPECT_EQ(t.session.currentBootstrap.Platform, "generic");
  EXPECT_EQ(t.session.currentBootstrap.InstallDir, "/opt");
}

TEST(OptionSettings, company_id_writes_the_identifier_file_and_wins_over_a_given_file) {
  TestContext t;
  // The scripted output stands for the hardware address of eth0. The session is expected to hold
  // it in lower case.
  t.runner.succeed("sh -c ifconfig eth0 | grep -o -E '([[:xdigit:]]{1,2}:){5}[[:xdigit:]]{1,2}'", "AA:BB:CC:00:11:22");
  // Neither level of this directory exists yet. Writing the identifier file creates it and prints
  // the line checked below.
  const std::string dir = t.dir / "new/install";
  EXPECT_EQ(detectAndApplySettings(
                t.ctx, installLine({.installDir = dir, .identifierFilepath = "/ignored.json", .companyId = "ACME"})),
            std::nullopt);
  EXPECT_EQ(t.session.currentIdentifier, (bootstrap::Identifier{"ACME", "aa:bb:cc:00:11:22"}));
  EXPECT_EQ(t.session.currentBootstrap.CompanyID, "ACME");
  // The path is built from the install directory, so that option must be applied before the
  // company ID. With the order reversed, the file would land under the detected directory.
  EXPECT_EQ(t.session.currentBootstrap.IdentifierFilepath, dir + "/identifier.json");
  EXPECT_EQ(t.dir.read("new/install/identifier.json"),
            "{\n  \"company_id\": \"ACME\",\n  \"unique_id\": \"aa:bb:cc:00:11:22\"\n}");
  EXPECT_EQ(t.out.str(), "Creating install dir: " + dir + "\n");
  EXPECT_EQ(t.session.settingsMode, SettingsMode::arg);

  TestContext given;  // -u replaces the detected unique ID
  EXPECT_EQ(detectAndApplySettings(
                given.ctx, installLine({.installDir = given.dir.path(), .companyId = "A&B", .uniqueId = "<dev-1>"})),
            std::nullopt);
  EXPECT_EQ(given.dir.read("identifier.json"),
            "{\n  \"company_id\": \"A\\u0026B\",\n  \"unique_id\": \"\\u003cdev-1\\u003e\"\n}");
  // The directory already exists here, so no creation line is printed.
  EXPECT_EQ(given.out.str(), "");

  TestContext alone;  // -u without -c changes nothing
  // The unique ID has no row of its own in the option table. It is read only while a company ID is
  // being saved, so alone it leaves the mode at prompt.
  EXPECT_EQ(detectAndApplySettings(alone.ctx, installLine({.uniqueId = "U"})), std::nullopt);
  EXPECT_EQ(alone.session.settingsMode, SettingsMode::prompt);
  EXPECT_EQ(alone.session.currentIdentifier, bootstrap::Identifier{});
}

TEST(OptionSettings, an_identifier_file_is_read_or_reported) {
  TestContext t;
  t.dir.write("id.json", R"({"company_id": "ACME"})");
  EXPECT_EQ(detectAndApplySettings(t.ctx, installLine({.identifierFilepath = t.dir / "id.json"})), std::nullopt);
  // A file without a unique ID is accepted, and that field stays empty.
  EXPECT_EQ(t.session.currentIdentifier, (bootstrap::Identifier{"ACME", ""}));
  EXPECT_EQ(t.session.currentBootstrap.IdentifierFilepath, t.dir / "id.json");
  EXPECT_EQ(t.session.settingsMode, SettingsMode::arg);

  TestContext missing;
  // A file that cannot be opened ends the run like any other rejected value, with the reason on
  // one line.
  EXPECT_EQ(detectAndApplySettings(missing.ctx, installLine({.identifierFilepath = missing.dir / "none.json"})), 1);
  EXPECT_EQ(missing.out.str(),
            "Issue reading identifier file: open " + (missing.dir / "none.json") + ": no such file or directory\n");
}

TEST(OptionSettings, change_password_dir_must_hold_an_agent_configuration) {
  TestContext t;
  cli::CommandLine line;
  line.command = cli::findCommand("change-password");
  line.changePassword.installDir = t.dir / "x";
  // The path is absolute and passes the first check. It is refused because no configuration file
  // exists below it.
  EXPECT_EQ(detectAndApplySettings(t.ctx, line), 1);
  EXPECT_EQ(t.out.str(),
            "Invalid install directory '" + (t.dir / "x") + "': Zelk is not installed in that directory\n");

  TestContext ok;
  // The configuration file alone is enough for this check; no agent program is present.
  ok.dir.write("x/zelk/conf/conf.json", "{}");
  line.changePassword.installDir = ok.dir / "x";
  EXPECT_EQ(detectAndApplySettings(ok.ctx, line), std::nullopt);
  EXPECT_EQ(ok.session.settingsMode, SettingsMode::arg);
  EXPECT_EQ(ok.session.currentBootstrap.InstallDir, ok.dir / "x");
}

}  // namespace
}  // namespace zelkctl
