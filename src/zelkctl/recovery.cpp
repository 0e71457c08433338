#include "zelkctl/recovery.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "common/own_file.hpp"
#include "zelkctl/backup.hpp"
#include "zelkctl/layout.hpp"
#include "zelkctl/print_failure.hpp"
#include "zelkctl/session.hpp"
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
  ops.removeInstallLeftovers(record.unpackedTar);
  ops.deleteZelk();
  const Result<Restored> restored = ops.restoreZelk();
  if (!restored) {
    printFailure(out, restored.error());
    printKeptInstallation(out, record.initSystem);
    return false;
  }
  if (restored->notEnabled) printNotEnabled(out, *restored->notEnabled);
  ops.cleanup();
  ops.forgetProgress();
  return true;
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
  if (const Status restored = ops.restoreZelkConfig(); !restored) {
    printFailure(out, restored.error());
    printKeptConfiguration(out);
    return false;
  }
  // The configuration backup stays, as after any password change.
  ops.forgetProgress();
  return true;
}

}  // namespace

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
