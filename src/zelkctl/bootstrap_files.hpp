#pragma once

// Reading a bootstrap file into the run's settings, and writing and reading the identifier file.

#include <string>

#include "common/error.hpp"
#include "zelkctl/context.hpp"

namespace zelkctl {

// Decodes the bootstrap file at `path` into `currentBootstrap`. Ends the run with status 1 after a
// message when the file cannot be read or decoded, or names neither a company nor an identifier file.
void readBootstrapFile(Context& ctx, const std::string& path);

// Writes `currentIdentifier` to `path`, creating the installation directory first when it is missing
// (ending the run with status 1 when that fails).
Status writeIdentifierFile(Context& ctx, const std::string& path);

// Replaces `currentIdentifier` with the identifier file at `path`; on failure it stays unchanged.
Status readIdentifierFile(Context& ctx, const std::string& path);

}  // namespace zelkctl
