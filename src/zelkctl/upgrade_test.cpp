#include "zelkctl/upgrade.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "common/cancellation.hpp"
#include "pkg/tgz/tgz.hpp"
#include "tests/support/fake_operations.hpp"
#include "tests/support/files.hpp"
#include "tests/support/planted.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_context.hpp"
#include "zelkctl/backup.hpp"
#include "zelkctl/operations.hpp"
#include "zelkctl/upgrade_state.hpp"
#include "zelkctl/workflows.hpp"

namespace zelkctl {
namespace {

using Calls = std::vector<std::string>;
using testsupport::FakeOperations;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::TestContext;

// Every case starts without a cancellation request and leaves none behind.
class Upgrade : public ::testing::Test {
 protected:
  Upgrade() : tmpEnv_("TMPDIR", tmp_.path()) {
    cancellation::resetForTesting();
    session_.currentBootstrap.InstallDir = "/opt";
    session_.currentBootstrap.InitSystem = "systemd";
    session_.settingsMode = SettingsMode::arg;
    session_.zelkInstalled = true;
  }
  ~Upgrade() override { cancellation::resetForTesting(); }

  std::string kept() const {
    return "The previous zelk installation is kept in '" + tmp_.path() +
           "/zelk_backup.tar'.\n"
           "The previous zelk service file is kept in '" +
           tmp_.path() +
           "/zelk.service.backup'.\n"
           "Run 'zelkctl start' to put it back.\n";
  }

  TempDir tmp_;
  ScopedEnv tmpEnv_;
  Session session_;
};

const std::string kConf = "/opt/zelk/conf/conf.json";
const std::string kNotEnabled =
    "The previous zelk service is back but not enabled: it will not start at boot until 'systemctl enable zelk' "
    "succeeds.\n";

TEST_F(Upgrade, each_failure_point_of_an_install_undoes_exactly_what_the_run_did) {
  const Calls restore{"stopZelk", "removeInstallLeftovers", "deleteZelk", "restoreZelk", "startZelk", "cleanup"};
  const Calls checks{"startZelk",
                     "sleep 5000",
                     "checkZelkConnectionStatus",
                     "sleep 5000",
                     "checkZelkConnectionStatus",
                     "sleep 5000",
                     "checkZelkConnectionStatus"};
  const Calls head{"runningAsRoot", "stopZelk", "backupZelk", "installZelk",
                   "changeZelkConfigPassword " + kConf + " pw"};
  const auto join = [](Calls a, const Calls& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Calls allSteps{"stopped", "backup-taken", "tree-removed", "installing"};
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> failures;
    bool checksFail;
    int status;
    Calls calls;
    Calls progress;
    std::string outputTail;
  } cases[] = {
      {"success",
       {},
       false,
       0,
       join(head, {"startZelk", "sleep 5000", "checkZelkConnectionStatus", "cleanup"}),
       join(allSteps, {"forgotten"}),
       "Success.\n"},
      {"backup",
       {{"backupZelk", "Issue backing up current Zelk: full"}},
       false,
       1,
       {"runningAsRoot", "stopZelk", "backupZelk", "cleanup", "startZelk"},
       {"stopped", "forgotten"},
       "Backing up previous zelk version...\nIssue backing up current Zelk: full\n\n"},
      {"install",
       {{"installZelk", "Issue downloading zelk assets: cut"}},
       false,
       1,
       join({"runningAsRoot", "stopZelk", "backupZelk", "installZelk"}, restore),
       join(allSteps, {"forgotten"}),
       "Issue installing Zelk: Issue downloading zelk assets: cut\n\nRestoring previous zelk version...\n"},
      {"password",
       {{"changeZelkConfigPassword", "bad key"}},
       false,
       1,
       join(head, restore),
       join(allSteps, {"forgotten"}),
       "Issue changing zelk password: bad key\n\nRestoring previous zelk version...\n"},
      {"start",
       {{"startZelk", "Issue starting zelk.service: \nexit status 1"}},
       false,
       1,
       join(join(head, {"startZelk"}), restore),
       join(allSteps, {"forgotten"}),
       "Restoring previous zelk version...\nIssue starting zelk.service: \nexit status 1\n\n"},
      {"check",
       {},
       true,
       1,
       join(join(head, checks), restore),
       join(allSteps, {"forgotten"}),
       "Unable to connect 3\n\nRestoring previous zelk version...\n"},
      // The restore itself fails: the backup and the state file stay, and the last lines say where.
      {"restore",
       {{"installZelk", "Issue unpacking zelk assets: bad"}, {"restoreZelk", "Issue restoring backup Zelk: full"}},
       false,
       1,
       {"runningAsRoot", "stopZelk", "backupZelk", "installZelk", "stopZelk", "removeInstallLeftovers", "deleteZelk",
        "restoreZelk"},
       allSteps,
       "Restoring previous zelk version...\nIssue restoring backup Zelk: full\n\n"},
      // The installation is back but its service cannot be enabled again: the restore has worked all the
      // same. The agent is started, the backups and the state file go, and one line says what is missing.
      {"not enabled",
       {{"installZelk", "Issue enabling zelk.service: \nexit status 1"},
        {"restoreZelk enable", "Issue enabling zelk.service: \nexit status 1"}},
       false,
       1,
       join({"runningAsRoot", "stopZelk", "backupZelk", "installZelk"}, restore),
       join(allSteps, {"forgotten"}),
       "Restoring previous zelk version...\nIssue enabling zelk.service: \nexit status 1\n\n" + kNotEnabled},
      {"not enabled, not started",
       {{"installZelk", "Issue enabling zelk.service: \nexit status 1"},
        {"restoreZelk enable", "Issue enabling zelk.service: \nexit status 1"},
        {"startZelk", "Issue starting zelk.service: \nexit status 1"}},
       false,
       1,
       join({"runningAsRoot", "stopZelk", "backupZelk", "installZelk"}, restore),
       join(allSteps, {"forgotten"}),
       "Restoring previous zelk version...\nIssue enabling zelk.service: \nexit status 1\n\n" + kNotEnabled +
           "Issue starting zelk.service: \nexit status 1\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOperations ops;
    std::ostringstream out;
    for (const auto& [name, text] : c.failures) ops.failWith(name, text);
    if (c.checksFail) ops.failedChecks = -1;
    session_.password = "pw";
    EXPECT_EQ(installCommand(session_, out, ops, {}), c.status);
    EXPECT_EQ(ops.calls, c.calls);
    EXPECT_EQ(ops.progress, c.progress);
    const std::string tail = std::string(c.name) == "restore" ? c.outputTail + kept() : c.outputTail;
    EXPECT_TRUE(out.str().ends_with(tail)) << out.str();
    EXPECT_FALSE(ops.interruptsTakenOver);
  }
}

TEST_F(Upgrade, the_state_file_names_the_run_and_its_progress) {
  FakeOperations ops;
  std::ostringstream out;
  session_.zelkWasEnabled = true;
  ops.onCall = [&](const std::string& call) {
    if (call == "installZelk") {
      EXPECT_TRUE(ops.interruptsTakenOver);
    }
  };
  EXPECT_EQ(installCommand(session_, out, ops, {.noStart = true}), 0);
  EXPECT_EQ(ops.lastRecord, (UpgradeRecord{UpgradeCommand::install, static_cast<long>(::getpid()), "/opt", "systemd",
                                           true, UpgradeStep::installing, ""}));
}

TEST_F(Upgrade, without_a_previous_agent_nothing_past_the_stop_is_recorded) {
  session_.zelkInstalled = false;
  FakeOperations ops;
  std::ostringstream out;
  ops.failWith("installZelk", "Issue downloading zelk assets: cut");
  EXPECT_EQ(installCommand(session_, out, ops, {}), 1);
  EXPECT_EQ(ops.progress, (Calls{"stopped", "forgotten"}));
  EXPECT_EQ(ops.calls, (Calls{"runningAsRoot", "stopZelk", "installZelk", "stopZelk"}));
}

TEST_F(Upgrade, each_failure_point_of_a_password_change_puts_the_configuration_back) {
  const Calls head{"stopZelk", "backupZelkConfig", "changeZelkConfigPassword " + kConf + " n3w"};
  const Calls putBack{"restoreZelkConfig", "stopZelk", "startZelk"};
  const auto join = [](Calls a, const Calls& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> failures;
    int status;
    Calls calls;
    Calls progress;
    std::string outputTail;
  } cases[] = {
      {"success",
       {},
       0,
       join(head, {"startZelk", "sleep 5000", "checkZelkConnectionStatus"}),
       {"stopped", "config-backup-taken", "config-written", "forgotten"},
       "Success.\n"},
      // Only what this run made is removed: the installation backups of the install command are not its own.
      {"backup",
       {{"backupZelkConfig", "Issue backing up zelk config file 'x': full"}},
       1,
       {"stopZelk", "backupZelkConfig", "startZelk"},
       {"stopped", "forgotten"},
       "Backing up zelk config...\nIssue backing up zelk config file 'x': full\n\n"},
      {"change",
       {{"changeZelkConfigPassword", "bad key"}},
       1,
       join(head, putBack),
       {"stopped", "config-backup-taken", "forgotten"},
       "Issue changing zelk password: bad key\n\n"},
      {"start",
       {{"startZelk", "Issue starting zelk.service: \nexit status 1"}},
       1,
       join(join(head, {"startZelk"}), putBack),
       {"stopped", "config-backup-taken", "config-written", "forgotten"},
       "Issue starting zelk.service: \nexit status 1\n\n"},
      {"restore",
       {{"startZelk", "Issue starting zelk.service: \nexit status 1"},
        {"restoreZelkConfig", "Issue restoring zelk config file 'c': full"}},
       1,
       join(join(head, {"startZelk"}), {"restoreZelkConfig"}),
       {"stopped", "config-backup-taken", "config-written"},
       "Issue restoring zelk config file 'c': full\n\nThe previous zelk configuration is kept in '" + tmp_.path() +
           "/zelk.config.backup'.\nRun 'zelkctl start' to put it back.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOperations ops;
    std::ostringstream out;
    for (const auto& [name, text] : c.failures) ops.failWith(name, text);
    session_.password = "n3w";
    EXPECT_EQ(changePasswordCommand(session_, out, ops, {}), c.status);
    EXPECT_EQ(ops.calls, c.calls);
    EXPECT_EQ(ops.progress, c.progress);
    EXPECT_TRUE(out.str().ends_with(c.outputTail)) << out.str();
  }
}

// Without the state file a killed run cannot be put right: the records written before the tree or conf.json
// is changed must be written, or the run stops there and runs the agent it stopped. A later record whose
// failure leaves one that recovers the same way does not stop it.
TEST_F(Upgrade, a_state_file_that_cannot_be_written_stops_the_run_before_it_changes_anything) {
  const std::string saveFailure = "Issue saving upgrade state '/tmp/zelk.upgrade.state': no space left on device";
  const Calls installed{"runningAsRoot", "stopZelk", "backupZelk", "installZelk", "cleanup"};
  const Calls changed{"stopZelk", "backupZelkConfig", "changeZelkConfigPassword " + kConf + " pw"};
  const struct {
    const char* name;
    UpgradeCommand command;
    const char* failingStep;
    int status;
    Calls calls;
    Calls progress;
    std::string outputTail;
    bool agentInstalled = true;
  } cases[] = {
      {"install: agent stopped",
       UpgradeCommand::install,
       "stopped",
       1,
       {"runningAsRoot", "stopZelk", "startZelk"},
       {"forgotten"},
       "Using 'prod' env...\n" + saveFailure + "\n\n"},
      {"install: backup taken, tree not yet removed",
       UpgradeCommand::install,
       "backup-taken",
       1,
       {"runningAsRoot", "stopZelk", "backupZelk", "cleanup", "startZelk"},
       {"stopped", "forgotten"},
       "Backing up previous zelk version...\n" + saveFailure + "\n\n"},
      // Nothing to put back on a device without an agent: the record is not needed.
      {"install: no agent before",
       UpgradeCommand::install,
       "stopped",
       0,
       {"runningAsRoot", "stopZelk", "installZelk"},
       {"forgotten"},
       "Success.\n",
       false},
      {"install: tree removed", UpgradeCommand::install, "tree-removed", 0, installed,
       Calls{"stopped", "backup-taken", "installing", "forgotten"}, "Success.\n"},
      {"install: installing", UpgradeCommand::install, "installing", 0, installed,
       Calls{"stopped", "backup-taken", "tree-removed", "forgotten"}, "Success.\n"},
      {"change-password: agent stopped",
       UpgradeCommand::changePassword,
       "stopped",
       1,
       {"stopZelk", "startZelk"},
       {"forgotten"},
       saveFailure + "\n\n"},
      {"change-password: configuration saved, not yet changed",
       UpgradeCommand::changePassword,
       "config-backup-taken",
       1,
       {"stopZelk", "backupZelkConfig", "startZelk"},
       {"stopped", "forgotten"},
       "Backing up zelk config...\n" + saveFailure + "\n\n"},
      {"change-password: configuration changed", UpgradeCommand::changePassword, "config-written", 0, changed,
       Calls{"stopped", "config-backup-taken", "forgotten"}, "Changed zelk password.\nSuccess.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOperations ops;
    std::ostringstream out;
    ops.failWith(std::string("recordProgress ") + c.failingStep, saveFailure);
    session_.password = c.command == UpgradeCommand::install ? "" : "pw";
    session_.zelkInstalled = c.agentInstalled;
    const int status = c.command == UpgradeCommand::install
                           ? installCommand(session_, out, ops, {.noStart = true})
                           : changePasswordCommand(session_, out, ops, {.noStart = true});
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(ops.calls, c.calls);
    EXPECT_EQ(ops.progress, c.progress);
    EXPECT_TRUE(out.str().ends_with(c.outputTail)) << out.str();
    EXPECT_FALSE(ops.interruptsTakenOver);
  }
}

TEST_F(Upgrade, a_state_file_that_cannot_be_written_is_reported_with_its_name_and_cause) {
  TestContext t;
  const ScopedEnv nowhere("TMPDIR", tmp_ / "missing");
  DeviceOperations ops(t.ctx);
  const Status recorded =
      ops.recordProgress({UpgradeCommand::install, 1, "/opt", "systemd", true, UpgradeStep::stopped, ""});
  ASSERT_FALSE(recorded);
  const std::string state = tmp_ / "missing/zelk.upgrade.state";
  EXPECT_EQ(recorded.error().text(),
            "Issue saving upgrade state '" + state + "': open " + state + ": no such file or directory");
}

// A local user may have put anything at the state file's name.
TEST(UpgradeState, whatever_was_planted_at_its_name_gives_way_to_the_state) {
  for (const testsupport::Planted kind : testsupport::everyPlanted()) {
    SCOPED_TRACE(testsupport::describe(kind));
    const TempDir box;
    const testsupport::Victims victims(box);
    testsupport::makeDirectory(box / "tmp", 01777);
    const ScopedEnv inBox("TMPDIR", box / "tmp");
    if (!testsupport::plant(kind, upgradeStatePath(), victims)) continue;
    // Read before the run writes its own: not a state file of this tool.
    EXPECT_EQ(readUpgradeState(), std::nullopt);

    const UpgradeRecord record{UpgradeCommand::install, 7, "/data", "systemd", true, UpgradeStep::stopped, ""};
    ASSERT_TRUE(writeUpgradeState(record));

    EXPECT_EQ(readUpgradeState(), record);
    EXPECT_EQ(victims.changes(), "");
  }
}

TEST_F(Upgrade, an_interrupt_fails_the_current_step_and_the_rollback_runs_in_full) {
  // Interrupted while the agent stops: the backup step is not even started.
  {
    FakeOperations ops;
    std::ostringstream out;
    ops.onCall = [](const std::string& call) {
      if (call == "stopZelk") cancellation::request();
    };
    EXPECT_EQ(installCommand(session_, out, ops, {}), 1);
    EXPECT_EQ(ops.calls, (Calls{"runningAsRoot", "stopZelk", "cleanup", "startZelk"}));
    EXPECT_TRUE(out.str().ends_with("Backing up previous zelk version...\ninterrupted\n")) << out.str();
  }
  cancellation::resetForTesting();
  // Interrupted during the connection check: no further attempt, the logs, then the whole restore.
  {
    FakeOperations ops;
    std::ostringstream out;
    ops.failedChecks = -1;
    ops.onSleep = [] { cancellation::request(); };
    ops.onCall = [](const std::string& call) {
      // The rollback is shielded: it never sees the request.
      if (call == "restoreZelk") {
        EXPECT_FALSE(cancellation::requested());
      }
    };
    EXPECT_EQ(installCommand(session_, out, ops, {}), 1);
    EXPECT_EQ(ops.calls, (Calls{"runningAsRoot", "stopZelk", "backupZelk", "installZelk", "startZelk", "sleep 5000",
                                "checkZelkConnectionStatus", "stopZelk", "removeInstallLeftovers", "deleteZelk",
                                "restoreZelk", "startZelk", "cleanup"}));
    EXPECT_EQ(ops.progress.back(), "forgotten");
  }
  cancellation::resetForTesting();
  // A password change interrupted before the start puts the configuration back and runs the agent.
  {
    FakeOperations ops;
    std::ostringstream out;
    session_.password = "n3w";
    ops.onCall = [](const std::string& call) {
      if (call.starts_with("changeZelkConfigPassword")) cancellation::request();
    };
    EXPECT_EQ(changePasswordCommand(session_, out, ops, {}), 1);
    EXPECT_EQ(ops.calls, (Calls{"stopZelk", "backupZelkConfig", "changeZelkConfigPassword " + kConf + " n3w",
                                "restoreZelkConfig", "stopZelk", "startZelk"}));
    EXPECT_TRUE(out.str().ends_with("Starting Zelk...\ninterrupted\n")) << out.str();
  }
}

// The recovery of a killed run works on real files: a tree and unit file archived by backupZelk, a state
// file as the killed run left it.
class Recovery : public ::testing::Test {
 protected:
  Recovery() : tmpEnv_("TMPDIR", tmp_.path()) {
    t_.session.currentBootstrap.InstallDir = "/opt";  // the default the command line starts from
    installDir_ = t_.dir / "data";
  }

  // The state a run killed at `step` leaves, with the files it had written by then.
  void killedInstallAt(UpgradeStep step) {
    t_.dir.write("data/zelk/zelk", "agent v1");
    t_.dir.write("data/zelk/conf/conf.json", "{\"v\":1}");
    t_.dir.write("etc/zelk.service", "unit v1");
    Session& s = t_.session;
    s.currentBootstrap.InstallDir = installDir_;
    s.currentBootstrap.InitSystem = "systemd";
    t_.runner.succeed("systemctl is-enabled zelk", "enabled\n");
    ASSERT_TRUE(backupZelk(t_.ctx));
    if (step == UpgradeStep::installing) {
      t_.dir.write("data/assets.tar.gz", "partial bundle");
      t_.dir.write("data/zelk-assets.tar", "inflated bundle");
      t_.dir.write("data/zelk/conf/conf.json", "new");
    }
    s.currentBootstrap.InstallDir = "/opt";
    s.currentBootstrap.InitSystem = "";
    ASSERT_TRUE(writeUpgradeState(
        {UpgradeCommand::install, 4242, installDir_, "systemd", true, step, installDir_ + "/zelk-assets.tar"}));
  }

  std::optional<int> recover() { return recoverInterruptedUpgrade(t_.ctx); }

  TestContext t_;
  TempDir tmp_;
  ScopedEnv tmpEnv_;
  std::string installDir_;
};

TEST_F(Recovery, a_run_killed_after_its_backup_is_put_back_before_the_command_goes_on) {
  for (const UpgradeStep step : {UpgradeStep::backupTaken, UpgradeStep::treeRemoved, UpgradeStep::installing}) {
    SCOPED_TRACE(upgradeStepText(step));
    t_.out.str("");
    killedInstallAt(step);

    EXPECT_EQ(recover(), std::nullopt);

    EXPECT_EQ(t_.out.str(), "Found an interrupted zelk upgrade; putting the previous installation back from '" +
                                tmp_.path() + "/zelk_backup.tar'.\n");
    EXPECT_EQ(t_.dir.read("data/zelk/zelk"), "agent v1");
    EXPECT_EQ(t_.dir.read("data/zelk/conf/conf.json"), "{\"v\":1}");
    EXPECT_EQ(t_.dir.read("etc/zelk.service"), "unit v1");
    EXPECT_FALSE(t_.dir.exists("data/assets.tar.gz"));
    EXPECT_FALSE(t_.dir.exists("data/zelk-assets.tar"));
    EXPECT_FALSE(tmp_.exists("zelk_backup.tar"));
    EXPECT_FALSE(tmp_.exists("zelk.service.backup"));
    EXPECT_FALSE(tmp_.exists("zelk.upgrade.state"));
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
  EXPECT_EQ(recover(), std::nullopt);
  EXPECT_EQ(t_.out.str(), "");
  EXPECT_TRUE(tmp_.exists("zelk.config.backup"));
  EXPECT_TRUE(tmp_.exists("zelk_backup.tar"));

  for (const UpgradeCommand command : {UpgradeCommand::install, UpgradeCommand::changePassword}) {
    ASSERT_TRUE(writeUpgradeState({command, 1, installDir_, "systemd", false, UpgradeStep::stopped, ""}));
    EXPECT_EQ(recover(), std::nullopt);
    EXPECT_EQ(t_.out.str(), "");
    EXPECT_FALSE(tmp_.exists("zelk.upgrade.state"));
  }
  EXPECT_TRUE(t_.runner.callTexts().empty());
}

TEST_F(Recovery, a_password_change_killed_after_its_backup_puts_the_configuration_back) {
  for (const UpgradeStep step : {UpgradeStep::configBackupTaken, UpgradeStep::configWritten}) {
    SCOPED_TRACE(upgradeStepText(step));
    t_.out.str("");
    t_.dir.write("data/zelk/conf/conf.json", "old");
    t_.session.currentBootstrap.InstallDir = installDir_;
    ASSERT_TRUE(backupZelkConfig(t_.ctx));
    t_.session.currentBootstrap.InstallDir = "/opt";
    t_.dir.write("data/zelk/conf/conf.json", "new");
    ASSERT_TRUE(writeUpgradeState({UpgradeCommand::changePassword, 1, installDir_, "systemd", true, step, ""}));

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
  EXPECT_TRUE(tmp_.exists("zelk.upgrade.state"));
}

TEST_F(Recovery, a_restore_that_cannot_enable_the_service_has_worked_and_is_not_done_again) {
  killedInstallAt(UpgradeStep::treeRemoved);
  t_.runner.failWith("systemctl enable zelk", "exit status 1", "Failed to enable unit: No space left on device\n");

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
  ASSERT_TRUE(writeUpgradeState({UpgradeCommand::install, 1, installDir_, "", false, UpgradeStep::treeRemoved, ""}));
  EXPECT_EQ(recover(), 1);
  EXPECT_EQ(t_.out.str(), "Found an interrupted zelk upgrade; putting the previous installation back from '" +
                              tmp_.path() + "/zelk_backup.tar'.\nIssue restoring backup Zelk: open " + tmp_.path() +
                              "/zelk_backup.tar: no such file or directory\n\n");
  EXPECT_FALSE(tmp_.exists("zelk.upgrade.state"));

  // A link at the state file's name is not a state file.
  t_.out.str("");
  tmp_.write("elsewhere",
             encodeUpgradeRecord({UpgradeCommand::install, 1, installDir_, "", false, UpgradeStep::treeRemoved, ""}));
  ASSERT_EQ(::symlink((tmp_ / "elsewhere").c_str(), (tmp_ / "zelk.upgrade.state").c_str()), 0);
  EXPECT_EQ(recover(), std::nullopt);
  EXPECT_EQ(t_.out.str(), "");
  EXPECT_FALSE(tmp_.exists("zelk.upgrade.state"));
  EXPECT_TRUE(tmp_.exists("elsewhere"));
}

TEST_F(Recovery, uninstall_forgets_an_interrupted_run_and_its_backups) {
  killedInstallAt(UpgradeStep::installing);
  tmp_.write("zelk.config.backup", "{}");  // not this run's
  discardInterruptedUpgrade();
  EXPECT_FALSE(tmp_.exists("zelk.upgrade.state"));
  EXPECT_FALSE(tmp_.exists("zelk_backup.tar"));
  EXPECT_FALSE(tmp_.exists("zelk.service.backup"));
  EXPECT_TRUE(tmp_.exists("zelk.config.backup"));
}

TEST(UpgradeState, round_trips_and_is_private) {
  TempDir tmp;
  ScopedEnv set("TMPDIR", tmp.path());
  const UpgradeRecord record{UpgradeCommand::changePassword, 7, "/data", "systemd", true,
                             UpgradeStep::configWritten,     ""};
  ASSERT_TRUE(writeUpgradeState(record));
  struct stat st {};
  ASSERT_EQ(::stat(upgradeStatePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readUpgradeState(), record);
  EXPECT_EQ(decodeUpgradeRecord("{\"command\":\"rm -rf\"}"), std::nullopt);
  removeUpgradeState();
  EXPECT_EQ(readUpgradeState(), std::nullopt);
}

TEST(UpgradeState, the_file_names_commands_and_steps_as_it_always_has) {
  EXPECT_EQ(encodeUpgradeRecord({UpgradeCommand::install, 4242, "/opt", "systemd", true, UpgradeStep::treeRemoved,
                                 "/opt/zelk-assets.tar"}),
            "{\n"
            "  \"command\": \"install\",\n"
            "  \"init_system\": \"systemd\",\n"
            "  \"install_dir\": \"/opt\",\n"
            "  \"pid\": 4242,\n"
            "  \"step\": \"tree-removed\",\n"
            "  \"unit_enabled\": true,\n"
            "  \"unpacked_tar\": \"/opt/zelk-assets.tar\"\n"
            "}\n");
  // The names a state file holds: a file written by an earlier run reads back the same.
  const struct {
    UpgradeCommand command;
    const char* commandText;
    UpgradeStep step;
    const char* stepText;
  } cases[] = {
      {UpgradeCommand::install, "install", UpgradeStep::stopped, "stopped"},
      {UpgradeCommand::install, "install", UpgradeStep::backupTaken, "backup-taken"},
      {UpgradeCommand::install, "install", UpgradeStep::treeRemoved, "tree-removed"},
      {UpgradeCommand::install, "install", UpgradeStep::installing, "installing"},
      {UpgradeCommand::changePassword, "change-password", UpgradeStep::stopped, "stopped"},
      {UpgradeCommand::changePassword, "change-password", UpgradeStep::configBackupTaken, "config-backup-taken"},
      {UpgradeCommand::changePassword, "change-password", UpgradeStep::configWritten, "config-written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stepText);
    const UpgradeRecord record{c.command, 1, "/data", "", false, c.step, ""};
    const std::string text = encodeUpgradeRecord(record);
    EXPECT_NE(text.find(std::string("\"command\": \"") + c.commandText + "\""), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("\"step\": \"") + c.stepText + "\""), std::string::npos) << text;
    EXPECT_EQ(decodeUpgradeRecord(text), record);
  }
}

TEST(UpgradeState, an_unknown_command_is_no_run_and_an_unknown_step_one_that_changed_nothing) {
  const auto stateText = [](const char* command, const char* step) {
    return std::string("{\"command\": \"") + command + "\", \"pid\": 1, \"install_dir\": \"/data\", " +
           "\"init_system\": \"systemd\", \"unit_enabled\": true, \"step\": \"" + step + "\"}";
  };
  EXPECT_EQ(decodeUpgradeRecord(stateText("upgrade", "tree-removed")), std::nullopt);
  EXPECT_EQ(decodeUpgradeRecord(stateText("install", "unpacking")),
            (UpgradeRecord{UpgradeCommand::install, 1, "/data", "systemd", true, std::nullopt, ""}));
  // A step of the other command is known, and changed nothing of this one.
  EXPECT_EQ(decodeUpgradeRecord(stateText("install", "config-written")),
            (UpgradeRecord{UpgradeCommand::install, 1, "/data", "systemd", true, UpgradeStep::configWritten, ""}));

  TestContext t;
  TempDir tmp;
  ScopedEnv set("TMPDIR", tmp.path());
  tmp.write("zelk_backup.tar", "backup");
  for (const char* command : {"upgrade", "install"}) {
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

TEST(Backups, fixed_names_are_replaced_never_written_through_a_planted_link_and_private) {
  TestContext t;
  TempDir tmp;
  ScopedEnv set("TMPDIR", tmp.path());
  t.session.currentBootstrap.InstallDir = t.dir / "data";
  t.session.currentBootstrap.InitSystem = "systemd";
  t.dir.write("data/zelk/zelk", "agent");
  t.dir.write("data/zelk/conf/conf.json", "{\"password\":\"secret\"}");
  t.dir.write("etc/zelk.service", "unit");
  t.dir.write("victim", "untouched");
  for (const char* name : {"zelk_backup.tar", "zelk.service.backup", "zelk.config.backup"}) {
    ASSERT_EQ(::symlink((t.dir / "victim").c_str(), (tmp / name).c_str()), 0);
  }
  ASSERT_TRUE(backupZelkConfig(t.ctx));
  ASSERT_TRUE(backupZelk(t.ctx));
  EXPECT_EQ(t.dir.read("victim"), "untouched");
  const struct {
    const char* name;
    mode_t mode;
  } expected[] = {{"zelk_backup.tar", 0600}, {"zelk.service.backup", 0644}, {"zelk.config.backup", 0600}};
  for (const auto& e : expected) {
    struct stat st {};
    ASSERT_EQ(::lstat((tmp / e.name).c_str(), &st), 0) << e.name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << e.name;
    EXPECT_EQ(st.st_mode & 0777, e.mode) << e.name;
  }
}

TEST(Cancellation, wakes_sleepers_and_is_hidden_from_a_shielded_undo) {
  cancellation::resetForTesting();
  EXPECT_TRUE(cancellation::sleepFor(std::chrono::milliseconds(1)));
  cancellation::request();
  EXPECT_TRUE(cancellation::requested());
  EXPECT_FALSE(cancellation::sleepFor(std::chrono::hours(1)));
  {
    const cancellation::Shield shield;
    EXPECT_FALSE(cancellation::requested());
    EXPECT_EQ(cancellation::wakeDescriptor(), -1);
    EXPECT_TRUE(cancellation::sleepFor(std::chrono::milliseconds(1)));
  }
  EXPECT_TRUE(cancellation::requested());
  EXPECT_TRUE(cancellation::everRequested());
  cancellation::resetForTesting();
  EXPECT_FALSE(cancellation::everRequested());
}

TEST(UpgradeLeftovers, only_what_an_install_writes_beside_the_tree_is_removed) {
  TempDir dir;
  for (const char* name : {"assets.tar.gz", "zelk-assets-4.1.41.tar", ".zelk-assets-4.1.41.tar.tmp-3c62m04t",
                           "identifier.json", ".hidden", ".notes.tmp-", "other.tar"}) {
    dir.write(name, "x");
  }
  dir.write("zelk/zelk", "agent");
  ASSERT_EQ(::symlink("identifier.json", (dir / ".link.tmp-abcdefgh").c_str()), 0);

  removeBundleLeftovers(dir.path(), dir / "zelk-assets-4.1.41.tar");

  for (const char* gone : {"assets.tar.gz", "zelk-assets-4.1.41.tar", ".zelk-assets-4.1.41.tar.tmp-3c62m04t"}) {
    EXPECT_FALSE(dir.exists(gone)) << gone;
  }
  for (const char* kept :
       {"identifier.json", ".hidden", ".notes.tmp-", "other.tar", "zelk/zelk", ".link.tmp-abcdefgh"}) {
    EXPECT_TRUE(dir.exists(kept)) << kept;
  }
}

}  // namespace
}  // namespace zelkctl
