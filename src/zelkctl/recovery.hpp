#pragma once

// A run that was killed while it changed the device (SIGKILL, the OOM killer, a power cut) leaves its
// progress record behind. The next run that changes the device puts back what the killed one changed; an
// uninstall forgets it.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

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

// The installation directories where an interrupted staged upgrade may have left its staging directory:
// the one the unit file names (whether or not its program is there), the default one and `requested` (the
// command line's, when given).
std::vector<std::string> stagingCandidates(Context& ctx, const std::string& requested);

// Run before the start-up detection of install, change-password and start: finishes or undoes a staged
// switch that a kill or a power cut cut off in one of `dirs`, saying so, and removes staging directories
// left without a journal. A switched release is kept when its agent reaches the broker and switched back
// otherwise. Returns the exit status when the command has to end here (the previous release could not be
// put back).
std::optional<int> recoverInterruptedSwitch(const Context& ctx, const std::vector<std::string>& dirs);

// For uninstall: removes the staging directories in `dirs`, journals and staged trees alike.
void discardStaging(const std::vector<std::string>& dirs);

}  // namespace zelkctl
