#include "zelkctl/settings.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/path.hpp"
#include "pkg/bootstrap/identifier.hpp"
#include "pkg/filesystemhelper/filesystemhelper.hpp"
#include "zelkctl/bootstrap_files.hpp"
#include "zelkctl/initsystem.hpp"
#include "zelkctl/layout.hpp"

namespace zelkctl {

namespace {

constexpr const char* kArg = "arg";

void detect(Context& ctx) {
  Session& s = ctx.session;
  s.currentBootstrap.InitSystem = getInitSystem(ctx);
  s.detectedInstallDir = detectZelkInstallLocation(ctx);
  if (!s.detectedInstallDir.empty()) {
    s.currentBootstrap.InstallDir = s.detectedInstallDir;
    s.currentBootstrap.InitSystem = "systemd";
  }
  // An agent program that cannot be examined counts as installed: only one known to be absent is not.
  s.zelkInstalled =
      filesystemhelper::Exists(path::join({s.currentBootstrap.InstallDir, "zelk", "zelk"})).value_or(true);
  s.currentBootstrap.NetworkConfigurer = autoDetectNetworkConfigurer(ctx);
}

// Prints the one-line listing of a value missing from a catalogue list and returns status 1, or returns
// nothing when the value is listed.
std::optional<int> requireListed(Context& ctx, const std::string& value, const std::vector<std::string>& list,
                                 const char* head) {
  if (std::find(list.begin(), list.end(), value) != list.end()) return std::nullopt;
  std::string line = fmt::format(fmt::runtime(head), value);
  for (const auto& entry : list) line += fmt::format("'{}' ", entry);
  ctx.out << line << "]\n";
  return 1;
}

std::optional<int> rejectDirectory(Context& ctx, const std::string& dir, const Status& valid) {
  if (valid) return std::nullopt;
  ctx.out << fmt::format("Invalid install directory '{}': {}\n", dir, valid.error().text());
  return 1;
}

}  // namespace

Status validateInstallDir(const std::string& dir) {
  if (dir.empty() || dir.front() != '/') return fail("Must enter an absolute path");
  return checkUnitSafeDirectory(dir);
}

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
  bootstrap::BootstrapFile& settings = s.currentBootstrap;
  const cli::InstallOptions& install = line.install;

  if (!install.bootstrap.empty()) {
    s.settingsMode = "bootstrap";
    return std::nullopt;
  }

  if (!install.installDir.empty()) {
    settings.InstallDir = install.installDir;
    if (auto status = rejectDirectory(ctx, install.installDir, validateInstallDir(install.installDir))) return status;
    s.settingsMode = kArg;
  } else {
    s.settingsMode = "prompt";
  }
  if (const std::string& dir = line.changePassword.installDir; !dir.empty()) {
    settings.InstallDir = dir;
    if (auto status = rejectDirectory(ctx, dir, validateInstallDirForChangePassword(dir))) return status;
    s.settingsMode = kArg;
  }
  if (!install.platform.empty()) {
    settings.Platform = install.platform;
    if (auto status = requireListed(ctx, install.platform, ctx.catalogue.getZelkPlatforms(),
                                    "Invalid platform '{}'. Available platforms: [ ")) {
      return status;
    }
    s.settingsMode = kArg;
  }
  if (!install.networkConfigurer.empty()) {
    settings.NetworkConfigurer = install.networkConfigurer;
    if (install.networkConfigurer != "auto" && install.networkConfigurer != "none") {
      if (auto status = requireListed(ctx, install.networkConfigurer, ctx.catalogue.getZelkNetworkConfigurers(),
                                      "Invalid network configurer '{}'. Available network configurers: [ ")) {
        return status;
      }
    }
    s.settingsMode = kArg;
  }
  if (!install.installVersion.empty()) {
    settings.Version = install.installVersion;
    if (auto status = requireListed(ctx, install.installVersion, ctx.catalogue.getZelkVersions(),
                                    "Invalid zelk install version '{}'. Available versions: [ ")) {
      return status;
    }
    s.settingsMode = kArg;
  }
  if (!install.companyId.empty()) {
    settings.CompanyID = install.companyId;
    s.currentIdentifier.CompanyID = install.companyId;
    // A unique ID given on the command line makes the (possibly slow) search unnecessary.
    if (!install.uniqueId.empty()) {
      s.currentIdentifier.UniqueID = install.uniqueId;
    } else {
      auto sources = ctx.identitySources();
      s.currentIdentifier.UniqueID = bootstrap::GetOSUniqueID(sources);
    }
    settings.IdentifierFilepath = path::join({settings.InstallDir, "identifier.json"});
    if (const Status written = writeIdentifierFile(ctx, settings.IdentifierFilepath); !written) {
      ctx.out << fmt::format("Issue saving identifier file: {}\n", written.error().text());
      return 1;
    }
    s.settingsMode = kArg;
  } else if (!install.identifierFilepath.empty()) {
    settings.IdentifierFilepath = install.identifierFilepath;
    if (const Status read = readIdentifierFile(ctx, install.identifierFilepath); !read) {
      ctx.out << fmt::format("Issue reading identifier file: {}\n", read.error().text());
      return 1;
    }
    s.settingsMode = kArg;
  }
  return std::nullopt;
}

}  // namespace zelkctl
