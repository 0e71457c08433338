/*
 * Runs the install and change-password commands against fake operations and compares the exit
 * status, the printed text and the order of the recorded calls. A test prepares the session and
 * tells the fake which step fails or what a prompt answers; the command then works on that same
 * session and changes it. The installs go the in-place way, where a transaction stops the agent,
 * backs up an existing installation, replaces it and, if left uncommitted, puts the old one back.
 * The change-password tests build on the same fixture.
 */
#include "zelkctl/workflows.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/fake_operations.hpp"
#include "tests/support/fake_staging.hpp"
#include "tests/support/install_failure_points.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelkctl {
namespace {

using Calls = std::vector<std::string>;
using testsupport::FakeOperations;
using testsupport::installInPlace;

// The session needs no questions: in `arg` mode neither the prompts nor the bootstrap file are
// used. Unless a test says otherwise, no agent is installed and the password is empty, so the
// backup and password steps are skipped.
class InstallWorkflow : public testing::Test {
 protected:
  InstallWorkflow() {
    session_.currentBootstrap.InstallDir = dir_.path();
    session_.settingsMode = SettingsMode::arg;
    session_.bootstrapJSON = "{\n  \"version\": \"latest\"\n}";
  }

  int install(const cli::InstallOptions& options = {}) { return installInPlace(session_, out_, ops_, options); }
  // The path the commands are expected to derive from the install directory, as it appears in the
  // recorded password call.
  std::string conf() const { return dir_ / "zelk/conf/conf.json"; }

  testsupport::TempDir dir_;
  Session session_;
  std::ostringstream out_;
  FakeOperations ops_;
};

TEST_F(InstallWorkflow, a_confirmed_connection_ends_with_success) {
  session_.zelkInstalled = true;
  session_.password = "s3cret";
  // The first check fails and the second succeeds, which gives the two pairs of sleep and check
  // below. The failed attempt prints nothing, as a later one succeeds.
  ops_.failedChecks = 1;
  EXPECT_EQ(install(), 0);
  EXPECT_EQ(ops_.calls, (Calls{"runningAsRoot", "stopZelk", "backupZelk", "installZelk",
                               "changeZelkConfigPassword " + conf() + " s3cret", "startZelk", "sleep 5000",
                               "checkZelkConnectionStatus", "sleep 5000", "checkZelkConnectionStatus", "cleanup"}));
  EXPECT_EQ(out_.str(),
            "Using 'prod' env...\n"
            "Backing up previous zelk version...\n"
            "Installing zelk to '" +
                dir_.path() +
                "/zelk/'...\n"
                "Installed zelk with bootstrap settings (" +
                dir_.path() +
                "/zelk/conf/bootstrap.json):\n"
                "{\n  \"version\": \"latest\"\n}\n"
                "Changing password in zelk config...\n"
                "Starting Zelk...\n"
                "Checking Zelk connection status...\n"
                "Success.\n");
  EXPECT_EQ(session_.bootstrapFilePath, dir_.path() + "/zelk/conf/bootstrap.json");
}

TEST_F(InstallWorkflow, not_root_touches_nothing) {
  ops_.root = false;
  EXPECT_EQ(install(), 1);
  EXPECT_EQ(out_.str(), "Must run as root to install Zelk.\n");
  // The root check comes before the prompts and before the agent is stopped, so a refused run
  // makes no other call.
  EXPECT_EQ(ops_.calls, Calls{"runningAsRoot"});
}

TEST_F(InstallWorkflow, no_start_leaves_the_agent_stopped_without_a_check) {
  EXPECT_EQ(install({.noStart = true}), 0);
  // Nothing was installed, so there is no backup and no cleanup. "Success." here means that the
  // files are in place, not that the agent reached the broker.
  EXPECT_EQ(ops_.calls, (Calls{"runningAsRoot", "stopZelk", "installZelk"}));
  EXPECT_TRUE(out_.str().ends_with("{\n  \"version\": \"latest\"\n}\nSuccess.\n"));
}

TEST_F(InstallWorkflow, settings_come_from_prompts_or_the_bootstrap_file) {
  session_.settingsMode = SettingsMode::prompt;
  // The blank answer replaces this value instead of falling back to it, so no password call
  // appears below.
  session_.password = "from -P";
  ops_.promptedPassword = "";  // blank: keep the agent's password
  EXPECT_EQ(install({.noStart = true}), 0);
  EXPECT_EQ(ops_.calls, (Calls{"runningAsRoot", "bootstrapPrompts", "promptForPassword(blank allowed)", "stopZelk",
                               "installZelk"}));

  // The same fake serves a second run, so the calls of the first have to go.
  ops_.calls.clear();
  session_.settingsMode = SettingsMode::bootstrap;
  session_.password = "pw";
  EXPECT_EQ(install({.bootstrap = "/b.json", .noStart = true}), 0);
  EXPECT_EQ(ops_.calls, (Calls{"runningAsRoot", "readBootstrapFile /b.json", "stopZelk", "installZelk",
                               "changeZelkConfigPassword " + conf() + " pw"}));
}

TEST_F(InstallWorkflow, three_failed_checks_show_the_last_error_and_the_logs_then_restore) {
  session_.zelkInstalled = true;
  // With -1 all three checks fail, not just a given number of them.
  ops_.failedChecks = -1;
  dir_.write("zelk/log/stderr.log", "panic: no broker");
  // Written in the reverse of the order expected below, since the dump sorts by file name.
  dir_.write("zelk/log/zelk.2.log", "second");
  dir_.write("zelk/log/zelk.1.log", "first");
  // Left out because its name lacks "zelk". The archive directory has it in its name but is
  // skipped as a directory, so the file inside is not reached.
  dir_.write("zelk/log/other.log", "not shown");
  dir_.write("zelk/log/zelk-archive/zelk.0.log", "not shown either");
  EXPECT_EQ(install(), 1);
  const std::string out = out_.str();
  // Only the third attempt's error is shown. The logs come before the restoring line because they
  // are read while the transaction is still open; it puts the old version back only as the command
  // returns.
  const std::string tail =
      "Checking Zelk connection status...\n"
      "Unable to connect 3\n\n"
      "Zelk runtime error: \n\npanic: no broker\n\n"
      "Zelk runtime log: \n\nfirst\n\n"
      "Zelk runtime log: \n\nsecond\n\n"
      "Restoring previous zelk version...\n";
  EXPECT_TRUE(out.ends_with(tail)) << out;
  // After the third failed check the rollback stops the new agent before it deletes and restores
  // files, then starts the old one; the cleanup comes last.
  EXPECT_EQ(ops_.calls, (Calls{"runningAsRoot", "stopZelk", "backupZelk", "installZelk", "startZelk", "sleep 5000",
                               "checkZelkConnectionStatus", "sleep 5000", "checkZelkConnectionStatus", "sleep 5000",
                               "checkZelkConnectionStatus", "stopZelk", "removeInstallLeftovers", "deleteZelk",
                               "restoreZelk", "startZelk", "cleanup"}));
}

// What each failure point prints last, and the run's status; what it calls and records is the transaction
// tests' part of the same rows.
TEST_F(InstallWorkflow, each_failure_point_ends_with_its_report_and_status) {
  testsupport::TempDir tmp;
  // The expected texts name the backup's path, so the temporary directory is fixed for this test.
  // `tmp` is declared first and is therefore destroyed after `tmpEnv`.
  const testsupport::ScopedEnv tmpEnv("TMPDIR", tmp.path());
  const std::string kept = "The previous zelk installation is kept in '" + tmp.path() +
                           "/zelk_backup.tar'.\nRun 'zelkctl start' to put it back.\n";
  session_.zelkInstalled = true;
  for (const auto& c : testsupport::installFailurePoints(conf(), kept)) {
    SCOPED_TRACE(c.name);
    // Fresh for every row: a failure arranged for one must not carry over to the next, and
    // `ends_with` must see the text of this run alone.
    FakeOperations ops;
    std::ostringstream out;
    c.arrange(ops);
    // Not empty, so that the run does not skip the password step.
    session_.password = "pw";
    EXPECT_EQ(installInPlace(session_, out, ops, {}), c.status);
    EXPECT_TRUE(out.str().ends_with(c.outputTail)) << out.str();
  }
}

TEST_F(InstallWorkflow, without_a_previous_agent_a_failure_only_stops_the_new_one) {
  // The start fails with no earlier version to go back to: the new agent is stopped, but nothing
  // is deleted, restored or started again.
  ops_.failWith("startZelk", "Unsupported init system");
  EXPECT_EQ(install(), 1);
  EXPECT_EQ(ops_.calls, (Calls{"runningAsRoot", "stopZelk", "installZelk", "startZelk", "stopZelk"}));
  EXPECT_EQ(out_.str().find("Restoring"), std::string::npos);
}

// Calls the command directly, as it has no staging to choose. Unlike an install, it does not ask
// whether it runs as root.
class ChangePasswordWorkflow : public InstallWorkflow {
 protected:
  int change(const cli::ChangePasswordOptions& options = {}) {
    return changePasswordCommand(session_, out_, ops_, options);
  }
};

TEST_F(ChangePasswordWorkflow, changes_restarts_and_confirms) {
  session_.zelkInstalled = true;
  session_.password = "n3w";
  EXPECT_EQ(change(), 0);
  EXPECT_EQ(out_.str(),
            "Backing up zelk config...\nChanging password in zelk config...\nChanged zelk password.\n"
            "Starting Zelk...\nChecking Zelk connection status...\nSuccess.\n");
  // Only the configuration is backed up, not the installation, and no cleanup follows the
  // successful check.
  EXPECT_EQ(ops_.calls, (Calls{"stopZelk", "backupZelkConfig", "changeZelkConfigPassword " + conf() + " n3w",
                               "startZelk", "sleep 5000", "checkZelkConnectionStatus"}));
}

// The password is checked before the transaction begins, so a run that cannot go on does not
// interrupt the agent.
TEST_F(ChangePasswordWorkflow, an_empty_password_stops_nothing) {
  EXPECT_EQ(change(), 1);
  EXPECT_EQ(out_.str(), "Password cannot be empty.\n");
  EXPECT_TRUE(ops_.calls.empty());
}

TEST_F(ChangePasswordWorkflow, prompts_give_the_directory_and_password) {
  session_.settingsMode = SettingsMode::prompt;
  // The password, then the directory. The command stores the directory in the session before it
  // derives the configuration's path, so the call below names `other`.
  ops_.changePasswordAnswers = {"typed", dir_ / "other"};
  EXPECT_EQ(change({.noStart = true}), 0);
  EXPECT_EQ(session_.currentBootstrap.InstallDir, dir_ / "other");
  EXPECT_EQ(ops_.calls, (Calls{"changePasswordPrompts", "stopZelk",
                               "changeZelkConfigPassword " + (dir_ / "other/zelk/conf/conf.json") + " typed"}));
  EXPECT_TRUE(out_.str().ends_with("Changed zelk password.\nSuccess.\n"));
}

TEST_F(ChangePasswordWorkflow, failures_put_the_configuration_back_and_run_the_agent_with_it) {
  session_.zelkInstalled = true;
  session_.password = "n3w";
  ops_.failedChecks = -1;
  EXPECT_EQ(change(), 1);
  // These calls are the rollback: the old configuration is back before the agent is stopped and
  // started, so the agent comes up with the old password. The slice needs at least three calls,
  // which the steps before the failed checks already supply.
  const Calls tail(ops_.calls.end() - 3, ops_.calls.end());
  EXPECT_EQ(tail, (Calls{"restoreZelkConfig", "stopZelk", "startZelk"}));
  // The test's directory holds no agent logs, so the dump adds nothing after the error.
  EXPECT_TRUE(out_.str().ends_with("Unable to connect 3\n\n")) << out_.str();

  FakeOperations noBackup;  // nothing was installed, so nothing is put back
  std::ostringstream out;
  session_.zelkInstalled = false;
  noBackup.failWith("changeZelkConfigPassword", "Issue reading conf file 'x': gone");
  EXPECT_EQ(changePasswordCommand(session_, out, noBackup, {}), 1);
  EXPECT_EQ(out.str(),
            "Changing password in zelk config...\nIssue changing zelk password: Issue reading conf file "
            "'x': gone\n\n");
  // The failed call is the last one: neither a restore nor a start follows it.
  EXPECT_EQ(noBackup.calls.back(), "changeZelkConfigPassword " + conf() + " n3w");
}

}  // namespace
}  // namespace zelkctl
