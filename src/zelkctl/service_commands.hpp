#pragma once

// The uninstall, start and stop commands. Each returns the run's exit status.

#include "zelkctl/context.hpp"

namespace zelkctl {

int uninstallCommand(Context& ctx);
int startCommand(Context& ctx);
int stopCommand(Context& ctx);

}  // namespace zelkctl
