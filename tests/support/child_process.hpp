#pragma once

// A child process with its standard input, output and error on pipes, for tests that drive a program and
// send it signals. Every wait is bounded by a generous deadline so a broken program fails the test instead
// of hanging it; the deadline is not what a test checks.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace zelkctl::testsupport {

class ChildProcess {
 public:
  static constexpr std::chrono::seconds kDeadline{60};

  // Starts `argv[0]` (a path) with `argv`, no signal blocked and SIGINT, SIGTERM and SIGHUP at their
  // default actions. Throws std::runtime_error when it cannot.
  explicit ChildProcess(const std::vector<std::string>& argv);
  // Kills the child if it still runs, and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int signal) const;
  void writeLine(const std::string& line);

  // Reads until the output (standard output or error) holds `text`; false when the child closed it or the
  // deadline passed first.
  bool waitForStdout(const std::string& text);
  bool waitForStderr(const std::string& text);

  // Waits for the child to end, reads the rest of its output and returns its wait status (-1 when it did
  // not end by the deadline; it is killed then).
  int wait();

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // Reads what is available on either pipe, waiting at most until `until`. False when both are closed.
  bool pump(std::chrono::steady_clock::time_point until);
  bool waitFor(const std::string& buffer, const std::string& text);

  pid_t pid_ = -1;
  int in_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
  bool reaped_ = false;
};

}  // namespace zelkctl::testsupport
