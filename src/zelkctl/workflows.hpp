#pragma once

// The install and change-password commands. Each returns the run's exit status.

#include "zelkctl/operations.hpp"
#include "zelkctl/options.hpp"
#include "zelkctl/session.hpp"

namespace zelkctl {

int installCommand(Session& session, std::ostream& out, Operations& ops, const cli::InstallOptions& options);
int changePasswordCommand(Session& session, std::ostream& out, Operations& ops,
                          const cli::ChangePasswordOptions& options);

}  // namespace zelkctl
