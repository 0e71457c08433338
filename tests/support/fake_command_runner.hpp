#pragma once

// A CommandRunner for tests: starts nothing, records every call in order and answers from a table
// keyed by the exact command line.

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/shell/command_runner.hpp"

namespace zelkctl::testsupport {

class FakeCommandRunner final : public shell::CommandRunner {
 public:
  // One recorded call. `text` reads "exists: netplan", "sh: systemctl stop zelk" or "run: id -u".
  struct Call {
    std::string text;
    std::optional<std::chrono::milliseconds> timeout;
    shell::Capture capture = shell::Capture::combined;
  };

  // Queues an answer for `line`: a shell command line, or a program and its arguments joined by blanks.
  // Queued answers are given in order and the last one keeps being given.
  void answer(const std::string& line, shell::CommandOutput output);
  // Queues a success with `output`, printed as it stands; callers get it trimmed as the real runner would.
  void succeed(const std::string& line, std::string output = "");
  // Queues a failure: `output` and the error text `error` ("exit status 1").
  void failWith(const std::string& line, std::string error, std::string output = "");
  // Queues the answer of a time-out: empty output and "Timeout executing command: <program>", where the
  // program is "sh" for a shell command line and the first word of `line` otherwise.
  void timeOut(const std::string& line);
  // The answer to every line without an entry; at first a success with empty output.
  void setDefaultAnswer(shell::CommandOutput output);
  // Makes commandExists answer true for `name` (false for every other name).
  void addProgram(const std::string& name);

  // The recorded calls, oldest first.
  const std::vector<Call>& calls() const { return calls_; }
  // Only the texts of the recorded calls.
  std::vector<std::string> callTexts() const;

  bool commandExists(const std::string& name) override;
  shell::CommandOutput execShell(const std::string& command, std::chrono::milliseconds timeout) override;
  shell::CommandOutput run(const std::string& program, const std::vector<std::string>& args,
                           std::optional<std::chrono::milliseconds> timeout, shell::Capture capture,
                           shell::Trim trim = shell::Trim::newlines) override;

 private:
  struct Answer {
    shell::CommandOutput output;
    bool timesOut = false;
  };

  shell::CommandOutput answerFor(const std::string& line, const std::string& program, shell::Trim trim);

  std::map<std::string, std::deque<Answer>> answers_;
  shell::CommandOutput defaultAnswer_{"", std::nullopt};
  std::set<std::string> programs_;
  std::vector<Call> calls_;
};

}  // namespace zelkctl::testsupport
