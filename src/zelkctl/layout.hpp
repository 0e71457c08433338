#pragma once

// Where an installed agent keeps its files below the installation directory.

#include <string>

#include "common/path.hpp"

namespace zelkctl {

// "<installDir>/zelk": the agent tree, removed and archived whole.
inline std::string zelkTreePath(const std::string& installDir) { return path::join({installDir, "zelk"}); }

// "<installDir>/zelk/zelk": the agent program.
inline std::string zelkProgramPath(const std::string& installDir) { return path::join({installDir, "zelk", "zelk"}); }

// "<installDir>/zelk/log": where the agent writes its logs.
inline std::string zelkLogDir(const std::string& installDir) { return path::join({installDir, "zelk", "log"}); }

// "<installDir>/zelk/conf/conf.json": the agent's settings.
inline std::string zelkConfPath(const std::string& installDir) {
  return path::join({installDir, "zelk", "conf", "conf.json"});
}

// "<installDir>/zelk/conf/bootstrap.json": the settings the tool installed it with.
inline std::string zelkBootstrapPath(const std::string& installDir) {
  return path::join({installDir, "zelk", "conf", "bootstrap.json"});
}

// "<installDir>/zelk/init/systemd/zelk.service": the release's template of the agent's unit file.
inline std::string zelkUnitTemplatePath(const std::string& installDir) {
  return path::join({installDir, "zelk", "init", "systemd", "zelk.service"});
}

// "<installDir>/identifier.json": the device identity, beside the tree, when no other file is named.
inline std::string identifierPath(const std::string& installDir) { return path::join({installDir, "identifier.json"}); }

// "<installDir>/.zelk.staging": where an upgrade builds the new release beside the running one, private to root.
inline std::string stagingDir(const std::string& installDir) { return path::join({installDir, ".zelk.staging"}); }

// "<installDir>/.zelk.staging/zelk": the staged tree; after the switch, the previous tree until the new agent
// has proved itself.
inline std::string stagedTreePath(const std::string& installDir) {
  return path::join({installDir, ".zelk.staging", "zelk"});
}

// "<installDir>/.zelk.staging/previous": the previous tree, where a file system cannot exchange two names in
// one step and the switch is two renames.
inline std::string stagedPreviousPath(const std::string& installDir) {
  return path::join({installDir, ".zelk.staging", "previous"});
}

// "<installDir>/.zelk.staging/switch.json": the journal of the switch.
inline std::string switchJournalPath(const std::string& installDir) {
  return path::join({installDir, ".zelk.staging", "switch.json"});
}

// The asset bundle's name: its file in the installation directory, and its name in texts.
inline constexpr const char* kBundleName = "assets.tar.gz";

// "<installDir>/assets.tar.gz".
inline std::string bundlePath(const std::string& installDir) { return path::join({installDir, kBundleName}); }

}  // namespace zelkctl
