#pragma once

// The state of one run of the tool. `run` builds it once; workflows and operations take it by
// reference, and tests build one directly.

#include <string>

#include "pkg/bootstrap/bootstrap.hpp"
#include "zelkctl/environments.hpp"

namespace zelkctl {

// Where the install and change-password workflows take their settings from.
enum class SettingsMode {
  arg,        // the command line
  prompt,     // questions on the terminal
  bootstrap,  // a bootstrap file
};

struct Session {
  bootstrap::BootstrapFile currentBootstrap;
  ZelkEnv currentEnv = prodEnv();
  bootstrap::Identifier currentIdentifier;
  std::string bootstrapFilePath;
  bool zelkInstalled = false;
  std::string detectedInstallDir;
  SettingsMode settingsMode = SettingsMode::arg;
  std::string password;         // the new agent password, never printed
  std::string bootstrapJSON;    // the text last written to bootstrap.json
  bool zelkWasEnabled = false;  // the replaced agent's service was enabled when it was backed up
};

}  // namespace zelkctl
