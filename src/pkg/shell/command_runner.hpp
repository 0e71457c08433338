#pragma once

// How the tool's operations run outside programs. Operations take a CommandRunner so that tests can
// answer commands from a table instead of running them.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "pkg/shell/shell.hpp"

namespace zelkctl::shell {

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;

  // Whether `which name` finds the program (see ShellCommandExists).
  virtual bool commandExists(const std::string& name) = 0;
  // Runs a shell command line with a time limit (see ExecShellCmd), no extra environment, the tool's
  // working directory.
  virtual CommandOutput execShell(const std::string& command, std::chrono::milliseconds timeout) = 0;
  // Runs `program` directly with `args` (see execCmd), no extra environment, the tool's working
  // directory; no time limit when `timeout` is empty.
  virtual CommandOutput run(const std::string& program, const std::vector<std::string>& args,
                            std::optional<std::chrono::milliseconds> timeout, Capture capture,
                            Trim trim = Trim::newlines) = 0;
};

// The runner that really starts the programs.
class SystemCommandRunner final : public CommandRunner {
 public:
  bool commandExists(const std::string& name) override;
  CommandOutput execShell(const std::string& command, std::chrono::milliseconds timeout) override;
  CommandOutput run(const std::string& program, const std::vector<std::string>& args,
                    std::optional<std::chrono::milliseconds> timeout, Capture capture,
                    Trim trim = Trim::newlines) override;
};

}  // namespace zelkctl::shell
