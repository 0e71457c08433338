/*
 * Decides whether a path holds a regular, singly linked file of the effective user, and reads such
 * a file up to a size limit. checkOwnFile judges the name itself and opens nothing, while
 * readOwnFile opens first and judges the descriptor, so the file it checks is the one it reads.
 * Both rely on isOwnFile and refuse with the same text.
 */
#include "common/own_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "common/fd.hpp"

namespace zelkctl {

namespace {

Error notOwn(const std::string& path) { return Error("open " + path + ": not a regular file of this user"); }

}  // namespace

std::string tempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

bool isOwnFile(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1; }

Status checkOwnFile(const std::string& path) {
  struct stat st {};
  // lstat reports a symbolic link as a link, so it fails the regular-file test whatever it points
  // to.
  if (::lstat(path.c_str(), &st) != 0) return fail(Error::fromErrno("open", path, errno));
  if (!isOwnFile(st)) return fail(notOwn(path));
  return {};
}

Result<std::string> readOwnFile(const std::string& path, std::size_t limit) {
  // Non-blocking, so that a FIFO planted at the name does not hold the run.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(Error::fromErrno("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::fromErrno("stat", path, errno));
  if (!isOwnFile(st)) return fail(notOwn(path));
  if (static_cast<std::size_t>(st.st_size) > limit) return fail(Error("read " + path + ": larger than expected"));
  std::string text;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    // A signal can interrupt the read before a byte arrives; without the retry that would fail the
    // whole read.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::fromErrno("read", path, errno));
    if (n == 0) return text;
    text.append(buffer.data(), static_cast<std::size_t>(n));
    // The file grew while it was read.
    if (text.size() > limit) return fail(Error("read " + path + ": larger than expected"));
  }
}

}  // namespace zelkctl
