/*
 * Checks how a killed upgrade or password change is put back, dropped or reported, from two sides.
 * The Recovery fixture takes real files in temporary directories through a backup, a state file
 * and recoverInterruptedUpgrade, then looks at the printed text and at what is left on disk. The
 * step table instead calls recoverUpgrade with FakeOperations and compares the recorded calls,
 * which pins their order and where a failure stops them. Both sides point TMPDIR at a directory of
 * their own first, because the backups and the state file are looked up there.
 */
#include "zelkctl/recovery.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "tests/support/fake_operations.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_context.hpp"
#include "zelkctl/backup.hpp"
#include "zelkctl/upgrade_state.hpp"

namespace zelkctl {
namespace {

using Calls = std::vector<std::string>;
using testsupport::FakeOperations;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::TestContext;

// Expected both by the real-file test and by the step table, as the end of the output when
// everything was restored except the enabling.
const std::string kNotEnabled =
    "The previous zelk service is back but not enabled: it will not start at boot until 'systemctl enable zelk' "
    "succeeds.\n";

// The recovery of a killed run works on real files: a tree and unit file archived by backupZelk, a state
// file as the killed run left it.
class Recovery : public ::testing::Test {
 protected:
  Recovery() : tmpEnv_("TMPDIR", tmp_.path()) {
    t_.session.currentBootstrap.InstallDir = "/opt";  // the default the command line starts from
    // Differs from the session's "/opt", so files that reappear under data show that the directory
    // came from the record and not from this run's settings.
    installDir_ = t_.dir / "data";
  }

  // The state a run killed at `step` leaves, with the files it had written by then.
  void killedInstallAt(UpgradeStep step) {
    t_.dir.write("data/zelk/zelk", "agent v1");
    t_.dir.write("data/zelk/conf/conf.json", "{\"v\":1}");
    t_.dir.write("etc/zelk.service", "unit v1");
    Session& s = t_.session;
    // backupZelk works from the session, so the session has to name the killed run's tree until
    // the backup is taken.
    s.currentBootstrap.InstallDir = installDir_;
    s.currentBootstrap.InitSystem = "systemd";
    t_.runner.succeed("systemctl is-enabled zelk", "enabled\n");
    // gtest allows ASSERT macros only in functions that return void, which is why this helper
    // returns nothing.
    ASSERT_TRUE(backupZelk(t_.ctx));
    // Only this step gets files of its own: a half-delivered bundle and an overwritten
    // configuration, which the recovery has to remove and replace. The other steps differ just in
    // the record.
    if (step == UpgradeStep::installing) {
      t_.dir.write("data/assets.tar.gz", "partial bundle");
      t_.dir.write("data/zelk/conf/conf.json", "new");
    }
    // Back to what a fresh command starts with. This must follow the backup, and from here on only
    // the state file knows the real directory and init system.
    s.currentBootstrap.InstallDir = "/opt";
    s.currentBootstrap.InitSystem = "";
    // The values go by position: command, pid, directory, init system, whether the unit was
    // enabled, step.
    ASSERT_TRUE(writeUpgradeState({UpgradeCommand::install, 4242, installDir_, "systemd", true, step}));
  }

  std::optional<int> recover() { return recoverInterruptedUpgrade(t_.ctx); }

  TestContext t_;
  TempDir tmp_;
  // Must stay declared after tmp_: members are constructed in declaration order, and this one
  // takes the path of tmp_.
  ScopedEnv tmpEnv_;
  std::string installDir_;
};

TEST_F(Recovery, a_run_killed_after_its_backup_is_put_back_before_the_command_goes_on) {
  for (const UpgradeStep step : {UpgradeStep::backupTaken, UpgradeStep::treeRemoved, UpgradeStep::installing}) {
    SCOPED_TRACE(upgradeStepText(step));
    // The output stream lives as long as the fixture, and the text is compared as a whole, so each
    // round has to start empty.
    t_.out.str("");
    killedInstallAt(step);

    // The recovery builds a separate Session from the record and works through ctx.withSession, so
    // the fixture's own session must come out unchanged.
    EXPECT_EQ(recover(), std::nullopt);

    EXPECT_EQ(t_.out.str(), "Found an interrupted zelk upgrade; putting the previous installation back from '" +
                                tmp_.path() + "/zelk_backup.tar'.\n");
    EXPECT_EQ(t_.dir.read("data/zelk/zelk"), "agent v1");
    EXPECT_EQ(t_.dir.read("data/zelk/conf/conf.json"), "{\"v\":1}");
    EXPECT_EQ(t_.dir.read("etc/zelk.service"), "unit v1");
    EXPECT_FALSE(t_.dir.exists("data/assets.tar.gz"));
    EXPECT_FALSE(tmp_.exists("zelk_backup.tar"));
    EXPECT_FALSE(tmp_.exists("zelk.service.backup"));
    EXPECT_FALSE(tmp_.exists("zelk.upgrade.state"));
    // Being the last command, it also shows that the agent is not started afterwards:
    // recoverInstallation passes RestoredAgent::leave.
    EXPECT_EQ(t_.runner.callTexts().back(), "sh: systemctl enable zelk");  // it was enabled
    // The start-up detection comes next and sees the run's settings as they were.
    EXPECT_EQ(t_.session.currentBootstrap.InstallDir, "/opt");
    EXPECT_EQ(t_.session.currentBootstrap.InitSystem, "");
  }
}

TEST_F(Recovery, a_run_that_changed_nothing_or_a_finished_run_leaves_nothing_to_put_back) {
  // No state file, though a finished password change left its backup and an old tree backup lies around.
  tmp_.write("zelk.config.backup", "{}");
  tmp_.write("zelk_backup.tar", "old");
  // Without a record the recovery returns before it looks at a backup, so a backup alone never
  // causes a restore.
  EXPECT_EQ(recover(), std::nullopt);
  EXPECT_EQ(t_.out.str(), "");
  EXPECT_TRUE(tmp_.exists("zelk.config.backup"));
  EXPECT_TRUE(tmp_.exists("zelk_backup.tar"));

  // changedSomething answers false for the stopped step whichever command ran, so only the state
  // file goes.
  for (const UpgradeCommand command : {UpgradeCommand::install, UpgradeCommand::changePassword}) {
    ASSERT_TRUE(writeUpgradeState({command, 1, installDir_, "systemd", false, UpgradeStep::stopped}));
    EXPECT_EQ(recover(), std::nullopt);
    EXPECT_EQ(t_.out.str(), "");
    EXPECT_FALSE(tmp_.exists("zelk.upgrade.state"));
  }
  // Covers both halves of the test: not even a command to stop the agent was run.
  EXPECT_TRUE(t_.runner.callTexts().empty());
}

TEST_F(Recovery, a_password_change_killed_after_its_backup_puts_the_configuration_back) {
  for (const UpgradeStep step : {UpgradeStep::configBackupTaken, UpgradeStep::configWritten}) {
    SCOPED_TRACE(upgradeStepText(step));
    t_.out.str("");
    t_.dir.write("data/zelk/conf/conf.json", "old");
    t_.session.currentBootstrap.InstallDir = installDir_;
    // In the second round the backup kept by the first is still there, so this must also succeed
    // over an existing one.
    ASSERT_TRUE(backupZelkConfig(t_.ctx));
    t_.session.currentBootstrap.InstallDir = "/opt";
    // Written for both steps, even the one before the configuration is written, so that the
    // restore has something to undo each time.
    t_.dir.write("data/zelk/conf/conf.json", "new");
    ASSERT_TRUE(writeUpgradeState({UpgradeCommand::changePassword, 1, installDir_, "systemd", true, step}));

    EXPECT_EQ(recover(), std::nullopt);
    EXPECT_EQ(t_.out.str(),
              "Found an interrupted zelk password change; putting the previous configuration back from '" +
                  tmp_.path() + "/zelk.config.backup'.\n");
    EXPECT_EQ(t_.dir.read("data/zelk/conf/conf.json"), "old");
    EXPECT_FALSE(tmp_.exists("zelk.upgrade.state"));
    EXPECT_TRUE(tmp_.exists("zelk.config.backup"));  // kept, as after any password change
  }
}

TEST_F(Recovery, a_restore_that_fails_keeps_the_backups_and_the_state_for_the_next_run) {
  killedInstallAt(UpgradeStep::treeRemoved);
  // Still a file of this user, so checkOwnFile passes and the failure comes from the restore
  // itself. A backup that fails checkOwnFile would make the recovery forget the run instead.
  tmp_.write("zelk_backup.tar", std::string(1024, 'x'));  // damaged
  EXPECT_EQ(recover(), 1);
  const std::string out = t_.out.str();
  EXPECT_TRUE(out.find("Issue restoring backup Zelk: ") != std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("The previous zelk installation is kept in '" + tmp_.path() +
                            "/zelk_backup.tar'.\nThe previous zelk service file is kept in '" + tmp_.path() +
                            "/zelk.service.backup'.\nRun 'zelkctl start' to put it back.\n"))
      << out;
  EXPECT_TRUE(tmp_.exists("zelk_backup.tar"));
  EXPECT_TRUE(tmp_.exists("zelk.service.backup"));
  // The state has to outlive the failure, since without it the next run would not try the restore
  // again.
  EXPECT_TRUE(tmp_.exists("zelk.upgrade.state"));
}

TEST_F(Recovery, a_restore_that_cannot_enable_the_service_has_worked_and_is_not_done_again) {
  killedInstallAt(UpgradeStep::treeRemoved);
  t_.runner.failWith("systemctl enable zelk", "exit status 1", "Failed to enable unit: No space left on device\n");

  // The tree and the unit file are back, so a failed enable is reported but does not end the
  // command.
  EXPECT_EQ(recover(), std::nullopt);

  EXPECT_EQ(t_.out.str(), "Found an interrupted zelk upgrade; putting the previous installation back from '" +
                              tmp_.path() +
                              "/zelk_backup.tar'.\n"
                              "Issue enabling zelk.service: Failed to enable unit: No space left on device\n\n"
                              "exit status 1\n\n" +
                              kNotEnabled);
  EXPECT_EQ(t_.dir.read("data/zelk/zelk"), "agent v1");
  EXPECT_EQ(t_.dir.read("etc/zelk.service"), "unit v1");
  EXPECT_FALSE(tmp_.exists("zelk_backup.tar"));
  EXPECT_FALSE(tmp_.exists("zelk.service.backup"));
  EXPECT_FALSE(tmp_.exists("zelk.upgrade.state"));

  // The next command finds nothing to put back.
  t_.out.str("");
  EXPECT_EQ(recover(), std::nullopt);
  EXPECT_EQ(t_.out.str(), "");
}

TEST_F(Recovery, a_state_without_its_backup_or_not_of_this_user_is_dropped) {
  ASSERT_TRUE(writeUpgradeState({UpgradeCommand::install, 1, installDir_, "", false, UpgradeStep::treeRemoved}));
  // The command ends with 1 this once. The record is dropped all the same, or each later run would
  // stop at the missing backup.
  EXPECT_EQ(recover(), 1);
  EXPECT_EQ(t_.out.str(), "Found an interrupted zelk upgrade; putting the previous installation back from '" +
                              tmp_.path() + "/zelk_backup.tar'.\nIssue restoring backup Zelk: open " + tmp_.path() +
                              "/zelk_backup.tar: no such file or directory\n\n");
  EXPECT_FALSE(tmp_.exists("zelk.upgrade.state"));

  // A link at the state file's name is not a state file.
  t_.out.str("");
  // The target holds a valid record of a run that changed something, so following the link would
  // print the recovery line and return 1.
  tmp_.write("elsewhere",
             encodeUpgradeRecord({UpgradeCommand::install, 1, installDir_, "", false, UpgradeStep::treeRemoved}));
  ASSERT_EQ(::symlink((tmp_ / "elsewhere").c_str(), (tmp_ / "zelk.upgrade.state").c_str()), 0);
  EXPECT_EQ(recover(), std::nullopt);
  EXPECT_EQ(t_.out.str(), "");
  EXPECT_FALSE(tmp_.exists("zelk.upgrade.state"));
  // Only the link is removed, not the file it points to.
  EXPECT_TRUE(tmp_.exists("elsewhere"));
}

TEST_F(Recovery, uninstall_forgets_an_interrupted_run_and_its_backups) {
  killedInstallAt(UpgradeStep::installing);
  // The record names an install, so discardInterruptedUpgrade removes the archive and the unit
  // backup and leaves the configuration backup alone.
  tmp_.write("zelk.config.backup", "{}");  // not this run's
  discardInterruptedUpgrade();
  EXPECT_FALSE(tmp_.exists("zelk.upgrade.state"));
  EXPECT_FALSE(tmp_.exists("zelk_backup.tar"));
  EXPECT_FALSE(tmp_.exists("zelk.service.backup"));
  EXPECT_TRUE(tmp_.exists("zelk.config.backup"));
}

// A state file of a command or step this version does not know names a run that changed nothing of what
// it could put back: it is forgotten, and nothing is touched.
TEST(RecoveryOfUnknownRuns, an_unknown_command_or_step_is_forgotten_and_nothing_is_put_back) {
  // Written by hand, because an UpgradeRecord holds enum values and cannot express an unknown
  // command or step.
  const auto stateText = [](const char* command, const char* step) {
    return std::string("{\"command\": \"") + command + "\", \"pid\": 1, \"install_dir\": \"/data\", " +
           "\"init_system\": \"systemd\", \"unit_enabled\": true, \"step\": \"" + step + "\"}";
  };
  TestContext t;
  TempDir tmp;
  ScopedEnv set("TMPDIR", tmp.path());
  // Written once, before the loops, so it has to survive all six combinations.
  tmp.write("zelk_backup.tar", "backup");
  for (const char* command : {"upgrade", "install"}) {
    // The last step belongs to a password change: changedSomething accepts configWritten only from
    // changePassword, so paired with install it counts as nothing changed.
    for (const char* step : {"unpacking", "", "config-written"}) {
      SCOPED_TRACE(std::string(command) + " " + step);
      tmp.write("zelk.upgrade.state", stateText(command, step));
      EXPECT_EQ(recoverInterruptedUpgrade(t.ctx), std::nullopt);
      EXPECT_EQ(t.out.str(), "");
      EXPECT_FALSE(tmp.exists("zelk.upgrade.state"));
      EXPECT_EQ(tmp.read("zelk_backup.tar"), "backup");
    }
  }
  EXPECT_TRUE(t.runner.callTexts().empty());
}

// The steps of a recovery, whatever does them: the operations run with the killed run's settings.
TEST(RecoverySteps, each_step_and_failure_of_putting_a_killed_run_back) {
  TempDir tmp;
  const ScopedEnv tmpEnv("TMPDIR", tmp.path());
  const std::string kept = "The previous zelk installation is kept in '" + tmp.path() +
                           "/zelk_backup.tar'.\nThe previous zelk service file is kept in '" + tmp.path() +
                           "/zelk.service.backup'.\nRun 'zelkctl start' to put it back.\n";
  const UpgradeRecord install{UpgradeCommand::install, 7, "/data", "systemd", true, UpgradeStep::treeRemoved};
  const UpgradeRecord password{UpgradeCommand::changePassword, 7, "/data", "systemd", true, UpgradeStep::configWritten};
  // The agent is stopped before its tree is touched, and the old tree is deleted before the
  // archive is unpacked.
  const Calls restore{"stopZelk", "removeInstallLeftovers", "deleteZelk", "restoreZelk"};
  Calls restored = restore;
  // Cleanup comes only after a restore that worked; a failed one ends at restoreZelk, which leaves
  // the backups for another try.
  restored.emplace_back("cleanup");
  const struct {
    const char* name;
    // A reference, so the records above must outlive the table.
    const UpgradeRecord& record;
    std::vector<std::pair<std::string, std::string>> failures;
    bool recovered;
    Calls calls;
    // "forgotten" stands for a dropped state file; an empty list means that the next run will find
    // the record again.
    Calls progress;
    // Only the end is compared. In the rows without a failure it is the end of the opening line,
    // so nothing may be printed after it.
    std::string outputTail;
  } cases[] = {
      {"install", install, {}, true, restored, {"forgotten"}, "back from '" + tmp.path() + "/zelk_backup.tar'.\n"},
      {"install, restore fails",
       install,
       {{"restoreZelk", "Issue restoring backup Zelk: full"}},
       false,
       restore,
       {},
       "Issue restoring backup Zelk: full\n\n" + kept},
      {"install, not enabled",
       install,
       {{"restoreZelk enable", "Issue enabling zelk.service: \nexit status 1"}},
       true,
       restored,
       {"forgotten"},
       "Issue enabling zelk.service: \nexit status 1\n\n" + kNotEnabled},
      {"password",
       password,
       {},
       true,
       {"stopZelk", "restoreZelkConfig"},
       {"forgotten"},
       "back from '" + tmp.path() + "/zelk.config.backup'.\n"},
      {"password, restore fails",
       password,
       {{"restoreZelkConfig", "Issue restoring zelk config file: full"}},
       false,
       {"stopZelk", "restoreZelkConfig"},
       {},
       "Issue restoring zelk config file: full\n\nThe previous zelk configuration is kept in '" + tmp.path() +
           "/zelk.config.backup'.\nRun 'zelkctl start' to put it back.\n"},
  };
  // The operations are fake, but checkOwnFile looks at the real paths. Without these two files
  // each case would end before stopZelk.
  tmp.write("zelk_backup.tar", "archive");
  tmp.write("zelk.config.backup", "{}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOperations ops;
    std::ostringstream out;
    for (const auto& [name, text] : c.failures) ops.failWith(name, text);
    EXPECT_EQ(recoverUpgrade(c.record, out, ops), c.recovered);
    EXPECT_EQ(ops.calls, c.calls);
    EXPECT_EQ(ops.progress, c.progress);
    EXPECT_TRUE(out.str().ends_with(c.outputTail)) << out.str();
  }

  // A backup that is not this run's own file is nothing to put back: the run is forgotten, nothing touched.
  for (const UpgradeRecord& record : {install, password}) {
    TempDir empty;
    // Hides the outer directory, where both backups still exist, for the length of one round.
    const ScopedEnv nowhere("TMPDIR", empty.path());
    FakeOperations ops;
    std::ostringstream out;
    EXPECT_FALSE(recoverUpgrade(record, out, ops));
    // The ownership check comes before stopZelk, so an agent is not stopped when there is nothing
    // to restore.
    EXPECT_EQ(ops.calls, Calls{});
    // Unlike a failed restore, which also returns false, this drops the record.
    EXPECT_EQ(ops.progress, Calls{"forgotten"});
    EXPECT_NE(out.str().find(": no such file or directory\n\n"), std::string::npos) << out.str();
  }
}

}  // namespace
}  // namespace zelkctl
