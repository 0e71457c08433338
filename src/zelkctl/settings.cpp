#include "zelkctl/settings.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "pkg/bootstrap/identifier.hpp"
#include "pkg/filesystemhelper/filesystemhelper.hpp"
#include "zelkctl/bootstrap_files.hpp"
#include "zelkctl/initsystem.hpp"
#include "zelkctl/layout.hpp"
#include "zelkctl/print_failure.hpp"

namespace zelkctl {

namespace {

void detect(Context& ctx) {
  Session& s = ctx.session;
  s.currentBootstrap.InitSystem = initSystemName(getInitSystem(ctx));
  s.detectedInstallDir = detectZelkInstallLocation(ctx);
  if (!s.detectedInstallDir.empty()) {
    s.currentBootstrap.InstallDir = s.detectedInstallDir;
    s.currentBootstrap.InitSystem = initSystemName(InitSystem::systemd);
  }
  // An agent program that cannot be examined counts as installed: only one known to be absent is not.
  s.zelkInstalled = filesystemhelper::Exists(zelkProgramPath(s.currentBootstrap.InstallDir)).value_or(true);
  s.currentBootstrap.NetworkConfigurer = autoDetectNetworkConfigurer(ctx);
}

// A check of an option's value, once the value is in the settings: the message that rejects it (its line
// break is added where it is printed), or nothing when it passes.
using Rejection = std::optional<std::string>;
using Check = Rejection (*)(Context& ctx, const cli::CommandLine& line, const std::string& value);

// One setting option: where its value comes from, the setting it fills, and its check.
struct OptionSetting {
  const std::string& (*value)(const cli::CommandLine& line);  // empty: the option was not given
  std::string bootstrap::BootstrapFile::*setting;
  Check check;
};

template <std::string cli::InstallOptions::*Member>
const std::string& installOption(const cli::CommandLine& line) {
  return line.install.*Member;
}

template <std::string cli::ChangePasswordOptions::*Member>
const std::string& changePasswordOption(const cli::CommandLine& line) {
  return line.changePassword.*Member;
}

// A company ID wins over an identifier file.
const std::string& identifierFileWithoutCompany(const cli::CommandLine& line) {
  static const std::string kNone;
  return line.install.companyId.empty() ? line.install.identifierFilepath : kNone;
}

Rejection rejectedDirectory(const std::string& dir, const Status& valid) {
  if (valid) return std::nullopt;
  return fmt::format("Invalid install directory '{}': {}", dir, valid.error().text());
}

Rejection absoluteDirectory(Context&, const cli::CommandLine&, const std::string& dir) {
  return rejectedDirectory(dir, validateInstallDir(dir));
}

Rejection installedDirectory(Context&, const cli::CommandLine&, const std::string& dir) {
  return rejectedDirectory(dir, validateInstallDirForChangePassword(dir));
}

// The one-line listing of a value missing from a catalogue list.
Rejection unlisted(const std::string& value, const std::vector<std::string>& list, const char* head) {
  if (std::find(list.begin(), list.end(), value) != list.end()) return std::nullopt;
  std::string line = fmt::format(fmt::runtime(head), value);
  for (const auto& entry : list) line += fmt::format("'{}' ", entry);
  return line + "]";
}

Rejection listedPlatform(Context& ctx, const cli::CommandLine&, const std::string& value) {
  return unlisted(value, ctx.catalogue.getZelkPlatforms(), "Invalid platform '{}'. Available platforms: [ ");
}

Rejection listedNetworkConfigurer(Context& ctx, const cli::CommandLine&, const std::string& value) {
  if (value == "auto" || value == "none") return std::nullopt;
  return unlisted(value, ctx.catalogue.getZelkNetworkConfigurers(),
                  "Invalid network configurer '{}'. Available network configurers: [ ");
}

Rejection listedVersion(Context& ctx, const cli::CommandLine&, const std::string& value) {
  return unlisted(value, ctx.catalogue.getZelkVersions(), "Invalid zelk install version '{}'. Available versions: [ ");
}

Rejection savedIdentifier(Context& ctx, const cli::CommandLine& line, const std::string& companyId) {
  Session& s = ctx.session;
  s.currentIdentifier.CompanyID = companyId;
  // A unique ID given on the command line makes the (possibly slow) search unnecessary.
  if (!line.install.uniqueId.empty()) {
    s.currentIdentifier.UniqueID = line.install.uniqueId;
  } else {
    auto sources = ctx.identitySources();
    s.currentIdentifier.UniqueID = bootstrap::GetOSUniqueID(sources);
  }
  bootstrap::BootstrapFile& settings = s.currentBootstrap;
  settings.IdentifierFilepath = identifierPath(settings.InstallDir);
  if (const Status written = writeIdentifierFile(ctx, settings.IdentifierFilepath); !written) {
    return fmt::format("Issue saving identifier file: {}", written.error().text());
  }
  return std::nullopt;
}

Rejection readIdentifier(Context& ctx, const cli::CommandLine&, const std::string& path) {
  if (const Status read = readIdentifierFile(ctx, path); !read) {
    return fmt::format("Issue reading identifier file: {}", read.error().text());
  }
  return std::nullopt;
}

using bootstrap::BootstrapFile;
using cli::ChangePasswordOptions;
using cli::InstallOptions;

// Applied in this order; each option given puts the settings in mode "arg".
constexpr OptionSetting kOptionSettings[] = {
    {installOption<&InstallOptions::installDir>, &BootstrapFile::InstallDir, absoluteDirectory},
    {changePasswordOption<&ChangePasswordOptions::installDir>, &BootstrapFile::InstallDir, installedDirectory},
    {installOption<&InstallOptions::platform>, &BootstrapFile::Platform, listedPlatform},
    {installOption<&InstallOptions::networkConfigurer>, &BootstrapFile::NetworkConfigurer, listedNetworkConfigurer},
    {installOption<&InstallOptions::installVersion>, &BootstrapFile::Version, listedVersion},
    {installOption<&InstallOptions::companyId>, &BootstrapFile::CompanyID, savedIdentifier},
    {identifierFileWithoutCompany, &BootstrapFile::IdentifierFilepath, readIdentifier},
};

}  // namespace

Status validateInstallDirForChangePassword(const std::string& dir) {
  ZELK_TRY(validateInstallDir(dir));
  // Only a configuration known to be absent refuses the directory; one that cannot be examined is tried.
  if (!filesystemhelper::Exists(zelkConfPath(dir)).value_or(true)) {
    return fail("Zelk is not installed in that directory");
  }
  return {};
}

std::optional<int> detectAndApplySettings(Context& ctx, const cli::CommandLine& line) {
  detect(ctx);
  Session& s = ctx.session;
  if (!line.install.bootstrap.empty()) {
    s.settingsMode = SettingsMode::bootstrap;
    return std::nullopt;
  }
  s.settingsMode = SettingsMode::prompt;
  for (const OptionSetting& option : kOptionSettings) {
    const std::string& value = option.value(line);
    if (value.empty()) continue;
    s.currentBootstrap.*option.setting = value;
    if (const Rejection rejected = option.check(ctx, line, value)) {
      printFailure(ctx.out, Error(*rejected), FailureEnd::line);
      return 1;
    }
    s.settingsMode = SettingsMode::arg;
  }
  return std::nullopt;
}

}  // namespace zelkctl
