/*
 * Forwards each runner call to the free shell functions; execShell offers no capture or trim
 * choice and so gets the defaults of execCmd, while run passes the caller's choices on.
 */
#include "pkg/shell/command_runner.hpp"

namespace zelkctl::shell {

bool SystemCommandRunner::commandExists(const std::string& name) { return ShellCommandExists(name); }

CommandOutput SystemCommandRunner::execShell(const std::string& command, std::chrono::milliseconds timeout) {
  return ExecShellCmd({}, "", command, timeout);
}

CommandOutput SystemCommandRunner::run(const std::string& program, const std::vector<std::string>& args,
                                       std::optional<std::chrono::milliseconds> timeout, Capture capture, Trim trim) {
  return execCmd({}, "", timeout, program, args, capture, trim);
}

}  // namespace zelkctl::shell
