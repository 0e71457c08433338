#pragma once

// Small file helpers for tests. They throw std::runtime_error when the file system refuses, so a broken
// fixture stops the test instead of passing for the wrong reason.

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace zelkctl::testsupport {

// Writes `content` to `path` (replacing it) and sets its permission bits to `mode`.
void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644);
std::string readFile(const std::string& path);
bool exists(const std::string& path);           // without following a final symbolic link
mode_t permissionsOf(const std::string& path);  // the permission bits, without following a symbolic link
void makeDirectory(const std::string& path, mode_t mode = 0755);
// A stale socket at `path`, as a process leaves it when it ends without removing it.
void makeSocket(const std::string& path);
void makeSymlink(const std::string& target, const std::string& path);
// The target text of the symbolic link `path`, or "<not a link>".
std::string linkTarget(const std::string& path);

// Sets the file-creation mask for the lifetime of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

// Limits the size of the files this process writes to `bytes` for the lifetime of the object, with SIGXFSZ
// ignored: a write beyond the limit fails with EFBIG, for root as for anyone. The way to make a write fail
// part way on purpose.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(std::size_t bytes);
  ~ScopedFileSizeLimit();
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  struct rlimit saved_ {};
  struct sigaction previous_ {};
};

}  // namespace zelkctl::testsupport
