#pragma once

// The journal of a staged upgrade's switch. The new release is built beside the running one; before the
// running agent is stopped, this record goes to the installation's own file system (not the temporary
// directory, which is memory on most devices), so that after a power cut or a kill the next run can tell
// which tree is where, by device and inode, and finish or undo the switch. It holds no secret.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zelkctl {

// A directory as the file system knows it: it keeps these across renames and reboots.
struct TreeId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  bool operator==(const TreeId&) const = default;
};

// The identity of the directory at `path` (not followed when it is a link); nothing when there is none.
std::optional<TreeId> treeIdAt(const std::string& path);

struct SwitchJournal {
  std::string installDir;   // the new tree goes to <installDir>/zelk
  std::string previousDir;  // the running agent's installation directory (installDir, or the one it leaves)
  TreeId staged;            // the new release's tree
  // What was at <installDir>/zelk when the switch was prepared; nothing when the directory held no tree.
  std::optional<TreeId> replaced;
  std::string initSystem;  // "systemd" or empty
  // The unit file's text before the switch; nothing when there was none.
  std::optional<std::string> previousUnit;
  std::string newUnit;               // the unit file the switch writes (empty without systemd)
  bool previousUnitEnabled = false;  // the previous service started at boot
  // The new release proved itself: what is left of the previous one only waits to be removed.
  bool committed = false;
  // The run decided to put the previous release back: a later run does so whatever the new one does.
  bool restoring = false;

  bool operator==(const SwitchJournal&) const = default;
};

// The JSON text of a journal and back. A text that is not a journal of this tool reads as nothing.
std::string encodeSwitchJournal(const SwitchJournal& journal);
std::optional<SwitchJournal> decodeSwitchJournal(std::string_view text);

// Writes the journal at `path` durably: a new file flushed, renamed over the name, the directory flushed.
Status writeSwitchJournal(const std::string& path, const SwitchJournal& journal);

// The journal at `path`: nothing when there is none; an error when something is there that is not a regular
// file of this user or not a journal.
Result<std::optional<SwitchJournal>> readSwitchJournal(const std::string& path);

// Where a run that decided to put the previous release back says so when the journal cannot be written (a
// file system gone read-only): `tempDir()` joined with "zelk.switch.undo", naming the installation directory.
std::string switchUndoPath();
// Marks, reads and clears that decision for `installDir`; a marker that is not a regular file of this user
// counts as none.
void markSwitchUndo(const std::string& installDir);
bool switchUndoMarked(const std::string& installDir);
void clearSwitchUndo();

}  // namespace zelkctl
