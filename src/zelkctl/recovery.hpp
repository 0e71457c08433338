#pragma once

// A run that was killed while it changed the device (SIGKILL, the OOM killer, a power cut) leaves its
// progress record behind. The next run that changes the device puts back what the killed one changed; an
// uninstall forgets it.

#include <optional>
#include <ostream>

#include "zelkctl/context.hpp"
#include "zelkctl/operations.hpp"
#include "zelkctl/upgrade_state.hpp"

namespace zelkctl {

// Run before the start-up detection of install, change-password and start: when a state file shows that
// an earlier run was killed after it changed the installation or configuration, says so in one line and
// puts the previous one back (a state file of a run that changed nothing is only removed). The work is done
// with the killed run's own settings, not this run's. Returns the exit status when the command has to end
// here (the previous installation could not be put back).
std::optional<int> recoverInterruptedUpgrade(const Context& ctx);

// Puts back what the run of `record`, which changed something, had changed, through `ops` working with that
// run's settings; true on success.
bool recoverUpgrade(const UpgradeRecord& record, std::ostream& out, Operations& ops);

// For uninstall: forgets an interrupted run, removing its state file and the backups it took.
void discardInterruptedUpgrade();

}  // namespace zelkctl
