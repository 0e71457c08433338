#include "zelkctl/recovery.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/own_file.hpp"
#include "common/path.hpp"
#include "pkg/bootstrap/bootstrap.hpp"
#include "pkg/filesystemhelper/filesystemhelper.hpp"
#include "zelkctl/backup.hpp"
#include "zelkctl/initsystem.hpp"
#include "zelkctl/layout.hpp"
#include "zelkctl/print_failure.hpp"
#include "zelkctl/session.hpp"
#include "zelkctl/staging.hpp"
#include "zelkctl/switch_journal.hpp"
#include "zelkctl/upgrade.hpp"

namespace zelkctl {

namespace {

// Whether the run of `record` had changed the installation or configuration when it stopped.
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
bool recoverInstallation(const UpgradeRecord& record, std::ostream& out, Operations& ops) {
  out << fmt::format("Found an interrupted zelk upgrade; putting the previous installation back from '{}'.\n",
                     archivePath());
  // A backup that another user planted in the temporary directory is not one.
  if (const Status own = checkOwnFile(archivePath()); !own) {
    // Nothing left to put back: say why and forget the run, so later runs are not stopped by it.
    printFailure(out, Error::wrap("Issue restoring backup Zelk", own.error()));
    ops.forgetProgress();
    return false;
  }
  ops.stopZelk();
  return restoreInstallation(out, ops, record.initSystem, RestoredAgent::leave);
}

// Puts the configuration that `record`'s run changed back; true on success.
bool recoverConfiguration(const UpgradeRecord& record, std::ostream& out, Operations& ops) {
  const std::string backup = getZelkConfigBackupFileName();
  out << fmt::format("Found an interrupted zelk password change; putting the previous configuration back from '{}'.\n",
                     backup);
  if (const Status own = checkOwnFile(backup); !own) {
    const std::string conf = zelkConfPath(record.installDir);
    printFailure(out, Error::wrap(fmt::format("Issue restoring zelk config file '{}'", conf), own.error()));
    ops.forgetProgress();
    return false;
  }
  ops.stopZelk();
  if (!restoreConfiguration(out, ops)) return false;
  // The configuration backup stays, as after any password change.
  ops.forgetProgress();
  return true;
}

// Finishes or undoes the switch journalled in `journal`; false when the previous release could not be put
// back.
bool recoverSwitch(const Context& ctx, const SwitchJournal& journal) {
  std::ostream& out = ctx.out;
  // The interrupted run's settings, not this run's.
  Session interrupted;
  interrupted.currentBootstrap.InstallDir = journal.installDir;
  interrupted.currentBootstrap.InitSystem = journal.initSystem;
  Context recovering = ctx.withSession(interrupted);
  DeviceOperations ops(recovering);
  DeviceReleaseStaging staging(recovering, journal);
  if (staging.committed()) {
    // The new release had proved itself; only the removal of the previous one was left.
    staging.commit();
    return true;
  }
  if (staging.restoring()) {
    // The interrupted run had already said that it puts the previous release back.
    out << fmt::format("Found an interrupted zelk upgrade; putting the previous installation back from '{}'.\n",
                       staging.keptTree());
    return switchBackRelease(out, ops, staging, RestoredAgent::run);
  }
  if (!staging.switched()) {
    out << "Found an interrupted zelk upgrade that had not switched releases; removing its staged release.\n";
    return switchBackRelease(out, ops, staging, RestoredAgent::leave);
  }
  out << "Found an interrupted zelk upgrade; checking the release it switched to.\n";
  Status running = staging.activate();
  if (running) running = ops.startZelk();
  if (running) running = awaitConnection(ops);
  if (running) {
    out << "The new zelk release is connected; removing the previous one.\n";
    staging.commit();
    return true;
  }
  printFailure(out, running.error());
  out << "The new zelk release did not connect; putting the previous installation back.\n";
  return switchBackRelease(out, ops, staging, RestoredAgent::run);
}

}  // namespace

std::vector<std::string> stagingCandidates(Context& ctx, const std::string& requested) {
  std::vector<std::string> dirs;
  for (std::string dir : {unitInstallDir(ctx), std::string(bootstrap::defaultInstallDir), requested}) {
    if (dir.empty() || dir.front() != '/') continue;
    dir = path::clean(dir);
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
  }
  return dirs;
}

std::optional<int> recoverInterruptedSwitch(const Context& ctx, const std::vector<std::string>& dirs) {
  for (const std::string& dir : dirs) {
    if (!filesystemhelper::Exists(stagingDir(dir)).value_or(false)) continue;
    const auto journal = readSwitchJournal(switchJournalPath(dir));
    if (!journal || !*journal || path::clean((*journal)->installDir) != dir) {
      // Staging cut off before its journal was complete, or after the switch was committed: leftovers.
      (void)removeWithoutFollowing(stagingDir(dir));
      continue;
    }
    if (!recoverSwitch(ctx, **journal)) return 1;
  }
  return std::nullopt;
}

void discardStaging(const std::vector<std::string>& dirs) {
  for (const std::string& dir : dirs) (void)removeWithoutFollowing(stagingDir(dir));
}

bool recoverUpgrade(const UpgradeRecord& record, std::ostream& out, Operations& ops) {
  return record.command == UpgradeCommand::install ? recoverInstallation(record, out, ops)
                                                   : recoverConfiguration(record, out, ops);
}

std::optional<int> recoverInterruptedUpgrade(const Context& ctx) {
  const std::optional<UpgradeRecord> record = readUpgradeState();
  if (!record) return std::nullopt;
  if (!changedSomething(*record)) {
    // The run had stopped the agent and changed nothing more; the command itself starts or backs it up.
    removeUpgradeState();
    return std::nullopt;
  }
  // The killed run's settings, not this run's: the start-up detection sets this run's afterwards.
  Session killed;
  killed.currentBootstrap.InstallDir = record->installDir;
  killed.currentBootstrap.InitSystem = record->initSystem;
  killed.zelkWasEnabled = record->unitEnabled;
  Context recovering = ctx.withSession(killed);
  DeviceOperations ops(recovering);
  if (!recoverUpgrade(*record, ctx.out, ops)) return 1;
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
