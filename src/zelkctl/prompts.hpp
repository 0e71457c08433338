#pragma once

// The interactive questions of install and change-password.

#include <string>
#include <utility>

#include "zelkctl/context.hpp"

namespace zelkctl {

// Asks for every install setting; ends the run with status 1 on bad input.
void bootstrapPrompts(Context& ctx);
// Asks for a new password twice, masked; empty only when `allowBlank`.
std::string promptForPassword(Context& ctx, bool allowBlank);
// Asks for the installation directory, then the password.
std::pair<std::string, std::string> changePasswordPrompts(Context& ctx);

}  // namespace zelkctl
