#include "pkg/shell/shell.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ranges>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "common/cancellation.hpp"
#include "common/fd.hpp"
#include "common/signals.hpp"
#include "common/text.hpp"

extern char** environ;

namespace zelkctl::shell {

namespace {

using Clock = std::chrono::steady_clock;

// "<operation>: <system's text>", as in "wait: no child processes".
Error systemError(const std::string& operation, int errnum) {
  const Error cause = Error::fromErrno(errnum);
  return Error(operation + ": " + cause.text(), cause.kind());
}

// The one-slot channel between a started process's waiter and the caller. The waiter may outlive the
// call (after a time-out), so both hold it through a shared_ptr.
struct Outcome {
  explicit Outcome(UniqueFd wakeFd) : wake(std::move(wakeFd)) {}

  std::mutex mutex;
  pid_t pid = -1;
  bool ended = false;            // under `mutex`: the process is reaped (or lost), its pid may be reused
  std::optional<Error> failure;  // under `mutex`, once `ended`: empty for exit status 0
  UniqueFd wake;                 // eventfd that becomes readable once `ended` is set
};

// The waiter task: waits for the process to end, reaps it and posts the outcome without ever blocking
// on the caller. The process is reaped under the lock, so a caller holding the lock that still sees
// `ended == false` may signal the pid safely.
void waitForExit(const std::shared_ptr<Outcome>& outcome) {
  siginfo_t info{};
  int rc = 0;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(outcome->pid), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  const int waitErrno = rc != 0 ? errno : 0;
  {
    std::lock_guard lock(outcome->mutex);
    if (waitErrno != 0) {
      outcome->failure = systemError("wait", waitErrno);
    } else {
      int status = 0;
      pid_t reaped = 0;
      do {
        reaped = ::waitpid(outcome->pid, &status, 0);
      } while (reaped < 0 && errno == EINTR);
      if (reaped < 0) {
        outcome->failure = systemError("wait", errno);
      } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        outcome->failure = Error(waitStatusText(status));
      }
    }
    outcome->ended = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(outcome->wake.get(), &one, sizeof one);
}

// The tool's environment followed by `env` as KEY=value entries; of several entries with the same
// name only the last stays.
std::vector<std::string> childEnvironment(const Env& env) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  for (const auto& [key, value] : env) entries.push_back(text::toUpper(key) + "=" + value);

  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (std::string& entry : std::ranges::reverse_view(entries)) {
    if (seen.insert(entry.substr(0, entry.find('='))).second) kept.push_back(std::move(entry));
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Why posix_spawnp failed with `errnum`: the working directory when it cannot be entered, else the program.
Error spawnError(const std::string& program, const std::string& dir, int errnum) {
  if (!dir.empty() && ::faccessat(AT_FDCWD, dir.c_str(), X_OK, AT_EACCESS) != 0) {
    return Error::fromErrno("chdir", dir, errno);
  }
  if (errnum == ENOENT)
    return Error("exec: \"" + program + "\": executable file not found in $PATH", Error::Kind::not_found);
  return Error::fromErrno("fork/exec", program, errnum);
}

// Starts `program` with standard input from the null device and its output into `out`.
Result<pid_t> spawn(const Env& env, const std::string& dir, const std::string& program,
                    const std::vector<std::string>& args, Capture capture, int out) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) return fail(systemError("posix_spawn", rc));
  if (int rc = ::posix_spawnattr_init(&attributes); rc != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return fail(systemError("posix_spawn", rc));
  }

  // The tool blocks SIGINT, SIGTERM and SIGHUP for its signal task and ignores SIGPIPE; a child starts
  // with an empty mask and those signals at their defaults. One of the three that the tool was started
  // ignoring (it never ignores them itself) stays ignored, as exec leaves it: under nohup, a hang-up that
  // reaches the terminal's foreground group must not end the programs the run relies on either.
  sigset_t noSignals;
  sigset_t defaults;
  sigemptyset(&noSignals);
  sigemptyset(&defaults);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    if (!signalIgnored(signal)) sigaddset(&defaults, signal);
  }
  sigaddset(&defaults, SIGPIPE);

  int rc = 0;
  const auto step = [&rc](int result) {
    if (rc == 0) rc = result;
  };
  if (!dir.empty()) step(::posix_spawn_file_actions_addchdir_np(&actions, dir.c_str()));
  step(::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
  step(::posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO));
  if (capture == Capture::combined) {
    step(::posix_spawn_file_actions_adddup2(&actions, out, STDERR_FILENO));
  } else {
    step(::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0));
  }
  step(::posix_spawnattr_setsigmask(&attributes, &noSignals));
  step(::posix_spawnattr_setsigdefault(&attributes, &defaults));
  step(::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

  std::vector<std::string> argvStrings{program};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings = childEnvironment(env);
  const std::vector<char*> argv = pointersTo(argvStrings);
  const std::vector<char*> envp = pointersTo(envStrings);

  pid_t pid = -1;
  const bool prepared = rc == 0;
  if (prepared) rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (!prepared) return fail(systemError("posix_spawn", rc));
  if (rc != 0) return fail(spawnError(program, dir, rc));
  return pid;
}

// Appends what can be read from `fd` now to `buffer`; false once the pipe is at its end.
bool readAvailable(int fd, std::string& buffer) {
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      buffer.append(chunk, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
}

// Milliseconds left until `deadline`, rounded up so that a poll does not wake just before it.
int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

}  // namespace

std::string signalName(int signal) {
  switch (signal) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
#ifdef SIGSTKFLT
    case SIGSTKFLT:
      return "stack fault";
#endif
    case SIGCHLD:
      return "child exited";
    case SIGCONT:
      return "continued";
    case SIGSTOP:
      return "stopped (signal)";
    case SIGTSTP:
      return "stopped";
    case SIGTTIN:
      return "stopped (tty input)";
    case SIGTTOU:
      return "stopped (tty output)";
    case SIGURG:
      return "urgent I/O condition";
    case SIGXCPU:
      return "CPU time limit exceeded";
    case SIGXFSZ:
      return "file size limit exceeded";
    case SIGVTALRM:
      return "virtual timer expired";
    case SIGPROF:
      return "profiling timer expired";
    case SIGWINCH:
      return "window changed";
    case SIGIO:
      return "I/O possible";
#ifdef SIGPWR
    case SIGPWR:
      return "power failure";
#endif
    case SIGSYS:
      return "bad system call";
    default:
      return "signal " + std::to_string(signal);
  }
}

std::string waitStatusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return "signal: " + signalName(WTERMSIG(status)) + (WCOREDUMP(status) ? " (core dumped)" : "");
  }
  return "wait status " + std::to_string(status);
}

bool ShellCommandExists(const std::string& name) { return execCmd({}, "", std::nullopt, "which", {name}).ok(); }

CommandOutput ExecShellCmd(const Env& env, const std::string& dir, const std::string& command,
                           std::chrono::milliseconds timeout) {
  const std::vector<std::string> args{"-c", command};
  for (const char* shell : {"sh", "bash"}) {
    if (ShellCommandExists(shell)) return execCmd(env, dir, timeout, shell, args);
  }
  return {"", Error("/bin/sh nor /bin/bash exist")};
}

CommandOutput execCmd(const Env& env, const std::string& dir, std::optional<std::chrono::milliseconds> timeout,
                      const std::string& program, const std::vector<std::string>& args, Capture capture, Trim trim) {
  const auto startFailure = [&](const Error& cause) {
    return CommandOutput{
        "", Error::wrap("Issue starting command: '" + program + "' with args '" + text::formatList(args) + "'", cause)};
  };

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return startFailure(systemError("pipe", errno));
  UniqueFd out(pipeFds[0]);
  UniqueFd childOut(pipeFds[1]);
  if (::fcntl(out.get(), F_SETFL, O_NONBLOCK) != 0) return startFailure(systemError("fcntl", errno));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return startFailure(systemError("eventfd", errno));
  const auto outcome = std::make_shared<Outcome>(std::move(wake));

  const Result<pid_t> pid = spawn(env, dir, program, args, capture, childOut.get());
  childOut.reset();
  if (!pid) return startFailure(pid.error());
  outcome->pid = *pid;

  try {
    std::thread(waitForExit, outcome).detach();
  } catch (const std::system_error& e) {
    ::kill(*pid, SIGKILL);
    while (::waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return startFailure(systemError("waiter", e.code().value()));
  }

  std::string captured;
  bool outOpen = true;
  const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point{};
  // A cancellation request (not seen by a shielded undo) kills the program and fails the command.
  const int cancelFd = cancellation::wakeDescriptor();
  for (;;) {
    pollfd fds[3] = {{outcome->wake.get(), POLLIN, 0}, {outOpen ? out.get() : -1, POLLIN, 0}, {cancelFd, POLLIN, 0}};
    const int ready = ::poll(fds, 3, timeout ? millisecondsUntil(deadline) : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      // Cannot happen with valid descriptors; end the process rather than leave it unattended.
      const Error failure = systemError("poll", errno);
      std::lock_guard lock(outcome->mutex);
      if (!outcome->ended) ::kill(*pid, SIGKILL);
      return {"", failure};
    }
    if (fds[1].revents != 0) outOpen = readAvailable(out.get(), captured);
    if ((fds[0].revents & POLLIN) != 0) {
      std::optional<Error> failure;
      {
        std::lock_guard lock(outcome->mutex);
        failure = outcome->failure;
      }
      // Whatever the process wrote is in the pipe by now; a grandchild that still holds the pipe
      // open is not waited for.
      if (outOpen) readAvailable(out.get(), captured);
      if (failure) return {std::move(captured), std::move(failure)};
      if (trim == Trim::none) return {std::move(captured), std::nullopt};
      return {text::trimNewlines(captured), std::nullopt};
    }
    if (cancelFd >= 0 && cancellation::requested()) {
      {
        std::lock_guard lock(outcome->mutex);
        if (!outcome->ended) ::kill(*pid, SIGKILL);
      }
      return {"", Error::wrap("Stopped command: " + program, cancellation::cancelledError())};
    }
    // Checked after every wake-up, so a chatty process cannot hold the time limit off.
    if (timeout && Clock::now() >= deadline) {
      {
        std::lock_guard lock(outcome->mutex);
        if (!outcome->ended) ::kill(*pid, SIGKILL);
      }
      return {"", Error("Timeout executing command: " + program, Error::Kind::timeout)};
    }
  }
}

}  // namespace zelkctl::shell
