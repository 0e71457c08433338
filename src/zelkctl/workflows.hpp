#pragma once

// The install and change-password commands. Each returns the run's exit status.

#include "zelkctl/operations.hpp"
#include "zelkctl/options.hpp"
#include "zelkctl/session.hpp"
#include "zelkctl/staging.hpp"

namespace zelkctl {

// An upgrade of an installed agent stages the new release through `staging` where the partition has room.
int installCommand(Session& session, std::ostream& out, Operations& ops, ReleaseStaging& staging,
                   const cli::InstallOptions& options);
int changePasswordCommand(Session& session, std::ostream& out, Operations& ops,
                          const cli::ChangePasswordOptions& options);

}  // namespace zelkctl
