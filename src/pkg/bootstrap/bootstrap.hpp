#pragma once

// The settings of one agent installation (the record of bootstrap.json) and the device's identity
// (the record of identifier.json).

#include <string>

namespace zelkctl::bootstrap {

inline constexpr const char* defaultInstallDir = "/opt";

struct BootstrapFile {
  std::string CompanyID;
  std::string IdentifierFilepath;
  std::string Platform = "generic";
  std::string InitSystem;
  std::string NetworkConfigurer = "auto";
  bool Local = false;
  std::string InstallDir = defaultInstallDir;
  std::string Version = "latest";

  bool operator==(const BootstrapFile&) const = default;
};

struct Identifier {
  std::string CompanyID;
  std::string UniqueID;

  bool operator==(const Identifier&) const = default;
};

}  // namespace zelkctl::bootstrap
