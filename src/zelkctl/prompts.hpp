#pragma once

// The interactive questions of install and change-password, asked on `ctx.terminal`. Each answer is taken
// as typed. When a question cannot be answered (Ctrl-C, end of input, no terminal) they print
// "Invalid input: <error>" and end the run with status 1.

#include <string>
#include <utility>

#include "zelkctl/context.hpp"

namespace zelkctl {

// The agent's default broker password, which may never be chosen as a new one.
inline constexpr const char* defaultUnsafePassword = "quor416";

// Asks for every install setting and stores the answers in `currentBootstrap` and `currentIdentifier`:
// version, installation directory, platform, network configurer, then how the device is identified (its
// unique ID searched first). Also ends the run with status 1 when the identifier file cannot be read or
// written.
void bootstrapPrompts(Context& ctx);
// Whether a new password may be left blank (the agent then keeps the one it has).
enum class BlankPassword { allowed, refused };
// Why a blank password is refused where it is not allowed, at the prompt or on the command line.
inline constexpr const char* kEmptyPasswordRefused = "Password cannot be empty.";

// Asks for a new password, masked, then for it again until both match. Refuses the default password, and
// the empty one unless `blank` allows it.
std::string promptForPassword(Context& ctx, BlankPassword blank);
// Asks for the installation directory; an empty answer takes the detected directory, else "/opt". The
// answer must be an absolute path.
std::string promptForInstallDir(Context& ctx);
// Asks for the installation directory, then the password (never blank); returns the password and the
// directory, in this order.
std::pair<std::string, std::string> changePasswordPrompts(Context& ctx);

}  // namespace zelkctl
