#include "zelkctl/run_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>

#include "common/path.hpp"
#include "zelkctl/backup.hpp"

namespace zelkctl {

namespace {

UniqueFd openOwnLockFile(const std::string& path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat st {};
    if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) return fd;
    // A link, another kind of file, or a file of another user: not ours to lock or write.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) break;
  }
  return UniqueFd();
}

// The pid the holder wrote; it writes it right after taking the lock, so an empty file is waited for a
// moment.
pid_t holderOf(int fd) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    long pid = 0;
    if (n > 0) {
      const auto [end, ec] = std::from_chars(text, text + n, pid);
      if (ec == std::errc() && pid > 0) return static_cast<pid_t>(pid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return 0;
}

}  // namespace

std::string runLockPath() {
  struct stat st {};
  if (::stat("/run/lock", &st) == 0 && S_ISDIR(st.st_mode)) return "/run/lock/zelkctl.lock";
  return path::join({tempDir(), "zelkctl.lock"});
}

RunLock takeRunLock(const std::string& path) {
  RunLock lock;
  lock.fd = openOwnLockFile(path);
  if (!lock.fd) return lock;
  int rc = 0;
  do {
    rc = ::flock(lock.fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) {
      lock.busy = true;
      lock.holder = holderOf(lock.fd.get());
    }
    lock.fd.reset();
    return lock;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(lock.fd.get(), 0) == 0) {
    [[maybe_unused]] const auto written = ::pwrite(lock.fd.get(), pid.data(), pid.size(), 0);
  }
  return lock;
}

}  // namespace zelkctl
