#include "zelkctl/run.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/cancellation.hpp"
#include "pkg/cleanup/cleanup.hpp"
#include "pkg/log/log.hpp"
#include "pkg/runtime/startup.hpp"
#include "pkg/shell/command_runner.hpp"
#include "zelkctl/build_settings.hpp"
#include "zelkctl/catalogue.hpp"
#include "zelkctl/cli.hpp"
#include "zelkctl/commands.hpp"
#include "zelkctl/context.hpp"
#include "zelkctl/exit.hpp"
#include "zelkctl/outcome_record.hpp"
#include "zelkctl/print_failure.hpp"
#include "zelkctl/recovery.hpp"
#include "zelkctl/run_lock.hpp"
#include "zelkctl/session.hpp"
#include "zelkctl/settings.hpp"
#include "zelkctl/terminal.hpp"

namespace zelkctl {

namespace {

constexpr const char* kMultipleEnvironments =
    "Cannot specify multiple environments, both 'integration (-i)' and 'stage (-s)' were specified.";

// Before the start-up detection of a command that changes the device, which reads the installation the
// way an interrupted run may have left it.
std::optional<int> settleInterruptedRun(Context& ctx, const cli::CommandLine& line,
                                        cli::InterruptedRun interruptedRun) {
  if (interruptedRun == cli::InterruptedRun::leave) return std::nullopt;
  // A staged upgrade journals its switch beside the installation; the command line may name one elsewhere.
  const std::string& requested =
      !line.install.installDir.empty() ? line.install.installDir : line.changePassword.installDir;
  const std::vector<std::string> dirs = stagingCandidates(ctx, requested);
  switch (interruptedRun) {
    case cli::InterruptedRun::leave:
      return std::nullopt;
    case cli::InterruptedRun::discard:
      discardStaging(dirs);
      discardInterruptedUpgrade();
      return std::nullopt;
    case cli::InterruptedRun::recover:
      if (const auto failed = recoverInterruptedSwitch(ctx, dirs)) return failed;
      return recoverInterruptedUpgrade(ctx);
  }
  return std::nullopt;
}

// What a run that changes the device did, for its outcome record: written as "running" when the run holds
// the lock, and again when it ends however it ends (but by a signal that could not be taken over).
class RecordedRun {
 public:
  explicit RecordedRun(Context& ctx, std::string_view command) : ctx_(ctx) {
    record_.command = std::string(command);
    record_.pid = static_cast<long>(::getpid());
    record_.started = utcNow();
    save();
  }

  // The run's settings are known: the installation it starts from.
  void detected(const Session& session) {
    const std::string& dir =
        session.detectedInstallDir.empty() ? session.currentBootstrap.InstallDir : session.detectedInstallDir;
    record_.releaseBefore = installedRelease(dir);
    hadAgent_ = session.zelkInstalled;
    detected_ = true;
  }

  void finish(int status) {
    record_.status = status;
    record_.ended = utcNow();
    record_.installDir = ctx_.session.currentBootstrap.InstallDir;
    record_.releaseAfter = installedRelease(record_.installDir);
    // A run that ended before it looked at the device changed no installation.
    if (!detected_) record_.releaseBefore = record_.releaseAfter;
    record_.outcome = outcomeOf(record_.command, status, hadAgent_);
    if (status != 0) record_.message = outcome_notes::firstFailure();
    record_.kept = outcome_notes::keptPaths();
    save();
  }

 private:
  void save() {
    const std::string& path = ctx_.outcomeRecordPath;
    if (const Status written = writeOutcomeRecord(path, record_); !written) {
      ctx_.warnings << fmt::format("warning: the outcome record '{}' could not be written: {}\n", path,
                                   written.error().text());
    }
  }

  Context& ctx_;
  OutcomeRecord record_;
  bool hadAgent_ = false;
  bool detected_ = false;
};

// The command, after the run lock: `record` is the outcome record of a run that changes the device.
int runCommand(Context& ctx, const cli::CommandLine& line, RecordedRun* record) {
  const cli::CommandSpec* command = line.command;
  if (record != nullptr) {
    if (const auto failed = settleInterruptedRun(ctx, line, command->interruptedRun)) return *failed;
    // A failure that the recovery of an earlier run printed and got past is not this run's.
    outcome_notes::forgetFailure();
  }
  if (const auto rejected = detectAndApplySettings(ctx, line)) return *rejected;
  Session& session = ctx.session;
  std::ostream& out = ctx.out;
  if (record != nullptr) record->detected(session);

  // The environment is chosen after the option settings, whose checks read the production catalogue.
  bool integration = false;
  if (line.install.integration) {
    session.currentEnv = integrationEnv();
    integration = true;
  }
  if (line.install.stage) {
    if (integration) {
      printFailure(out, Error(kMultipleEnvironments), FailureEnd::line);
      return 1;
    }
    session.currentEnv = stageEnv();
  }

  if (command == nullptr) {
    out << cli::programUsage("Invalid command");
    return 1;
  }
  // The command's questions list the releases of the environment it works with.
  PlatformReleaseCatalogue catalogue(session.currentEnv, ctx.warnings);
  Context commandCtx = ctx.withCatalogue(catalogue);
  return command->handler(commandCtx, line);
}

int dispatch(Context& ctx, const cli::CommandLine& line) {
  const cli::CommandSpec* command = line.command;
  // Only root can change the device; a run of another user takes no lock and finds no run to recover.
  if (command == nullptr || command->runLock != cli::RunLock::held || ::geteuid() != 0) {
    return runCommand(ctx, line, nullptr);
  }
  const std::vector<std::string> paths = runLockPaths();
  auto taken = takeRunLock(paths);
  if (!taken) {
    // Two runs on the same tree undo each other's work: without the lock, nothing is done.
    std::string named;
    for (const std::string& path : paths) named += fmt::format("{}'{}'", named.empty() ? "" : ", ", path);
    printFailure(ctx.out,
                 Error(fmt::format("Cannot take the zelkctl run lock ({}): {}; nothing was changed.", named,
                                   taken.error().text())),
                 FailureEnd::line);
    return 1;
  }
  const RunLock lock = std::move(*taken);
  if (lock.busy) {
    // The record is the other run's.
    printFailure(
        ctx.out,
        Error(fmt::format("Another zelkctl run (pid {}) is changing this device; try again when it has finished.",
                          lock.holder)),
        FailureEnd::line);
    return 1;
  }
  RecordedRun record(ctx, command->name);
  int status = 1;
  try {
    status = runCommand(ctx, line, &record);
  } catch (const ExitRequest& request) {
    status = request.status;
  }
  record.finish(status);
  return status;
}

// Runs the parsed command line; the interactive questions read standard input and draw through `out`, whose
// screen width is asked of `outputFd` (-1: none).
int runParsed(const cli::ParseOutcome& parsed, std::ostream& out, int outputFd, const std::string& outcomeRecordPath) {
  if (parsed.kind == cli::ParseOutcome::Kind::exit) {
    out << parsed.output;
    return parsed.status;
  }
  applyBuildSettings();
  Session session;
  shell::SystemCommandRunner runner;
  RealSleeper sleeper;
  // Until the command's environment is chosen, the catalogue is production's (see dispatch).
  PlatformReleaseCatalogue catalogue(prodEnv());
  TtyTerminal terminal(STDIN_FILENO, out, outputFd);
  Context ctx{session, out, runner, sleeper, catalogue, terminal};
  ctx.outcomeRecordPath = outcomeRecordPath;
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

int run(const std::vector<std::string>& args, std::ostream& out, const std::string& outcomeRecordPath) {
  return runParsed(cli::parse(args), out, -1, outcomeRecordPath);
}

int run(int argc, char** argv) {
  // Each line leaves when it is printed, also through a pipe (ssh without a terminal, tee, a provisioning
  // job): a long install shows its progress as it goes, and a run killed on the way leaves what it printed.
  // Must come before anything is written to standard output.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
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
  const int status = runParsed(parsed, std::cout, STDOUT_FILENO, std::string(kOutcomeRecordPath));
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
