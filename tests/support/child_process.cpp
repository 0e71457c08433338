/*
 * Spawns a program with its three standard streams on pipes and collects what it prints until a
 * test has seen enough or the program ends. Both output pipes are read in one place, pump, which
 * appends to out_ and err_; waitFor and wait call it in a loop against a deadline, so neither pipe
 * fills up unread while a test waits for the other. The process is reaped once, either in wait or
 * in the destructor, and reaped_ records which.
 */
#include "tests/support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zelkctl::testsupport {
namespace {

// Close-on-exec keeps the pipe ends out of the new program, except for the dup2 copies, which
// don't carry the flag. Without it the child would hold the write end of its own standard input
// and never read an end of file there.
void makePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  int in[2];
  int out[2];
  int err[2];
  makePipe(in);
  makePipe(out);
  makePipe(err);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // The child starts with no signal blocked, whatever this process blocks, and with the stop signals at
  // their default actions, whatever the test run's launcher ignored (nohup ignores SIGHUP). A test that
  // wants one ignored starts the child through env --ignore-signal.
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, signal);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // The pointers borrow from argv, which outlives the spawn; the list must end with a null
  // pointer.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // posix_spawn returns the error number itself, so the message below is built from rc and not
  // from errno.
  const int rc = ::posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  outFd_ = out[0];
  errFd_ = err[0];
  // The destructor doesn't run when a constructor throws, so the remaining pipe ends are closed
  // here.
  if (rc != 0) {
    ::close(in_);
    ::close(outFd_);
    ::close(errFd_);
    throw std::runtime_error("posix_spawn " + argv[0] + ": " + std::strerror(rc));
  }
}

ChildProcess::~ChildProcess() {
  // Once reaped, the process id may belong to another process and must not be killed.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, outFd_, errFd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void ChildProcess::signal(int signal) const { ::kill(pid_, signal); }

void ChildProcess::writeLine(const std::string& line) {
  const std::string data = line + "\n";
  // A child that has gone does not read; the test then fails on what it checks next.
  struct sigaction quiet = {};
  quiet.sa_handler = SIG_IGN;
  // With SIGPIPE ignored, writing to a closed pipe fails with an error instead of ending the test
  // process. The setting is process-wide, hence the restore.
  struct sigaction old = {};
  ::sigaction(SIGPIPE, &quiet, &old);
  static_cast<void>(::write(in_, data.data(), data.size()));
  ::sigaction(SIGPIPE, &old, nullptr);
}

bool ChildProcess::pump(std::chrono::steady_clock::time_point until) {
  // poll skips negative descriptors and leaves their revents 0, so a closed stream needs no
  // special case.
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (outFd_ < 0 && errFd_ < 0) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  // Clamped to 0 because a negative timeout would make poll wait without limit.
  const int ready = ::poll(fds, 2, static_cast<int>(std::max<long long>(0, left.count())));
  // A timeout or an interrupted poll still counts as true: the pipes are open, and the callers
  // check the deadline.
  if (ready <= 0) return ready == 0 || errno == EINTR;
  const auto drain = [](pollfd& p, int& fd, std::string& buffer) {
    if (fd < 0 || p.revents == 0) return;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      buffer.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(fd);
      fd = -1;
    }
  };
  drain(fds[0], outFd_, out_);
  drain(fds[1], errFd_, err_);
  return true;
}

bool ChildProcess::waitFor(const std::string& buffer, const std::string& text) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (buffer.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until || !pump(until)) return buffer.find(text) != std::string::npos;
  }
  return true;
}

bool ChildProcess::waitForStdout(const std::string& text) { return waitFor(out_, text); }
bool ChildProcess::waitForStderr(const std::string& text) { return waitFor(err_, text); }

int ChildProcess::wait() {
  // Closing standard input first lets a child that waits for a line see the end of file and go on.
  if (in_ >= 0) {
    ::close(in_);
    in_ = -1;
  }
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < until && pump(until)) {
  }
  int status = 0;
  // The pipes can close before the process has ended, so its end is polled every 5 ms within the
  // same deadline.
  for (;;) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      reaped_ = true;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reaped_ = true;
  return status;
}

}  // namespace zelkctl::testsupport
