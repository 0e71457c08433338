#include "zelkctl/workflows.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/path.hpp"
#include "zelkctl/layout.hpp"

namespace zelkctl {

namespace {

constexpr const char* kSuccess = "Success.\n";
constexpr std::chrono::seconds kCheckWait{5};
constexpr int kCheckAttempts = 3;

// Prints `error` followed by an empty line, as the tool's failure texts end in their own line break.
void printError(std::ostream& out, const Error& error) { out << error.text() << "\n"; }

// Starts the agent on the way out of a failed run: a failure is printed, the run's status is already set.
void startAgain(std::ostream& out, Operations& ops) {
  if (const Status started = ops.startZelk(); !started) printError(out, started.error());
}

// Waits, then asks the agent up to three times whether it reached the broker. Prints "Success." on the
// first success; after the third failure prints that attempt's error and returns false.
bool connectionConfirmed(std::ostream& out, Operations& ops) {
  out << "Checking Zelk connection status...\n";
  ops.sleep(kCheckWait);
  for (int attempt = 1;; ++attempt) {
    const Status connected = ops.checkZelkConnectionStatus();
    if (connected) {
      out << kSuccess;
      return true;
    }
    if (attempt == kCheckAttempts) {
      printError(out, connected.error());
      return false;
    }
    ops.sleep(kCheckWait);
  }
}

// Shows the agent's own logs after a failed connection check.
void dumpAgentLogs(const Session& s, std::ostream& out) {
  const std::string logDir = path::join({s.currentBootstrap.InstallDir, "zelk", "log"});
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

// Puts the previous installation back after a failed install; the caller sets the exit status.
void restore(const Session& s, std::ostream& out, Operations& ops) {
  ops.stopZelk();
  if (!s.zelkInstalled) return;
  out << "Restoring previous zelk version...\n";
  ops.deleteZelk();
  if (const Status restored = ops.restoreZelk(); !restored) printError(out, restored.error());
  startAgain(out, ops);
  ops.cleanup();
}

// Starts the agent that this run stopped, when it ends before touching the installation.
void restartPrevious(const Session& s, std::ostream& out, Operations& ops) {
  if (!s.zelkInstalled) return;
  startAgain(out, ops);
}

}  // namespace

int installCommand(Session& s, std::ostream& out, Operations& ops, const cli::InstallOptions& options) {
  if (!ops.runningAsRoot()) {
    out << "Must run as root to install Zelk.\n";
    return 1;
  }
  out << fmt::format("Using '{}' env...\n", s.currentEnv.Env);
  if (s.settingsMode == "prompt") {
    ops.bootstrapPrompts();
    s.password = ops.promptForPassword(true);
  } else if (s.settingsMode == "bootstrap") {
    ops.readBootstrapFile(options.bootstrap);
  }
  s.bootstrapFilePath = zelkBootstrapPath(s.currentBootstrap.InstallDir);

  ops.stopZelk();
  if (s.zelkInstalled) {
    out << "Backing up previous zelk version...\n";
    if (const Status backedUp = ops.backupZelk(); !backedUp) {
      printError(out, backedUp.error());
      ops.cleanup();
      // The installation is untouched: let the agent run again rather than leave the device without it.
      restartPrevious(s, out, ops);
      return 1;
    }
  }

  out << fmt::format("Installing zelk to '{}/zelk/'...\n", s.currentBootstrap.InstallDir);
  if (const Status installed = ops.installZelk(); !installed) {
    out << fmt::format("Issue installing Zelk: {}\n", installed.error().text());
    restore(s, out, ops);
    return 1;
  }
  out << fmt::format("Installed zelk with bootstrap settings ({}):\n{}\n", s.bootstrapFilePath, s.bootstrapJSON);

  if (!s.password.empty()) {
    out << "Changing password in zelk config...\n";
    if (const Status changed = ops.changeZelkConfigPassword(zelkConfPath(s.currentBootstrap.InstallDir), s.password);
        !changed) {
      out << fmt::format("Issue changing zelk password: {}\n", changed.error().text());
      restore(s, out, ops);
      return 1;
    }
  }

  if (options.noStart) {
    out << kSuccess;
    return 0;
  }
  out << "Starting Zelk...\n";
  if (const Status started = ops.startZelk(); !started) {
    printError(out, started.error());
    restore(s, out, ops);
    return 1;
  }
  if (connectionConfirmed(out, ops)) return 0;
  dumpAgentLogs(s, out);
  restore(s, out, ops);
  return 1;
}

int changePasswordCommand(Session& s, std::ostream& out, Operations& ops, const cli::ChangePasswordOptions& options) {
  if (s.settingsMode == "prompt") {
    auto [password, installDir] = ops.changePasswordPrompts();
    s.password = std::move(password);
    s.currentBootstrap.InstallDir = std::move(installDir);
  }
  s.bootstrapFilePath = zelkBootstrapPath(s.currentBootstrap.InstallDir);
  if (s.password.empty()) {
    out << "Password cannot be empty.\n";
    return 1;
  }

  ops.stopZelk();
  bool backedUp = false;
  if (s.zelkInstalled) {
    out << "Backing up zelk config...\n";
    if (const Status saved = ops.backupZelkConfig(); !saved) {
      printError(out, saved.error());
      ops.cleanup();
      restartPrevious(s, out, ops);
      return 1;
    }
    backedUp = true;
  }
  // Puts the saved configuration back and lets the agent run with it again.
  const auto putConfigurationBack = [&] {
    if (!backedUp) return;
    (void)ops.restoreZelkConfig();
    ops.stopZelk();
    startAgain(out, ops);
  };

  out << "Changing password in zelk config...\n";
  if (const Status changed = ops.changeZelkConfigPassword(zelkConfPath(s.currentBootstrap.InstallDir), s.password);
      !changed) {
    out << fmt::format("Issue changing zelk password: {}\n", changed.error().text());
    putConfigurationBack();
    return 1;
  }
  out << "Changed zelk password.\n";
  if (options.noStart) {
    out << kSuccess;
    return 0;
  }
  out << "Starting Zelk...\n";
  if (const Status started = ops.startZelk(); !started) {
    printError(out, started.error());
    putConfigurationBack();
    return 1;
  }
  if (connectionConfirmed(out, ops)) return 0;
  dumpAgentLogs(s, out);
  putConfigurationBack();
  return 1;
}

}  // namespace zelkctl
