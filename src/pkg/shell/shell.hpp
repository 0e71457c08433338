#pragma once

// Running outside programs with a time limit. A command's standard output and standard error come
// back as one text; nothing here reads from the user or prints anything.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace zelkctl::shell {

// Extra environment entries for a command; each key is upper-cased before use.
using Env = std::map<std::string, std::string>;

// Output and outcome of one command. A failed command may still carry captured output.
struct [[nodiscard]] CommandOutput {
  std::string output;
  std::optional<Error> error;

  bool ok() const { return !error; }
};

// Which of a command's output streams are captured.
enum class Capture {
  combined,    // standard output and standard error interleaved in one buffer, in the order written
  stdoutOnly,  // standard output only; standard error goes to the null device
};

// What a successful command's output looks like when it is handed back.
enum class Trim {
  newlines,  // every "\n" removed from its start and its end
  none,      // exactly as printed
};

// True when `which name`, started directly through PATH with the tool's environment, exits with
// status 0; what `which` prints is discarded. False when `which` itself cannot be started.
bool ShellCommandExists(const std::string& name);

// Runs the command line `command` under `sh -c` (or `bash -c` when there is no `sh`) through `execCmd`.
// Without either shell nothing is started and the error is "/bin/sh nor /bin/bash exist".
CommandOutput ExecShellCmd(const Env& env, const std::string& dir, const std::string& command,
                           std::chrono::milliseconds timeout);

// Runs `program` (found through the tool's PATH) with `args`, standard input from the null device,
// the tool's environment plus `env` (KEY=value, overriding inherited names) and `dir` as the working
// directory when it is not empty. No time limit when `timeout` is empty.
// Success: the captured text with every "\n" removed from its start and end (as printed with Trim::none),
// and no error.
// Failure: the captured text untrimmed and "exit status N" or "signal: <name>".
// Start failure: empty output and "Issue starting command: '<program>' with args '[a b]': <cause>".
// Time limit: the started process alone gets SIGKILL and the call returns at once with empty output and
// "Timeout executing command: <program>" (kind timeout); the process is reaped in the background.
// Output that a left-behind grandchild writes after the process ended is not waited for.
CommandOutput execCmd(const Env& env, const std::string& dir, std::optional<std::chrono::milliseconds> timeout,
                      const std::string& program, const std::vector<std::string>& args,
                      Capture capture = Capture::combined, Trim trim = Trim::newlines);

// The text of a wait status from waitpid(): "exit status N", or "signal: <name>" with " (core dumped)"
// appended when a core was written.
std::string waitStatusText(int status);

// The lower-case name of a signal ("killed", "terminated", "segmentation fault"), or "signal N" for one
// without a name.
std::string signalName(int signal);

}  // namespace zelkctl::shell
