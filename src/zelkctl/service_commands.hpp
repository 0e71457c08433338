#pragma once

// The uninstall, start and stop commands. Each returns the run's exit status.

#include <ostream>

#include "zelkctl/operations.hpp"

namespace zelkctl {

int uninstallCommand(std::ostream& out, Operations& ops);
int startCommand(std::ostream& out, Operations& ops);
int stopCommand(std::ostream& out, Operations& ops);

}  // namespace zelkctl
