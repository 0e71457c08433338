#pragma once

// The start-up detection every command runs, and the option settings of install and change-password.

#include <optional>
#include <string>

#include "common/error.hpp"
#include "zelkctl/context.hpp"
#include "zelkctl/options.hpp"

namespace zelkctl {

// Detects the init system, an installed agent and the network configurer, then applies the options in
// order, checking each value. Returns the exit status when a value was rejected (after its message).
std::optional<int> detectAndApplySettings(Context& ctx, const cli::CommandLine& line);

// An installation directory for change-password: one that `validateInstallDir` accepts, holding an agent
// configuration.
Status validateInstallDirForChangePassword(const std::string& dir);

}  // namespace zelkctl
