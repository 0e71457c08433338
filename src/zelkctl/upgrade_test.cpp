/*
 * Runs the install and password change commands against a fake set of operations that logs each
 * call and each recorded step. A case arranges failures or an interrupt first, runs one command to
 * its end, and then compares the exit status, the order of the calls, the recorded steps and the
 * printed text. In the recorded steps, "forgotten" stands for the dropped state file; a list
 * without it means that the next run still finds a record to recover from. One case uses the real
 * device operations instead, to check the message of a failed write. The cancellation request is
 * shared by the whole process, so it has to be reset between runs.
 */
#include "zelkctl/upgrade.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "common/cancellation.hpp"
#include "pkg/tgz/tgz.hpp"
#include "tests/support/fake_operations.hpp"
#include "tests/support/fake_staging.hpp"
#include "tests/support/files.hpp"
#include "tests/support/install_failure_points.hpp"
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
using testsupport::installInPlace;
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

  // The lines that end the output when the previous installation cannot be put back. The service
  // file is named because the fixture's init system is systemd; otherwise that part would not be
  // printed.
  std::string kept() const {
    return "The previous zelk installation is kept in '" + tmp_.path() +
           "/zelk_backup.tar'.\n"
           "The previous zelk service file is kept in '" +
           tmp_.path() +
           "/zelk.service.backup'.\n"
           "Run 'zelkctl start' to put it back.\n";
  }

  // Declared before `tmpEnv_`, whose constructor needs its path. Destruction runs the other way
  // round, so TMPDIR is restored before the directory goes.
  TempDir tmp_;
  ScopedEnv tmpEnv_;
  Session session_;
};

const std::string kConf = "/opt/zelk/conf/conf.json";

TEST_F(Upgrade, each_failure_point_of_an_install_undoes_exactly_what_the_run_did) {
  for (const auto& c : testsupport::installFailurePoints(kConf, kept())) {
    SCOPED_TRACE(c.name);
    FakeOperations ops;
    std::ostringstream out;
    c.arrange(ops);
    session_.password = "pw";
    EXPECT_EQ(installInPlace(session_, out, ops, {}), c.status);
    // The lists are compared whole, so an extra, missing or reordered operation fails the case
    // just as a wrong one does.
    EXPECT_EQ(ops.calls, c.calls);
    EXPECT_EQ(ops.progress, c.progress);
    // Whether the run was committed or rolled back, interrupts must have their normal effect again
    // once it ends.
    EXPECT_FALSE(ops.interruptsTakenOver);
  }
}

TEST_F(Upgrade, the_state_file_names_the_run_and_its_progress) {
  FakeOperations ops;
  std::ostringstream out;
  session_.zelkWasEnabled = true;
  // The flag has to be looked at while the installation is being written, since it is cleared
  // again by the time the command returns.
  ops.onCall = [&](const std::string& call) {
    if (call == "installZelk") {
      EXPECT_TRUE(ops.interruptsTakenOver);
    }
  };
  EXPECT_EQ(installInPlace(session_, out, ops, {.noStart = true}), 0);
  // `lastRecord` still holds the last record written although the successful run has dropped its
  // state file. The session's `zelkWasEnabled` arrives as `unitEnabled`, and "installing" is the
  // last step an install records.
  EXPECT_EQ(ops.lastRecord, (UpgradeRecord{UpgradeCommand::install, static_cast<long>(::getpid()), "/opt", "systemd",
                                           true, UpgradeStep::installing}));
}

TEST_F(Upgrade, without_a_previous_agent_nothing_past_the_stop_is_recorded) {
  session_.zelkInstalled = false;
  FakeOperations ops;
  std::ostringstream out;
  ops.failWith("installZelk", "Issue downloading zelk assets: cut");
  EXPECT_EQ(installInPlace(session_, out, ops, {}), 1);
  EXPECT_EQ(ops.progress, (Calls{"stopped", "forgotten"}));
  // The second "stopZelk" belongs to the rollback. With no previous agent there is no backup to
  // restore and nothing to start again, so the undo ends there.
  EXPECT_EQ(ops.calls, (Calls{"runningAsRoot", "stopZelk", "installZelk", "stopZelk"}));
}

TEST_F(Upgrade, each_failure_point_of_a_password_change_puts_the_configuration_back) {
  // The calls up to and including the password change, shared by the cases that get that far.
  const Calls head{"stopZelk", "backupZelkConfig", "changeZelkConfigPassword " + kConf + " n3w"};
  // The rollback once conf.json has been copied aside. The configuration goes back before the
  // start, so that the agent comes up with the previous password.
  const Calls putBack{"restoreZelkConfig", "stopZelk", "startZelk"};
  // Takes the first list by value and appends to that copy, so `head` and `putBack` can be reused
  // from case to case.
  const auto join = [](Calls a, const Calls& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const struct {
    const char* name;
    // Pairs of an operation and the error it gives. Two entries make the rollback fail as well: in
    // "restore" the start fails first, then putting the configuration back.
    std::vector<std::pair<std::string, std::string>> failures;
    int status;
    Calls calls;
    // A step is listed once its record is written, which for "config-written" is after the change
    // succeeded; the "change" case therefore goes from "config-backup-taken" straight to
    // "forgotten". In "restore" the list ends without "forgotten", because the backup is still
    // needed and the next run must find the record.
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
  // A successful install with `noStart`: there is no "startZelk", and "cleanup" drops the backup
  // once the run is committed.
  const Calls installed{"runningAsRoot", "stopZelk", "backupZelk", "installZelk", "cleanup"};
  const Calls changed{"stopZelk", "backupZelkConfig", "changeZelkConfigPassword " + kConf + " pw"};
  const struct {
    const char* name;
    UpgradeCommand command;
    // The step whose record cannot be written, by its name in the state file.
    const char* failingStep;
    int status;
    Calls calls;
    // The failing step is absent, as only records that were written are listed. When
    // "tree-removed" fails, for example, the file still says "backup-taken" while the tree is
    // gone, and the run goes on to record "installing".
    Calls progress;
    std::string outputTail;
    // Has a default so that only the case without a previous agent needs to spell it out.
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
    // The step is part of the name, so the records of the other steps still succeed.
    ops.failWith(std::string("recordProgress ") + c.failingStep, saveFailure);
    // The session is shared by all the cases, so the password and the installed flag are set anew
    // each time. An install gets no password, and its expected calls hold no password change.
    session_.password = c.command == UpgradeCommand::install ? "" : "pw";
    session_.zelkInstalled = c.agentInstalled;
    // With `noStart` the command itself does not start the agent, so a "startZelk" in the expected
    // calls can only come from the rollback, which runs the stopped agent again regardless of the
    // option.
    const int status = c.command == UpgradeCommand::install
                           ? installInPlace(session_, out, ops, {.noStart = true})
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
  // Overrides the fixture's TMPDIR with a directory that does not exist, so the state file cannot
  // be created.
  const ScopedEnv nowhere("TMPDIR", tmp_ / "missing");
  DeviceOperations ops(t.ctx);
  const Status recorded =
      ops.recordProgress({UpgradeCommand::install, 1, "/opt", "systemd", true, UpgradeStep::stopped});
  ASSERT_FALSE(recorded);
  const std::string state = tmp_ / "missing/zelk.upgrade.state";
  // The message names the state file itself, although the write goes through a new file that is
  // renamed afterwards.
  EXPECT_EQ(recorded.error().text(),
            "Issue saving upgrade state '" + state + "': open " + state + ": no such file or directory");
}

TEST_F(Upgrade, an_interrupt_fails_the_current_step_and_the_rollback_runs_in_full) {
  // Interrupted while the agent stops: the backup step is not even started.
  {
    FakeOperations ops;
    std::ostringstream out;
    // The request arrives during the stop, and the next step is the one that reports it: its
    // heading is printed, then "interrupted".
    ops.onCall = [](const std::string& call) {
      if (call == "stopZelk") cancellation::request();
    };
    EXPECT_EQ(installInPlace(session_, out, ops, {}), 1);
    // "backupZelk" is missing, yet "cleanup" runs because the backup step had been entered. The
    // tree was never removed, so the rollback restores nothing and just starts the agent.
    EXPECT_EQ(ops.calls, (Calls{"runningAsRoot", "stopZelk", "cleanup", "startZelk"}));
    EXPECT_TRUE(out.str().ends_with("Backing up previous zelk version...\ninterrupted\n")) << out.str();
  }
  // The request outlives the run that it interrupted. Without the reset, the next run would be cut
  // short at once.
  cancellation::resetForTesting();
  // Interrupted during the connection check: no further attempt, the logs, then the whole restore.
  {
    FakeOperations ops;
    std::ostringstream out;
    ops.failedChecks = -1;
    // The request comes in the first wait of five seconds. The check that follows is still made,
    // but the second and third attempts are not.
    ops.onSleep = [] { cancellation::request(); };
    ops.onCall = [](const std::string& call) {
      // The rollback is shielded: it never sees the request.
      if (call == "restoreZelk") {
        EXPECT_FALSE(cancellation::requested());
      }
    };
    EXPECT_EQ(installInPlace(session_, out, ops, {}), 1);
    // The calls after the check are the rollback: the new agent is stopped and its files are
    // cleared away before the old tree returns. "cleanup" comes last, so the backup exists until
    // the previous agent has been started.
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
      // Matched by its beginning, since the logged call also carries the path and the password.
      // The change itself completes, and the start is the step that the request stops.
      if (call.starts_with("changeZelkConfigPassword")) cancellation::request();
    };
    EXPECT_EQ(changePasswordCommand(session_, out, ops, {}), 1);
    // The single "startZelk" is the rollback's: the interrupted start never reached the operation,
    // and the configuration is back before the agent runs.
    EXPECT_EQ(ops.calls, (Calls{"stopZelk", "backupZelkConfig", "changeZelkConfigPassword " + kConf + " n3w",
                                "restoreZelkConfig", "stopZelk", "startZelk"}));
    EXPECT_TRUE(out.str().ends_with("Starting Zelk...\ninterrupted\n")) << out.str();
  }
}

}  // namespace
}  // namespace zelkctl
