#include "zelkctl/upgrade.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "common/cancellation.hpp"
#include "zelkctl/backup.hpp"
#include "zelkctl/initsystem.hpp"
#include "zelkctl/outcome_record.hpp"
#include "zelkctl/print_failure.hpp"
#include "zelkctl/upgrade_state.hpp"

namespace zelkctl {

namespace {

constexpr std::chrono::seconds kCheckWait{5};
constexpr int kCheckAttempts = 3;

Status notWhenCancelled() {
  if (cancellation::requested()) return fail(cancellation::cancelledError());
  return {};
}

// The lines that end a run whose previous installation or configuration could not be put back.
void printKeptInstallation(std::ostream& out, const std::string& initSystem) {
  out << fmt::format("The previous zelk installation is kept in '{}'.\n", archivePath());
  outcome_notes::kept(archivePath());
  if (isSystemd(initSystem)) {
    out << fmt::format("The previous zelk service file is kept in '{}'.\n", unitBackupPath());
    outcome_notes::kept(unitBackupPath());
  }
  out << "Run 'zelkctl start' to put it back.\n";
}

// The same for a staged upgrade whose previous tree waits in `tree`.
void printKeptStagedInstallation(std::ostream& out, const std::string& tree) {
  out << fmt::format("The previous zelk installation is kept in '{}'.\n", tree);
  outcome_notes::kept(tree);
  out << "Run 'zelkctl start' to put it back.\n";
}

void printKeptConfiguration(std::ostream& out) {
  out << fmt::format("The previous zelk configuration is kept in '{}'.\n", getZelkConfigBackupFileName());
  outcome_notes::kept(getZelkConfigBackupFileName());
  out << "Run 'zelkctl start' to put it back.\n";
}

// Why the service of an installation that is back could not be enabled again, and the line that says what
// that means. An installation whose service could not be enabled again is back all the same: it runs, and
// restoring it again would not enable it.
void printNotEnabled(std::ostream& out, const Error& error) {
  printFailure(out, error);
  out << "The previous zelk service is back but not enabled: it will not start at boot until 'systemctl enable "
         "zelk' succeeds.\n";
}

// Starts the agent that is back; a failure is said, and changes nothing more.
void startRestored(std::ostream& out, Operations& ops) {
  if (const Status started = ops.startZelk(); !started) printFailure(out, started.error());
}

}  // namespace

Status awaitConnection(Operations& ops) {
  ops.sleep(kCheckWait);
  for (int attempt = 1;; ++attempt) {
    Status connected = ops.checkZelkConnectionStatus();
    // An interrupt ends the attempts: its rollback is waiting.
    if (connected || attempt == kCheckAttempts || cancellation::requested()) return connected;
    ops.sleep(kCheckWait);
  }
}

bool restoreInstallation(std::ostream& out, Operations& ops, const std::string& initSystem, RestoredAgent agent) {
  // What the run wrote goes first, so that the restore has at least the room the old tree had.
  ops.removeInstallLeftovers();
  ops.deleteZelk();
  const Result<Restored> restored = ops.restoreZelk();
  if (!restored) {
    // The backup and the state file stay: `zelkctl start` puts the installation back later.
    printFailure(out, restored.error());
    printKeptInstallation(out, initSystem);
    return false;
  }
  if (restored->notEnabled) printNotEnabled(out, *restored->notEnabled);
  if (agent == RestoredAgent::run) startRestored(out, ops);
  ops.cleanup();
  ops.forgetProgress();
  return true;
}

bool restoreConfiguration(std::ostream& out, Operations& ops) {
  if (const Status restored = ops.restoreZelkConfig(); !restored) {
    printFailure(out, restored.error());
    printKeptConfiguration(out);
    return false;
  }
  return true;
}

bool switchBackRelease(std::ostream& out, Operations& ops, ReleaseStaging& staging, RestoredAgent agent) {
  if (agent == RestoredAgent::run) ops.stopZelk();
  const Result<Restored> restored = staging.switchBack();
  if (!restored) {
    // The journal stays: the next run puts the previous release back.
    printFailure(out, restored.error());
    printKeptStagedInstallation(out, staging.keptTree());
    return false;
  }
  if (restored->notEnabled) printNotEnabled(out, *restored->notEnabled);
  if (agent == RestoredAgent::run) startRestored(out, ops);
  staging.discard();
  return true;
}

UpgradeTransaction::UpgradeTransaction(Session& session, std::ostream& out, Operations& ops, UpgradeCommand command)
    : s_(session), out_(out), ops_(ops), command_(command) {}

UpgradeTransaction::~UpgradeTransaction() {
  if (!active_) return;
  try {
    rollback();
  } catch (...) {
  }
}

Status UpgradeTransaction::record(UpgradeStep step) {
  return ops_.recordProgress(UpgradeRecord{command_, static_cast<long>(::getpid()), s_.currentBootstrap.InstallDir,
                                           s_.currentBootstrap.InitSystem, s_.zelkWasEnabled, step});
}

Status UpgradeTransaction::stopAgent() {
  active_ = true;
  ops_.takeOverInterrupts();
  ops_.stopZelk();
  // The first record must be written, before anything is changed: it proves that the records which make
  // a killed run recoverable can be. An install on a device without an agent has nothing to put back, so
  // there it is only a record.
  const Status recorded = record(UpgradeStep::stopped);
  const bool nothingToPutBack = command_ == UpgradeCommand::install && !s_.zelkInstalled;
  // Without the record the rollback only runs the agent again: the run has changed nothing.
  if (recorded || nothingToPutBack) outcome_notes::deviceChanged();
  if (!recorded && nothingToPutBack) return {};
  return recorded;
}

Status UpgradeTransaction::backUpInstallation() {
  backupAttempted_ = true;
  ZELK_TRY(notWhenCancelled());
  // Recorded before the tree is removed: from here on, a killed run is undone from the backup. Without this
  // record the tree stays.
  ZELK_TRY(ops_.backupZelk([this] { return record(UpgradeStep::backupTaken); }));
  treeRemoved_ = true;
  // Best effort, as is "installing": a killed run whose state file still says "backup-taken" is put back
  // from the same backup in the same way.
  (void)record(UpgradeStep::treeRemoved);
  return {};
}

Status UpgradeTransaction::install() {
  installAttempted_ = true;
  if (treeRemoved_) (void)record(UpgradeStep::installing);
  ZELK_TRY(notWhenCancelled());
  return ops_.installZelk();
}

Status UpgradeTransaction::backUpConfiguration() {
  backupAttempted_ = true;
  ZELK_TRY(notWhenCancelled());
  ZELK_TRY(ops_.backupZelkConfig());
  // Recorded before conf.json is changed: without this record it is not.
  ZELK_TRY(record(UpgradeStep::configBackupTaken));
  configBackedUp_ = true;
  return {};
}

Status UpgradeTransaction::changePassword(const std::string& confPath, const std::string& password) {
  ZELK_TRY(notWhenCancelled());
  ZELK_TRY(ops_.changeZelkConfigPassword(confPath, password));
  // Best effort: a killed run whose state file still says "config-backup-taken" is put back from the same
  // backup in the same way.
  if (configBackedUp_) (void)record(UpgradeStep::configWritten);
  return {};
}

Status UpgradeTransaction::startAgent() {
  ZELK_TRY(notWhenCancelled());
  return ops_.startZelk();
}

void UpgradeTransaction::commit() {
  if (!active_) return;
  // The new installation runs: the backup of the old one would only hold its private files in the
  // temporary directory (often memory) until the next reboot.
  if (treeRemoved_) ops_.cleanup();
  ops_.forgetProgress();
  finish();
}

void UpgradeTransaction::finish() {
  active_ = false;
  ops_.releaseInterrupts();
}

void UpgradeTransaction::rollback() {
  if (!active_) return;
  const cancellation::Shield undoIsNeverCancelled;
  if (command_ == UpgradeCommand::install) {
    rollBackInstall();
  } else {
    rollBackPasswordChange();
  }
  finish();
}

void UpgradeTransaction::rollBackInstall() {
  if (backupAttempted_ && !treeRemoved_) {
    // The backup failed: the installation is untouched. Let the agent run again rather than leave the
    // device without it.
    ops_.cleanup();
    if (s_.zelkInstalled) startRestored(out_, ops_);
    ops_.forgetProgress();
    return;
  }
  if (!installAttempted_) {
    if (s_.zelkInstalled) startRestored(out_, ops_);
    ops_.forgetProgress();
    return;
  }
  ops_.stopZelk();
  if (!treeRemoved_) {
    // Nothing was installed before: the new files stay, the agent stopped.
    ops_.forgetProgress();
    return;
  }
  out_ << "Restoring previous zelk version...\n";
  (void)restoreInstallation(out_, ops_, s_.currentBootstrap.InitSystem, RestoredAgent::run);
}

void UpgradeTransaction::rollBackPasswordChange() {
  if (configBackedUp_) {
    if (!restoreConfiguration(out_, ops_)) return;
    // The agent runs with the configuration it had before.
    ops_.stopZelk();
    startRestored(out_, ops_);
  } else if (s_.zelkInstalled) {
    // The backup, or the record that it was taken, failed: the configuration is untouched.
    startRestored(out_, ops_);
  }
  ops_.forgetProgress();
}

StagedUpgrade::StagedUpgrade(std::ostream& out, Operations& ops, ReleaseStaging& staging)
    : out_(out), ops_(ops), staging_(staging) {}

StagedUpgrade::~StagedUpgrade() {
  if (!active_) return;
  try {
    rollback();
  } catch (...) {
  }
}

Status StagedUpgrade::stage() {
  active_ = true;
  ops_.takeOverInterrupts();
  ZELK_TRY(notWhenCancelled());
  return staging_.stage();
}

Status StagedUpgrade::setPassword(const std::string& password) {
  ZELK_TRY(notWhenCancelled());
  return staging_.setPassword(password);
}

Status StagedUpgrade::prepareSwitch() {
  ZELK_TRY(notWhenCancelled());
  return staging_.prepareSwitch();
}

Status StagedUpgrade::switchReleases() {
  ZELK_TRY(notWhenCancelled());
  switchAttempted_ = true;
  outcome_notes::deviceChanged();
  ops_.stopZelk();
  // An interrupt during the stop: the trees stay as they are, and the rollback runs the old agent again.
  ZELK_TRY(notWhenCancelled());
  return staging_.switchReleases();
}

Status StagedUpgrade::startAgent() {
  ZELK_TRY(notWhenCancelled());
  return ops_.startZelk();
}

void StagedUpgrade::commit() {
  if (!active_) return;
  staging_.commit();
  finish();
}

void StagedUpgrade::finish() {
  active_ = false;
  ops_.releaseInterrupts();
}

void StagedUpgrade::rollback() {
  if (!active_) return;
  const cancellation::Shield undoIsNeverCancelled;
  if (switchAttempted_) {
    out_ << "Restoring previous zelk version...\n";
    (void)switchBackRelease(out_, ops_, staging_, RestoredAgent::run);
  } else {
    staging_.discard();
  }
  finish();
}

}  // namespace zelkctl
