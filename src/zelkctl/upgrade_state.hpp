#pragma once

// The progress of an install or a password change, kept in a small file in the temporary directory while
// the run changes the device, so that a run that was killed (SIGKILL, the OOM killer, a power cut) can be
// recognised and undone by the next one. Only this file says that a run was interrupted: backups that a
// finished run leaves behind never do.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zelkctl {

// The run that changed the device.
enum class UpgradeCommand { install, changePassword };

// Steps, in the order a run passes them.
enum class UpgradeStep {
  stopped,            // agent stopped, nothing changed
  backupTaken,        // tree and unit archived, removal next
  treeRemoved,        // previous installation gone
  installing,         // new files being written
  configBackupTaken,  // conf.json copied aside
  configWritten,      // new password in conf.json
};

// The step's name in the state file ("stopped", "backup-taken", ...).
std::string_view upgradeStepText(UpgradeStep step);

struct UpgradeRecord {
  UpgradeCommand command = UpgradeCommand::install;
  long pid = 0;            // the run that wrote it
  std::string installDir;  // where the agent tree is written (<installDir>/zelk)
  std::string initSystem;  // "systemd" or empty
  bool unitEnabled = false;
  // Nothing when the file names a step this version does not know: such a run counts as one that changed
  // nothing.
  std::optional<UpgradeStep> step;

  bool operator==(const UpgradeRecord&) const = default;
};

// `tempDir()` joined with "zelk.upgrade.state".
std::string upgradeStatePath();

// Replaces the state file (readable by root only, written through a new file and a rename).
Status writeUpgradeState(const UpgradeRecord& record);

// The recorded state; nothing when there is no state file. A file that is not a regular file of this
// user, or that cannot be decoded, is removed and counts as none: it was not written by a run of this tool.
std::optional<UpgradeRecord> readUpgradeState();

// Removes the state file; a missing file is fine.
void removeUpgradeState();

// The JSON text of a record and back (for the file and for tests).
std::string encodeUpgradeRecord(const UpgradeRecord& record);
std::optional<UpgradeRecord> decodeUpgradeRecord(const std::string& text);

}  // namespace zelkctl
