#include "zelkctl/run_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/own_file.hpp"
#include "common/path.hpp"

namespace zelkctl {

namespace {

// Opens of a lock file whose name someone keeps filling with something else.
constexpr int kOpenAttempts = 3;

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Why a lock file could not be had when the name held something else at every attempt.
std::string replacedEveryTime(const std::string& path) {
  return fmt::format("open {}: something else was put in its place at every attempt", path);
}

// The lock file at `path`, opened without creating a second one of another kind: a regular file of this
// user with no other name. Nothing is written to it here.
Result<UniqueFd> openOwnLockFile(const std::string& path) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    const int openError = errno;
    struct stat found {};
    if (fd) {
      if (::fstat(fd.get(), &found) != 0) return fail(Error::fromErrno("stat", path, errno));
      if (isOwnFile(found)) return fd;
      fd.reset();
      // A FIFO, a device, another user's file or another name of some file: not ours to lock or write. It
      // goes only while the name still holds it; another run may have put a good one there meanwhile.
      struct stat named {};
      if (::lstat(path.c_str(), &named) != 0 || !sameFile(found, named)) continue;
    } else if (openError == ENOENT || openError == ENOTDIR || openError == EROFS ||
               ::lstat(path.c_str(), &found) != 0) {
      // The directory cannot be used: missing, not a directory, read-only, not writable.
      return fail(Error::fromErrno("open", path, openError));
    }
    // A directory, a link or something else that cannot be opened here.
    ZELK_TRY(removeWithoutFollowing(path));
  }
  return fail(replacedEveryTime(path));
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

Result<RunLock> takeRunLockAt(const std::string& path) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    RunLock lock;
    lock.path = path;
    ZELK_TRY_ASSIGN(lock.fd, openOwnLockFile(path));
    int rc = 0;
    do {
      rc = ::flock(lock.fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int err = errno;
      if (err != EWOULDBLOCK) return fail(Error::fromErrno("lock", path, err));
      lock.busy = true;
      lock.holder = holderOf(lock.fd.get());
      lock.fd.reset();
      return lock;
    }
    // Locked, and still the file at the name: a run that found something else there may have removed it
    // between the open and the lock.
    struct stat held {};
    struct stat named {};
    if (::fstat(lock.fd.get(), &held) == 0 && ::lstat(path.c_str(), &named) == 0 && sameFile(held, named)) {
      const std::string pid = std::to_string(::getpid()) + "\n";
      if (::ftruncate(lock.fd.get(), 0) == 0) {
        [[maybe_unused]] const auto written = ::pwrite(lock.fd.get(), pid.data(), pid.size(), 0);
      }
      return lock;
    }
  }
  return fail(replacedEveryTime(path));
}

}  // namespace

std::vector<std::string> runLockPaths() {
  std::vector<std::string> paths{"/run/lock/zelkctl.lock"};
  if (std::string fallback = path::join({tempDir(), "zelkctl.lock"}); fallback != paths.front()) {
    paths.push_back(std::move(fallback));
  }
  return paths;
}

Result<RunLock> takeRunLock(const std::vector<std::string>& paths) {
  std::string reasons;
  for (const std::string& path : paths) {
    auto lock = takeRunLockAt(path);
    if (lock) return lock;
    reasons += (reasons.empty() ? "" : "; ") + lock.error().text();
  }
  return fail(reasons);
}

}  // namespace zelkctl
