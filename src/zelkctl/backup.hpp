#pragma once

// Saving an installed agent (its tree and unit file) and its configuration in the temporary directory,
// and putting them back.

#include <string>

#include "common/error.hpp"
#include "zelkctl/context.hpp"

namespace zelkctl {

// `TMPDIR`, or "/tmp" when it is unset or empty; looked up on every use.
std::string tempDir();
std::string getZelkConfigBackupFileName();

// Archives the agent tree (and under systemd its unit file, noting whether the service was enabled), then
// removes both. A failure leaves the installation in place.
Status backupZelk(Context& ctx);
// Unpacks the archived tree back where it was saved from, and the unit file; a service that was enabled
// is enabled again.
Status restoreZelk(Context& ctx);
// Removes the installation backup files.
void cleanup(Context& ctx);
Status backupZelkConfig(Context& ctx);
Status restoreZelkConfig(Context& ctx);

}  // namespace zelkctl
