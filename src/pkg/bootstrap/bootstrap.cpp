#include "pkg/bootstrap/bootstrap.hpp"

#include <utility>

#include "common/json.hpp"
#include "common/json_record.hpp"

namespace zelkctl::bootstrap {

namespace {

using zelkctl::json::boolField;
using zelkctl::json::RecordFields;
using zelkctl::json::textField;

// The keys of both files, shared by their encoders and decoders.
constexpr const char* kCompanyID = "company_id";
constexpr const char* kIdentifierFilepath = "identifier_filepath";
constexpr const char* kPlatform = "platform";
constexpr const char* kInitSystem = "init_system";
constexpr const char* kNetworkConfigurer = "network_configurer";
constexpr const char* kLocal = "local";
constexpr const char* kInstallDir = "install_dir";
constexpr const char* kVersion = "version";
constexpr const char* kUniqueID = "unique_id";

}  // namespace

// Nested values of unknown keys are only checked, never copied, so their depth costs neither stack nor
// memory; numbers are never converted, so a number no field takes (1e999 under an unknown key) is not an
// error, as for the agent.
Status decodeBootstrapInto(BootstrapFile& into, std::string_view text) {
  BootstrapFile decoded = into;
  const RecordFields fields = {
      textField(kCompanyID, decoded.CompanyID),
      textField(kIdentifierFilepath, decoded.IdentifierFilepath),
      textField(kPlatform, decoded.Platform),
      textField(kInitSystem, decoded.InitSystem),
      textField(kNetworkConfigurer, decoded.NetworkConfigurer),
      boolField(kLocal, decoded.Local),
      textField(kInstallDir, decoded.InstallDir),
      textField(kVersion, decoded.Version),
  };
  ZELK_TRY(zelkctl::json::decodeRecord(text, "BootstrapFile", fields));
  into = std::move(decoded);
  return {};
}

std::string encodeBootstrap(const BootstrapFile& record) {
  return zelkctl::json::encodeIndented(zelkctl::json::ObjectBuilder()
                                           .stringOmitEmpty(kCompanyID, record.CompanyID)
                                           .string(kIdentifierFilepath, record.IdentifierFilepath)
                                           .string(kPlatform, record.Platform)
                                           .string(kInitSystem, record.InitSystem)
                                           .string(kNetworkConfigurer, record.NetworkConfigurer)
                                           .boolean(kLocal, record.Local)
                                           .string(kInstallDir, record.InstallDir)
                                           .string(kVersion, record.Version)
                                           .build());
}

std::string encodeIdentifier(const Identifier& record) {
  return zelkctl::json::encodeIndented(
      zelkctl::json::ObjectBuilder().string(kCompanyID, record.CompanyID).string(kUniqueID, record.UniqueID).build());
}

Result<Identifier> decodeIdentifier(std::string_view text) {
  Identifier decoded;
  ZELK_TRY(zelkctl::json::decodeRecord(
      text, "Identifier", {textField(kCompanyID, decoded.CompanyID), textField(kUniqueID, decoded.UniqueID)}));
  return decoded;
}

}  // namespace zelkctl::bootstrap
