/*
 * Holds the fixed table of zelkctl's commands and the small handlers that its rows point to. A
 * caller finds a row by name, has the options parsed into a CommandLine through the member
 * pointers in the option tables, then calls the row's handler. Each handler builds what it needs
 * on the shared Context, passes control to the matching workflow function and returns that
 * function's status, except `version`, which prints directly. Tables and handlers stand above
 * kCommands because its rows refer to them.
 */
#include "zelkctl/commands.hpp"

#include <fmt/format.h>

#include "build_config.hpp"
#include "zelkctl/context.hpp"
#include "zelkctl/operations.hpp"
#include "zelkctl/service_commands.hpp"
#include "zelkctl/staging.hpp"
#include "zelkctl/workflows.hpp"

namespace zelkctl::cli {

namespace {

constexpr std::string_view kNoStartHelp = "Do not start Zelk or check connectivity";
constexpr std::string_view kInstallDirHelp = "Installation directory (default: '/opt')";
constexpr std::string_view kPasswordHelp = "New password";

// The type of the member pointer selects how an option is filled: a bool member makes it a flag, a
// string member makes it take text. The defaults quoted in the help are only text here; changing
// one does not change the value used.
constexpr OptionSpec kInstallOptions[] = {
    {'b', "bootstrap", "Bootstrap filepath", &InstallOptions::bootstrap},
    {'s', "stage", "Connect to staging environment (if not specified, defaults to production)", &InstallOptions::stage},
    {'I', "integration", "Connect to integration environment (testing only)", &InstallOptions::integration},
    {'t', "no-start", kNoStartHelp, &InstallOptions::noStart},
    {'p', "platform", "Platform (default: 'generic')", &InstallOptions::platform},
    {'n', "network-configurer", "Network configurer (default: 'auto')", &InstallOptions::networkConfigurer},
    {'d', "install-dir", kInstallDirHelp, &InstallOptions::installDir},
    {'i', "install-version", "Zelk version to install (default: 'latest')", &InstallOptions::installVersion},
    {'f', "identifier-filepath", "Identifier filepath", &InstallOptions::identifierFilepath},
    {'c', "company-id", "Company ID", &InstallOptions::companyId},
    {'u', "unique-id", "Unique ID", &InstallOptions::uniqueId},
    {'P', "password", kPasswordHelp, &InstallOptions::password, Visibility::blanked},
};

// Short letters need to be unique only within one command, so 'd', 't' and 'P' appear here as well
// as in the install options, pointing at members of another struct.
constexpr OptionSpec kChangePasswordOptions[] = {
    {'d', "install-dir", kInstallDirHelp, &ChangePasswordOptions::installDir},
    {'t', "no-start", kNoStartHelp, &ChangePasswordOptions::noStart},
    {'P', "password", kPasswordHelp, &ChangePasswordOptions::password, Visibility::blanked},
};

int install(Context& ctx, const CommandLine& line) {
  // Set before the operations are built on the same context, so that whatever reads the password
  // through the session finds the one given on this command line.
  ctx.session.password = line.install.password;
  DeviceOperations operations(ctx);
  DeviceReleaseStaging staging(ctx);
  return installCommand(ctx.session, ctx.out, operations, staging, line.install);
}

int changePassword(Context& ctx, const CommandLine& line) {
  ctx.session.password = line.changePassword.password;
  DeviceOperations operations(ctx);
  return changePasswordCommand(ctx.session, ctx.out, operations, line.changePassword);
}

int uninstall(Context& ctx, const CommandLine&) {
  DeviceOperations operations(ctx);
  return uninstallCommand(ctx.out, operations);
}

int start(Context& ctx, const CommandLine&) {
  DeviceOperations operations(ctx);
  return startCommand(ctx.out, operations);
}

int stop(Context& ctx, const CommandLine&) {
  DeviceOperations operations(ctx);
  return stopCommand(ctx.out, operations);
}

int version(Context& ctx, const CommandLine&) {
  ctx.out << fmt::format("v{}\n", build::kVersion);
  return 0;
}

// The two policy columns go together: `version` changes nothing, so it takes no lock and leaves an
// unfinished upgrade alone. `stop` takes the lock but also leaves the upgrade, while `start` has
// it put back first. An empty `{}` means that the command has no options.
constexpr CommandSpec kCommands[] = {
    {"uninstall", "Uninstall Zelk", {}, RunLock::held, InterruptedRun::discard, uninstall},
    {"start", "Start Zelk", {}, RunLock::held, InterruptedRun::recover, start},
    {"stop", "Stop Zelk", {}, RunLock::held, InterruptedRun::leave, stop},
    {"version", "Output zelkctl version", {}, RunLock::none, InterruptedRun::leave, version},
    {"install", "Install Zelk", kInstallOptions, RunLock::held, InterruptedRun::recover, install},
    {"change-password", "Change Zelk Password", kChangePasswordOptions, RunLock::held, InterruptedRun::recover,
     changePassword},
};

}  // namespace

std::span<const CommandSpec> commandTable() { return kCommands; }

// Matches the whole name, case included: "install" is found, while "inst" and "Install" give
// nullptr. The pointer refers to the static table, so it stays valid for the whole run and must
// not be freed.
const CommandSpec* findCommand(std::string_view name) {
  for (const CommandSpec& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

}  // namespace zelkctl::cli
