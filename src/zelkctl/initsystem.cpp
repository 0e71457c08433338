/*
 * Ties the agent to the device's init system: it detects systemd, reads an installation back from
 * the unit file, writes and enables that file, and starts, stops or removes the agent. The steps
 * share the session's bootstrap settings, where InitSystem decides whether systemctl is used and
 * InstallDir says where the tree lies, so both must be set before set-up, start, stop or delete.
 * Set-up and start return errors, while stop and delete carry on past failures.
 */
#include "zelkctl/initsystem.hpp"

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "build_config.hpp"
#include "common/atomic_file.hpp"
#include "common/text.hpp"
#include "pkg/bootstrap/bootstrap.hpp"
#include "pkg/filesystemhelper/filesystemhelper.hpp"
#include "zelkctl/layout.hpp"
#include "zelkctl/unit_file.hpp"

namespace zelkctl {

namespace {

constexpr std::string_view kSystemd = "systemd";
constexpr const char* kAgentSuffix = "/zelk/zelk";

// Searches the original text and never the replaced part, so a `to` that contains `from` is safe
// from endless growth: "/opt" to "/opt/data" is applied once per match. `from` must not be empty,
// or the search would not advance.
std::string replaceAll(const std::string& text, const std::string& from, const std::string& to) {
  std::string out;
  std::size_t start = 0;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
    out.append(text, start, at - start).append(to);
    start = at + from.size();
  }
  return out.append(text, start);
}

}  // namespace

std::string_view initSystemName(InitSystem system) { return system == InitSystem::systemd ? kSystemd : ""; }

bool isSystemd(std::string_view initSystem) { return initSystem == kSystemd; }

bool isSystemd(const Context& ctx) { return isSystemd(ctx.session.currentBootstrap.InitSystem); }

Status checkUnitSafeDirectory(const std::string& dir) {
  // Unsigned, so that the bytes of UTF-8 names, 0x80 and up, are not taken for negative values
  // below 0x20. A newline matters most: it would end the unit's line and let the rest of the path
  // be read as another setting.
  for (const unsigned char c : dir) {
    if (c < 0x20 || c == 0x7f) {
      return fail(fmt::format("install directory {:?} contains a control character", dir));
    }
  }
  return {};
}

Error serviceCommandFailure(std::string_view doing, const shell::CommandOutput& failed) {
  // `failed.error` must be set, as it is read without a check; callers come here only after `ok()`
  // was false.
  const Error& cause = *failed.error;
  return Error::wrap(fmt::format("Issue {} zelk.service", doing),
                     Error(fmt::format("{}\n{}", failed.output, cause.text()), cause.kind()));
}

Status validateInstallDir(const std::string& dir) {
  // The empty test comes first because `front()` must not be called on an empty string.
  if (dir.empty() || dir.front() != '/') return fail("Must enter an absolute path");
  return checkUnitSafeDirectory(dir);
}

InitSystem getInitSystem(Context& ctx) {
  const auto result = ctx.runner.execShell("file /sbin/init", kInitCommandLimit);
  // A failed command counts as no systemd, even if its output mentions the word.
  return result.ok() && text::contains(result.output, kSystemd) ? InitSystem::systemd : InitSystem::none;
}

namespace {

// The installation directory named by the unit file's ExecStart, and whether its program is there.
struct UnitProgram {
  // Empty when the program's path does not end in kAgentSuffix.
  std::string installDir;
  bool present = false;
};

// Picks the first ExecStart whose program exists; if none does, the first one that is not empty.
// With an absent A followed by a present B, A is remembered and then replaced by B.
std::optional<UnitProgram> unitProgram(Context& ctx) {
  // A unit file, or a program it names, that cannot be examined counts as absent.
  if (!filesystemhelper::Exists(ctx.unitFilePath).value_or(false)) return std::nullopt;
  const auto content = readFile(ctx.unitFilePath);
  if (!content) return std::nullopt;
  const auto options = unitfile::parse(*content);
  if (!options) return std::nullopt;
  std::optional<UnitProgram> named;
  for (const auto& option : *options) {
    if (text::toLower(option.Section) != "service" || text::toLower(option.Name) != "execstart") continue;
    if (option.Value.empty()) continue;
    // The whole value is taken as a path, so a command line with arguments is looked up with them
    // included.
    const bool present = filesystemhelper::Exists(option.Value).value_or(false);
    if (!present && named) continue;
    // A present program of another name still ends the search, with an empty directory, so a later
    // agent line is not considered.
    if (!text::endsWith(option.Value, kAgentSuffix)) {
      named = UnitProgram{"", present};
    } else {
      // Cuts the 10 characters of the suffix: "/data/apps/zelk/zelk" gives "/data/apps".
      named = UnitProgram{option.Value.substr(0, option.Value.size() - std::string(kAgentSuffix).size()), present};
    }
    if (present) break;
  }
  return named;
}

}  // namespace

std::string detectZelkInstallLocation(Context& ctx) {
  // Only a program known to be there names an installation.
  const auto named = unitProgram(ctx);
  return named && named->present ? named->installDir : "";
}

std::string unitInstallDir(Context& ctx) {
  const auto named = unitProgram(ctx);
  return named ? named->installDir : "";
}

// `root` says only where the template is read; the text always points at the session's InstallDir,
// so a tree unpacked elsewhere can supply the unit.
Result<std::string> prepareUnitFile(Context& ctx, const std::string& root) {
  const std::string& installDir = ctx.session.currentBootstrap.InstallDir;
  ctx.out << fmt::format("Setting up systemd unit file ({}) pointing at install location {}.\n", ctx.unitFilePath,
                         installDir);
  const auto saveError = [&](const Error& cause) {
    return fail(Error::wrap(fmt::format("Issue saving zelk.service systemd init file '{}'", ctx.unitFilePath), cause));
  };
  if (const auto safe = checkUnitSafeDirectory(installDir); !safe) return saveError(safe.error());
  auto unit = readFile(zelkUnitTemplatePath(root));
  if (!unit) return saveError(unit.error());
  if (installDir != bootstrap::defaultInstallDir) {
    // Trailing slashes go so that "/opt/zelk" becomes "/data/zelk" for "/data//". For "/" nothing
    // is left, which gives "/zelk".
    std::string dir = installDir;
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    *unit = replaceAll(*unit, "/opt", dir);
  }
  return std::move(*unit);
}

Status setupInitSystem(Context& ctx) {
  // Without systemd this succeeds and prints nothing, unlike startZelk, which refuses.
  if (!isSystemd(ctx)) return {};
  ZELK_TRY_ASSIGN(const std::string unit, prepareUnitFile(ctx, ctx.session.currentBootstrap.InstallDir));
  // The unit is written once, already pointed at the installation directory, so that a power cut leaves
  // the old unit or the new one.
  if (const auto written = writeFileAtomic(ctx.unitFilePath, unit, 0644); !written) {
    return fail(Error::wrap(fmt::format("Issue saving zelk.service systemd init file '{}'", ctx.unitFilePath),
                            written.error()));
  }
  // Comes after the write because systemctl needs the unit file in place. If enabling fails, the
  // new unit stays.
  const auto enabled = ctx.runner.execShell("systemctl enable zelk", kInitCommandLimit);
  if (!enabled.ok()) {
    return fail(serviceCommandFailure("enabling", enabled));
  }
  return {};
}

Error unsupportedInitSystem() { return Error("Unsupported init system"); }

Status startZelk(Context& ctx) {
  if (!isSystemd(ctx)) return fail(unsupportedInitSystem());
  const auto started = ctx.runner.execShell("systemctl start zelk", kInitCommandLimit);
  if (!started.ok()) {
    return fail(serviceCommandFailure("starting", started));
  }
  return {};
}

void stopZelk(Context& ctx) {
  // Any other init system, or a systemctl that fails or times out, falls through to the kill.
  if (isSystemd(ctx) && ctx.runner.execShell("systemctl stop zelk", kInitCommandLimit).ok()) return;
  // Only processes whose command name is exactly "zelk": never zelkctl, never a longer name.
  (void)ctx.runner.execShell("pkill -9 -x zelk", kForcedStopLimit);
}

void deleteZelk(Context& ctx) {
  std::error_code ignored;
  std::filesystem::remove_all(zelkTreePath(ctx.session.currentBootstrap.InstallDir), ignored);
  // Disabling comes before the removal, while systemctl can still find the unit file. The agent is
  // not stopped here, so a caller that needs it stopped calls stopZelk first.
  if (isSystemd(ctx)) {
    (void)ctx.runner.execShell("systemctl disable zelk", kInitCommandLimit);
    std::filesystem::remove(ctx.unitFilePath, ignored);
  }
}

// The order is the preference when several programs are installed: netplan wins over nmcli, and
// nmcli over uci.
std::string autoDetectNetworkConfigurer(Context& ctx) {
  if (std::string(build::targetOS) != "linux") return "none";
  if (ctx.runner.commandExists("netplan")) return "netplan";
  if (ctx.runner.commandExists("nmcli")) return "nmcli";
  if (ctx.runner.commandExists("uci")) return "openwrt";
  return "none";
}

}  // namespace zelkctl
