#include "zelkctl/workflows.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/cancellation.hpp"
#include "common/path.hpp"
#include "zelkctl/layout.hpp"
#include "zelkctl/print_failure.hpp"
#include "zelkctl/prompts.hpp"
#include "zelkctl/upgrade.hpp"

namespace zelkctl {

namespace {

// Waits, then asks the agent up to three times whether it reached the broker. Prints "Success." on the
// first success; after the third failure prints that attempt's error and returns false.
bool connectionConfirmed(std::ostream& out, Operations& ops) {
  out << "Checking Zelk connection status...\n";
  if (const Status connected = awaitConnection(ops); !connected) {
    printFailure(out, connected.error());
    return false;
  }
  printSuccess(out);
  return true;
}

// Shows the agent's own logs after a failed connection check.
void dumpAgentLogs(const Session& s, std::ostream& out) {
  const std::string logDir = zelkLogDir(s.currentBootstrap.InstallDir);
  if (const auto stderrLog = readFile(path::join({logDir, "stderr.log"}))) {
    out << fmt::format("Zelk runtime error: \n\n{}\n\n", *stderrLog);
  }
  std::error_code error;
  std::vector<std::filesystem::directory_entry> entries;
  for (auto it = std::filesystem::directory_iterator(logDir, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  for (const auto& entry : entries) {
    std::error_code typeError;
    if (entry.is_directory(typeError)) continue;
    if (entry.path().filename().string().find("zelk") == std::string::npos) continue;
    if (const auto content = readFile(entry.path().string())) {
      out << fmt::format("Zelk runtime log: \n\n{}\n\n", *content);
    }
  }
}

// Stops the agent as a run that changes the device begins. When the run's progress cannot be recorded,
// prints why; the transaction, left uncommitted, runs the agent again: nothing has been changed.
bool agentStopped(std::ostream& out, UpgradeTransaction& upgrade) {
  if (const Status stopped = upgrade.stopAgent(); !stopped) {
    printFailure(out, stopped.error());
    return false;
  }
  return true;
}

// Sets the password in the agent's configuration. On failure, prints why; the transaction, left uncommitted,
// puts back what the run changed.
bool passwordChanged(const Session& s, std::ostream& out, UpgradeTransaction& upgrade) {
  out << "Changing password in zelk config...\n";
  if (const Status changed = upgrade.changePassword(zelkConfPath(s.currentBootstrap.InstallDir), s.password);
      !changed) {
    printFailure(out, "Issue changing zelk password", changed.error());
    return false;
  }
  return true;
}

// Starts the new agent and confirms that it reached the broker. Keeps the change when all went well;
// otherwise the upgrade (an in-place transaction or a staged upgrade), left uncommitted, puts back what the
// run changed as it ends. Answers the exit status.
template <class Upgrade>
int startAndConfirm(const Session& s, std::ostream& out, Operations& ops, Upgrade& upgrade) {
  if (const Status started = upgrade.startAgent(); !started) {
    printFailure(out, started.error());
    return 1;
  }
  if (connectionConfirmed(out, ops)) {
    upgrade.commit();
    return 0;
  }
  dumpAgentLogs(s, out);
  return 1;
}

// The end of a run that changed the device: unless told not to, starts the agent and confirms that it
// reached the broker.
int startAndConfirm(const Session& s, std::ostream& out, Operations& ops, UpgradeTransaction& upgrade, bool noStart) {
  if (noStart) {
    upgrade.commit();
    printSuccess(out);
    return 0;
  }
  out << "Starting Zelk...\n";
  return startAndConfirm(s, out, ops, upgrade);
}

// The line that says an upgrade goes the in-place way.
void printNoRoom(const Session& s, std::ostream& out) {
  out << fmt::format("Not enough room in '{}' for the new release beside the running one; upgrading in place.\n",
                     s.currentBootstrap.InstallDir);
}

// Whether a failure while staging is the file system filling up, which the in-place path may still fit in.
bool outOfRoom(const Error& error) { return error.kind() == Error::Kind::no_space && !cancellation::requested(); }

// An install that builds the new release beside the running agent and switches to it. Answers the exit
// status, or nothing when the file system filled up while staging (the no-room line printed; the staged
// files go as the upgrade ends with this function, before the in-place install begins).
std::optional<int> stagedInstall(Session& s, std::ostream& out, Operations& ops, ReleaseStaging& staging,
                                 const cli::InstallOptions& options) {
  // The running tree is the backup: it waits beside the new one until that has proved itself.
  out << "Backing up previous zelk version...\n";
  out << fmt::format("Installing zelk to '{}/zelk/'...\n", s.currentBootstrap.InstallDir);
  StagedUpgrade upgrade(out, ops, staging);
  // Before the switch nothing on the device has changed: a failure says why, and the upgrade, left
  // uncommitted, removes what was staged.
  const auto stagingFailed = [&](const char* message, const Error& error) -> std::optional<int> {
    if (outOfRoom(error)) {
      printNoRoom(s, out);
      return std::nullopt;
    }
    printFailure(out, message, error);
    return 1;
  };
  if (const Status staged = upgrade.stage(); !staged) return stagingFailed("Issue installing Zelk", staged.error());
  out << fmt::format("Installed zelk with bootstrap settings ({}):\n{}\n", s.bootstrapFilePath, s.bootstrapJSON);
  if (!s.password.empty()) {
    out << "Changing password in zelk config...\n";
    if (const Status changed = upgrade.setPassword(s.password); !changed) {
      return stagingFailed("Issue changing zelk password", changed.error());
    }
  }
  if (const Status prepared = upgrade.prepareSwitch(); !prepared) {
    return stagingFailed("Issue installing Zelk", prepared.error());
  }

  if (!options.noStart) out << "Starting Zelk...\n";
  if (const Status switched = upgrade.switchReleases(); !switched) {
    printFailure(out, switched.error());
    return 1;
  }
  if (options.noStart) {
    upgrade.commit();
    printSuccess(out);
    return 0;
  }
  return startAndConfirm(s, out, ops, upgrade);
}

}  // namespace

int installCommand(Session& s, std::ostream& out, Operations& ops, ReleaseStaging& staging,
                   const cli::InstallOptions& options) {
  if (!ops.runningAsRoot()) {
    printFailure(out, Error("Must run as root to install Zelk."), FailureEnd::line);
    return 1;
  }
  out << fmt::format("Using '{}' env...\n", s.currentEnv.Env);
  if (s.settingsMode == SettingsMode::prompt) {
    ops.bootstrapPrompts();
    s.password = ops.promptForPassword(BlankPassword::allowed);
  } else if (s.settingsMode == SettingsMode::bootstrap) {
    ops.readBootstrapFile(options.bootstrap);
  }
  s.bootstrapFilePath = zelkBootstrapPath(s.currentBootstrap.InstallDir);

  switch (staging.plan()) {
    case InstallPath::staged:
      if (const std::optional<int> status = stagedInstall(s, out, ops, staging, options)) return *status;
      break;
    case InstallPath::noRoom:
      printNoRoom(s, out);
      break;
    case InstallPath::inPlace:
      break;
  }

  UpgradeTransaction upgrade(s, out, ops, UpgradeCommand::install);
  if (!agentStopped(out, upgrade)) return 1;
  if (s.zelkInstalled) {
    out << "Backing up previous zelk version...\n";
    if (const Status backedUp = upgrade.backUpInstallation(); !backedUp) {
      printFailure(out, backedUp.error());
      return 1;
    }
  }

  out << fmt::format("Installing zelk to '{}/zelk/'...\n", s.currentBootstrap.InstallDir);
  if (const Status installed = upgrade.install(); !installed) {
    printFailure(out, "Issue installing Zelk", installed.error());
    return 1;
  }
  out << fmt::format("Installed zelk with bootstrap settings ({}):\n{}\n", s.bootstrapFilePath, s.bootstrapJSON);

  if (!s.password.empty()) {
    if (!passwordChanged(s, out, upgrade)) return 1;
  }

  return startAndConfirm(s, out, ops, upgrade, options.noStart);
}

int changePasswordCommand(Session& s, std::ostream& out, Operations& ops, const cli::ChangePasswordOptions& options) {
  if (s.settingsMode == SettingsMode::prompt) {
    auto [password, installDir] = ops.changePasswordPrompts();
    s.password = std::move(password);
    s.currentBootstrap.InstallDir = std::move(installDir);
  }
  s.bootstrapFilePath = zelkBootstrapPath(s.currentBootstrap.InstallDir);
  if (s.password.empty()) {
    printFailure(out, Error(kEmptyPasswordRefused), FailureEnd::line);
    return 1;
  }

  UpgradeTransaction upgrade(s, out, ops, UpgradeCommand::changePassword);
  if (!agentStopped(out, upgrade)) return 1;
  if (s.zelkInstalled) {
    out << "Backing up zelk config...\n";
    if (const Status saved = upgrade.backUpConfiguration(); !saved) {
      printFailure(out, saved.error());
      return 1;
    }
  }

  if (!passwordChanged(s, out, upgrade)) return 1;
  out << "Changed zelk password.\n";
  return startAndConfirm(s, out, ops, upgrade, options.noStart);
}

}  // namespace zelkctl
