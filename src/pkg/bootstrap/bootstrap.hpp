#pragma once

// The settings of one agent installation (the record of bootstrap.json) and the device's identity
// (the record of identifier.json).

#include <string>
#include <string_view>

#include "common/error.hpp"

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

// Decodes a bootstrap file's JSON text into `into` the way the agent's JSON decoder does: members in any
// order, keys matched without regard to letter case, unknown keys ignored, null leaving a field as it
// was, and a value of the wrong JSON type an error. Only the fields named in the text change.
Status decodeBootstrapInto(BootstrapFile& into, std::string_view text);

// The text of bootstrap.json: indented by two blanks, members in field order, "company_id" left out when
// empty, no line break at the end.
std::string encodeBootstrap(const BootstrapFile& record);

// The text of identifier.json: both members always present.
std::string encodeIdentifier(const Identifier& record);

// Decodes an identifier file's JSON text into a fresh `Identifier` (missing keys read as empty text).
Result<Identifier> decodeIdentifier(std::string_view text);

}  // namespace zelkctl::bootstrap
