#include "zelkctl/run.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

#include <fmt/format.h>

#include "build_config.hpp"
#include "common/cancellation.hpp"
#include "pkg/cleanup/cleanup.hpp"
#include "pkg/log/log.hpp"
#include "pkg/runtime/startup.hpp"
#include "pkg/shell/command_runner.hpp"
#include "zelkctl/catalogue.hpp"
#include "zelkctl/cli.hpp"
#include "zelkctl/context.hpp"
#include "zelkctl/exit.hpp"
#include "zelkctl/operations.hpp"
#include "zelkctl/run_lock.hpp"
#include "zelkctl/service_commands.hpp"
#include "zelkctl/session.hpp"
#include "zelkctl/settings.hpp"
#include "zelkctl/terminal.hpp"
#include "zelkctl/upgrade.hpp"
#include "zelkctl/workflows.hpp"

namespace zelkctl {

namespace {

constexpr const char* kMultipleEnvironments =
    "Cannot specify multiple environments, both 'integration (-i)' and 'stage (-s)' were specified.";

bool changesTheDevice(const std::string& command) {
  return command == "install" || command == "change-password" || command == "uninstall" || command == "start" ||
         command == "stop";
}

// Before the start-up detection of a command that changes the device, which reads the installation the
// way an interrupted run may have left it.
std::optional<int> settleInterruptedRun(Context& ctx, const std::string& command) {
  if (command == "uninstall") {
    discardInterruptedUpgrade();
    return std::nullopt;
  }
  if (command == "install" || command == "change-password" || command == "start") {
    return recoverInterruptedUpgrade(ctx);
  }
  return std::nullopt;
}

int dispatch(Context& ctx, const cli::CommandLine& line) {
  ctx.session.password = line.command == "change-password" ? line.changePassword.password : line.install.password;
  // Only root can change the device; a run of another user takes no lock and finds no run to recover.
  RunLock lock;
  if (changesTheDevice(line.command) && ::geteuid() == 0) {
    lock = takeRunLock(runLockPath());
    if (lock.busy) {
      ctx.out << fmt::format("Another zelkctl run (pid {}) is changing this device; try again when it has finished.\n",
                             lock.holder);
      return 1;
    }
    if (const auto failed = settleInterruptedRun(ctx, line.command)) return *failed;
  }
  if (const auto rejected = detectAndApplySettings(ctx, line)) return *rejected;
  Session& session = ctx.session;
  std::ostream& out = ctx.out;

  // The environment is chosen after the option settings, so catalogue checks use the production row.
  bool integration = false;
  if (line.install.integration) {
    session.currentEnv = integrationEnv();
    integration = true;
  }
  if (line.install.stage) {
    if (integration) {
      out << kMultipleEnvironments << "\n";
      return 1;
    }
    session.currentEnv = stageEnv();
  }

  DeviceOperations operations(ctx);
  if (line.command == "install") return installCommand(session, out, operations, line.install);
  if (line.command == "uninstall") return uninstallCommand(ctx);
  if (line.command == "start") return startCommand(ctx);
  if (line.command == "stop") return stopCommand(ctx);
  if (line.command == "version") {
    out << fmt::format("v{}\n", build::kVersion);
    return 0;
  }
  if (line.command == "change-password") {
    return changePasswordCommand(session, out, operations, line.changePassword);
  }
  out << cli::programUsage("Invalid command");
  return 1;
}

// Runs the parsed command line; the interactive questions read standard input and draw through `out`, whose
// screen width is asked of `outputFd` (-1: none).
int runParsed(const cli::ParseOutcome& parsed, std::ostream& out, int outputFd) {
  if (parsed.kind == cli::ParseOutcome::Kind::exit) {
    out << parsed.output;
    return parsed.status;
  }
  Session session;
  shell::SystemCommandRunner runner;
  RealSleeper sleeper;
  PlatformReleaseCatalogue catalogue(session.currentEnv);
  TtyTerminal terminal(STDIN_FILENO, out, outputFd);
  Context ctx{session, out, runner, sleeper, catalogue, terminal};
  try {
    return dispatch(ctx, parsed.commandLine);
  } catch (const ExitRequest& request) {
    return request.status;
  }
}

// Blanks the password out of the process's command line, which other users can read in /proc, as soon as
// it has been parsed.
void hideSecrets(int argc, char** argv, const std::vector<std::pair<std::size_t, std::size_t>>& positions) {
  for (const auto& [index, offset] : positions) {
    if (index + 1 >= static_cast<std::size_t>(argc)) continue;
    char* arg = argv[index + 1];
    const std::size_t length = std::strlen(arg);
    if (offset < length) std::memset(arg + offset, '*', length - offset);
  }
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out) { return runParsed(cli::parse(args), out, -1); }

int run(int argc, char** argv) {
  // The shared packages start first, before anything else of the tool, while this is the only thread.
  runtime::startSharedRuntime();
  // A termination signal ends the process from the signal task; a question open on the terminal must not
  // leave it in raw mode.
  cleanup::setExitHook(restoreTerminalAtExit);
  const std::vector<std::string> args(argv + 1, argv + argc);
  const cli::ParseOutcome parsed = cli::parse(args);
  hideSecrets(argc, argv, parsed.secretPositions);
  // A closed pipe or a terminal that went away must not end the run while it puts an installation back:
  // writes then fail (and are dropped by the stream) instead of raising SIGPIPE. Started programs get the
  // default back (see the shell runner).
  ::signal(SIGPIPE, SIG_IGN);
  const int status = runParsed(parsed, std::cout, STDOUT_FILENO);
  std::cout.flush();
  if (cancellation::everRequested()) {
    // An interrupt was taken over and the run has put things back: it ends here with status 1, while the
    // signal task still waits.
    std::fflush(stdout);
    log::flush();
    ::_exit(1);
  }
  return status;
}

}  // namespace zelkctl
