#pragma once

// The agent runs as the systemd service "zelk". These operations detect systemd and an earlier
// installation, install and enable the unit file, and start, stop and remove the agent. Every service
// operation does its systemd work only when `InitSystem` is exactly "systemd".

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "pkg/shell/command_runner.hpp"
#include "zelkctl/context.hpp"

namespace zelkctl {

inline constexpr std::chrono::seconds kInitCommandLimit{5};
inline constexpr std::chrono::seconds kForcedStopLimit{15};

// The init systems the tool tells apart; systemd is the only one it supports.
enum class InitSystem { none, systemd };

// How the settings (and bootstrap.json's "init_system") name an init system: "systemd", or empty text.
std::string_view initSystemName(InitSystem system);
// True when the init system text of the settings is exactly "systemd".
bool isSystemd(std::string_view initSystem);
// The same for the run's own settings.
bool isSystemd(const Context& ctx);

// systemd when /sbin/init is systemd, else none.
InitSystem getInitSystem(Context& ctx);
// The installation directory named by the ExecStart of an installed agent unit, or empty text.
std::string detectZelkInstallLocation(Context& ctx);
// The installation directory that the unit file's ExecStart names, whether or not its program is there.
std::string unitInstallDir(Context& ctx);
// Prints the unit set-up line and answers the unit file's text for the run's installation directory, made
// from the template of the release tree <root>/zelk.
Result<std::string> prepareUnitFile(Context& ctx, const std::string& root);
// Installs the unit file from the agent's template, pointed at the installation directory, and enables it.
Status setupInitSystem(Context& ctx);
// Starts the agent's service; without systemd it fails with `unsupportedInitSystem()`.
Status startZelk(Context& ctx);
// "Unsupported init system": the start was refused, as only systemd is supported.
Error unsupportedInitSystem();
// Stops the agent, by force when systemd cannot; reports nothing.
void stopZelk(Context& ctx);
// Removes the agent tree and, under systemd, its unit; reports nothing.
void deleteZelk(Context& ctx);
// "netplan", "nmcli", "openwrt" or "none".
std::string autoDetectNetworkConfigurer(Context& ctx);

// "Issue <doing> zelk.service: <what systemctl printed>\n<why it failed>", keeping the cause's kind, for a
// systemctl command that failed.
Error serviceCommandFailure(std::string_view doing, const shell::CommandOutput& failed);

// Refuses an installation directory that cannot be written into a unit file safely.
Status checkUnitSafeDirectory(const std::string& dir);
// An installation directory must be an absolute path that the unit file can name safely.
Status validateInstallDir(const std::string& dir);

}  // namespace zelkctl
