/*
 * Wraps POSIX file calls so that a failure comes back as an error built from the call's name, the
 * path and the errno. The operations keep no state between calls. Copying holds both descriptors
 * in owning objects, so an early return closes them, while creating a directory works by
 * recursion, parents first.
 */
#include "pkg/filesystemhelper/filesystemhelper.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "common/fd.hpp"

namespace zelkctl::filesystemhelper {

namespace {

// Copies are streamed through one buffer of this size.
constexpr std::size_t kCopyBufferSize = 64 * 1024;

}  // namespace

Result<bool> Exists(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return true;
  const int errnum = errno;
  // A dangling link ends here too, because stat looks at the link's target.
  if (errnum == ENOENT) return false;
  return fail(Error::fromErrno("stat", path, errnum));
}

Status CopyFile(const std::string& src, const std::string& dst, mode_t mode) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  // The source is opened first: opening the destination truncates it, which must not happen when
  // there is nothing to copy.
  if (in.get() < 0) return fail(Error::fromErrno("open", src, errno));
  UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (out.get() < 0) return fail(Error::fromErrno("open", dst, errno));

  std::array<char, kCopyBufferSize> buffer{};
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("read", src, errno));
    }
    if (const int errnum = writeFully(out.get(), buffer.data(), static_cast<std::size_t>(got)); errnum != 0) {
      return fail(Error::fromErrno("write", dst, errnum));
    }
  }

  (void)::fsync(out.get());  // best effort: the copy stands even where the file system cannot flush
  // A close can report a write error that was held back, so it is checked; release() gives up
  // ownership first, so the descriptor is not closed twice.
  if (::close(out.release()) != 0) return fail(Error::fromErrno("close", dst, errno));
  return {};
}

Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return fail(Error::fromErrno("mkdir", path, ENOTDIR));
  }
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  // Finds where the last component begins. For "/a/b//", end is 4 and start is 3, so the parent
  // passed on is "/a"; for "/a", start is 1 and the recursion stops before the root.
  std::size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  if (start > 1) ZELK_TRY(mkdirAll(path.substr(0, start - 1), mode));
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved before lstat, which may overwrite errno.
    const int errnum = errno;
    if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};  // made by someone else meanwhile
    return fail(Error::fromErrno("mkdir", path, errnum));
  }
  return {};
}

}  // namespace zelkctl::filesystemhelper
