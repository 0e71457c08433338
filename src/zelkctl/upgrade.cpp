#include "zelkctl/upgrade.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/cancellation.hpp"
#include "common/path.hpp"
#include "zelkctl/backup.hpp"
#include "zelkctl/initsystem.hpp"
#include "zelkctl/layout.hpp"
#include "zelkctl/print_failure.hpp"
#include "zelkctl/upgrade_state.hpp"

namespace zelkctl {

namespace {

Status notWhenCancelled() {
  if (cancellation::requested()) return fail(cancellation::cancelledError());
  return {};
}

// A regular file of this user: a backup that another user planted in the temporary directory is not one.
Status checkOwnBackup(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(Error::fromErrno("open", path, errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return fail(fmt::format("open {}: not a regular file of this user", path));
  }
  return {};
}

bool changedSomething(const UpgradeRecord& record) {
  if (!record.step) return false;
  switch (*record.step) {
    case UpgradeStep::backupTaken:
    case UpgradeStep::treeRemoved:
    case UpgradeStep::installing:
      return record.command == UpgradeCommand::install;
    case UpgradeStep::configBackupTaken:
    case UpgradeStep::configWritten:
      return record.command == UpgradeCommand::changePassword;
    case UpgradeStep::stopped:
      return false;
  }
  return false;
}

// Puts the installation that `record`'s run replaced back; true on success.
bool recoverInstallation(Context& ctx, const UpgradeRecord& record) {
  std::ostream& out = ctx.out;
  out << fmt::format("Found an interrupted zelk upgrade; putting the previous installation back from '{}'.\n",
                     archivePath());
  if (const Status own = checkOwnBackup(archivePath()); !own) {
    // Nothing left to put back: say why and forget the run, so later runs are not stopped by it.
    printFailure(out, Error::wrap("Issue restoring backup Zelk", own.error()));
    removeUpgradeState();
    return false;
  }
  stopZelk(ctx);
  removeBundleLeftovers(record.installDir, record.unpackedTar);
  deleteZelk(ctx);
  const Result<Restored> restored = restoreZelk(ctx);
  if (!restored) {
    printFailure(out, restored.error());
    printKeptInstallation(out, record.initSystem);
    return false;
  }
  if (restored->notEnabled) printNotEnabled(out, *restored->notEnabled);
  cleanup(ctx);
  removeUpgradeState();
  return true;
}

// Puts the configuration that `record`'s run changed back; true on success.
bool recoverConfiguration(Context& ctx) {
  std::ostream& out = ctx.out;
  const std::string backup = getZelkConfigBackupFileName();
  out << fmt::format("Found an interrupted zelk password change; putting the previous configuration back from '{}'.\n",
                     backup);
  if (const Status own = checkOwnBackup(backup); !own) {
    const std::string conf = zelkConfPath(ctx.session.currentBootstrap.InstallDir);
    printFailure(out, Error::wrap(fmt::format("Issue restoring zelk config file '{}'", conf), own.error()));
    removeUpgradeState();
    return false;
  }
  stopZelk(ctx);
  if (const Status restored = restoreZelkConfig(ctx); !restored) {
    printFailure(out, restored.error());
    printKeptConfiguration(out);
    return false;
  }
  // The configuration backup stays, as after any password change.
  removeUpgradeState();
  return true;
}

}  // namespace

void printKeptInstallation(std::ostream& out, const std::string& initSystem) {
  out << fmt::format("The previous zelk installation is kept in '{}'.\n", archivePath());
  if (isSystemd(initSystem)) out << fmt::format("The previous zelk service file is kept in '{}'.\n", unitBackupPath());
  out << "Run 'zelkctl start' to put it back.\n";
}

void printNotEnabled(std::ostream& out, const Error& error) {
  printFailure(out, error);
  out << "The previous zelk service is back but not enabled: it will not start at boot until 'systemctl enable "
         "zelk' succeeds.\n";
}

void printKeptConfiguration(std::ostream& out) {
  out << fmt::format("The previous zelk configuration is kept in '{}'.\n", getZelkConfigBackupFileName());
  out << "Run 'zelkctl start' to put it back.\n";
}

namespace {

// Whether `name` is a temporary file of our writers (".<name>.tmp-XXXXXXXX"): the unpacking of a bundle that
// was killed half-way leaves one beside the bundle, before its name is known.
bool isOurTemporary(std::string_view name) {
  const std::size_t mark = name.rfind(".tmp-");
  if (!name.starts_with('.') || mark == std::string_view::npos || mark == 0) return false;
  const std::string_view suffix = name.substr(mark + 5);
  if (suffix.empty()) return false;
  for (const char c : suffix) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

}  // namespace

void removeBundleLeftovers(const std::string& installDir, const std::string& unpackedTar) {
  std::error_code ignored;
  std::filesystem::remove(path::join({installDir, "assets.tar.gz"}), ignored);
  if (!unpackedTar.empty() && path::dir(unpackedTar) == path::clean(installDir)) {
    std::filesystem::remove(unpackedTar, ignored);
  }
  std::error_code error;
  std::vector<std::filesystem::path> temporaries;
  for (auto it = std::filesystem::directory_iterator(installDir, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::error_code typeError;
    if (it->is_regular_file(typeError) && !it->is_symlink(typeError) &&
        isOurTemporary(it->path().filename().string())) {
      temporaries.push_back(it->path());
    }
  }
  for (const auto& temporary : temporaries) std::filesystem::remove(temporary, ignored);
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
                                           s_.currentBootstrap.InitSystem, s_.zelkWasEnabled, step, ""});
}

Status UpgradeTransaction::stopAgent() {
  active_ = true;
  ops_.takeOverInterrupts(true);
  ops_.stopZelk();
  // The first record must be written, before anything is changed: it proves that the records which make
  // a killed run recoverable can be. An install on a device without an agent has nothing to put back, so
  // there it is only a record.
  const Status recorded = record(UpgradeStep::stopped);
  if (!recorded && command_ == UpgradeCommand::install && !s_.zelkInstalled) return {};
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
  ops_.takeOverInterrupts(false);
}

void UpgradeTransaction::startAgain() {
  if (const Status started = ops_.startZelk(); !started) printFailure(out_, started.error());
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
    if (s_.zelkInstalled) startAgain();
    ops_.forgetProgress();
    return;
  }
  if (!installAttempted_) {
    if (s_.zelkInstalled) startAgain();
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
  // What this run wrote goes first, so that the restore has at least the room the old tree had.
  ops_.removeInstallLeftovers();
  ops_.deleteZelk();
  const Result<Restored> restored = ops_.restoreZelk();
  if (!restored) {
    // The backup and the state file stay: `zelkctl start` puts the installation back later.
    printFailure(out_, restored.error());
    printKeptInstallation(out_, s_.currentBootstrap.InitSystem);
    return;
  }
  // An installation whose service could not be enabled again is back all the same: it runs, and restoring
  // it again would not enable it.
  if (restored->notEnabled) printNotEnabled(out_, *restored->notEnabled);
  startAgain();
  ops_.cleanup();
  ops_.forgetProgress();
}

void UpgradeTransaction::rollBackPasswordChange() {
  if (configBackedUp_) {
    if (const Status restored = ops_.restoreZelkConfig(); !restored) {
      printFailure(out_, restored.error());
      printKeptConfiguration(out_);
      return;
    }
    // The agent runs with the configuration it had before.
    ops_.stopZelk();
    startAgain();
  } else if (s_.zelkInstalled) {
    // The backup, or the record that it was taken, failed: the configuration is untouched.
    startAgain();
  }
  ops_.forgetProgress();
}

std::optional<int> recoverInterruptedUpgrade(Context& ctx) {
  const std::optional<UpgradeRecord> record = readUpgradeState();
  if (!record) return std::nullopt;
  if (!changedSomething(*record)) {
    // The run had stopped the agent and changed nothing more; the command itself starts or backs it up.
    removeUpgradeState();
    return std::nullopt;
  }
  // The operations work on the run's own settings; the start-up detection sets them anew afterwards.
  bootstrap::BootstrapFile& settings = ctx.session.currentBootstrap;
  const std::string installDir = settings.InstallDir;
  const std::string initSystem = settings.InitSystem;
  const bool wasEnabled = ctx.session.zelkWasEnabled;
  settings.InstallDir = record->installDir;
  settings.InitSystem = record->initSystem;
  ctx.session.zelkWasEnabled = record->unitEnabled;
  const bool recovered =
      record->command == UpgradeCommand::install ? recoverInstallation(ctx, *record) : recoverConfiguration(ctx);
  settings.InstallDir = installDir;
  settings.InitSystem = initSystem;
  ctx.session.zelkWasEnabled = wasEnabled;
  if (!recovered) return 1;
  return std::nullopt;
}

void discardInterruptedUpgrade() {
  const std::optional<UpgradeRecord> record = readUpgradeState();
  if (!record) return;
  std::error_code ignored;
  if (record->command == UpgradeCommand::install) {
    std::filesystem::remove(archivePath(), ignored);
    std::filesystem::remove(unitBackupPath(), ignored);
  } else {
    std::filesystem::remove(getZelkConfigBackupFileName(), ignored);
  }
  removeUpgradeState();
}

}  // namespace zelkctl
