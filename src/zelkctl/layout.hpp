#pragma once

// Where an installed agent keeps its files below the installation directory.

#include <string>

#include "common/path.hpp"

namespace zelkctl {

// "<installDir>/zelk/conf/conf.json": the agent's settings.
inline std::string zelkConfPath(const std::string& installDir) {
  return path::join({installDir, "zelk", "conf", "conf.json"});
}

// "<installDir>/zelk/conf/bootstrap.json": the settings the tool installed it with.
inline std::string zelkBootstrapPath(const std::string& installDir) {
  return path::join({installDir, "zelk", "conf", "bootstrap.json"});
}

}  // namespace zelkctl
