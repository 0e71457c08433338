#pragma once

// The progress of an install or a password change, kept in a small file in the temporary directory while
// the run changes the device, so that a run that was killed (SIGKILL, the OOM killer, a power cut) can be
// recognised and undone by the next one. Only this file says that a run was interrupted: backups that a
// finished run leaves behind never do.

#include <optional>
#include <string>

#include "common/error.hpp"

namespace zelkctl {

// Steps, in the order a run passes them.
namespace upgrade_step {
inline constexpr const char* kStopped = "stopped";                        // agent stopped, nothing changed
inline constexpr const char* kBackupTaken = "backup-taken";               // tree and unit archived, removal next
inline constexpr const char* kTreeRemoved = "tree-removed";               // previous installation gone
inline constexpr const char* kInstalling = "installing";                  // new files being written
inline constexpr const char* kConfigBackupTaken = "config-backup-taken";  // conf.json copied aside
inline constexpr const char* kConfigWritten = "config-written";           // new password in conf.json
}  // namespace upgrade_step

inline constexpr const char* kInstallCommand = "install";
inline constexpr const char* kChangePasswordCommand = "change-password";

struct UpgradeRecord {
  std::string command;     // kInstallCommand or kChangePasswordCommand
  long pid = 0;            // the run that wrote it
  std::string installDir;  // where the agent tree is written (<installDir>/zelk)
  std::string initSystem;  // "systemd" or empty
  bool unitEnabled = false;
  std::string step;         // one of upgrade_step
  std::string unpackedTar;  // the inflated bundle in installDir, once known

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
