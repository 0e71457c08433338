#pragma once

// Saving an installed agent (its tree and unit file) and its configuration in the temporary directory,
// and putting them back.

#include <functional>
#include <string>

#include "common/error.hpp"
#include "zelkctl/context.hpp"
#include "zelkctl/restored.hpp"

namespace zelkctl {

std::string getZelkConfigBackupFileName();
// `tempDir()` joined with "zelk_backup.tar" and with "zelk.service.backup".
std::string archivePath();
std::string unitBackupPath();

// Archives the agent tree (and under systemd its unit file, noting whether the service was enabled), then
// removes both; `archived` (when set) runs once the backups are complete, before anything is removed, and
// its failure is the backup's. A failure leaves the installation in place. The archive is readable by root
// only.
Status backupZelk(Context& ctx, const std::function<Status()>& archived = {});
// Unpacks the archived tree back where it was saved from, and the unit file; a service that was enabled
// is enabled again. The archive is deleted only once the tree and the unit file are back; a failure to
// enable the service is told in the result and fails nothing.
Result<Restored> restoreZelk(Context& ctx);
// Removes the installation backup files.
void cleanup(Context& ctx);
Status backupZelkConfig(Context& ctx);
Status restoreZelkConfig(Context& ctx);

}  // namespace zelkctl
