#pragma once

// Puts one release of the agent on the device: the asset bundle and the agent program, bootstrap.json,
// conf.json pointed at the selected environment, and the systemd unit.

#include <string>

#include "common/error.hpp"
#include "zelkctl/context.hpp"

namespace zelkctl {

// The agent program's architecture name: `targetArch`, with the ARM level appended for "arm".
std::string zelkArchName();

// Points conf.json's broker and platform members at `env` and returns the rewritten text (keys sorted
// at every level). Fails when the text is not a JSON object.
Result<std::string> rewriteConf(std::string_view confText, const ZelkEnv& env);

// Writes the release named by `currentBootstrap.Version` as the tree <root>/zelk: the asset bundle unpacked
// as it downloads, the agent program, bootstrap.json at `bootstrapPath` and conf.json pointed at the run's
// environment. Prints progress lines.
Status installRelease(Context& ctx, const std::string& root, const std::string& bootstrapPath);

// Installs the release under `currentBootstrap.InstallDir` (bootstrap.json at `bootstrapFilePath`) and sets
// up its unit file.
Status installZelk(Context& ctx);

// Removes what an install wrote beside the tree: the bundle <installDir>/assets.tar.gz and the temporary
// files of an unpacking that was cut short.
void removeInstallLeftovers(const std::string& installDir);

}  // namespace zelkctl
