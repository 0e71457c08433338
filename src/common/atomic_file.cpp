#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>
#include <utility>

#include "common/fd.hpp"
#include "common/path.hpp"

namespace zelkctl {

namespace {

std::string randomSuffix() {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  std::string suffix;
  for (int i = 0; i < 10; ++i) suffix += kDigits[engine() % 36];
  return suffix;
}

// The file a write to `path` has to replace: the target of a symbolic link, else `path` itself.
std::string replacedFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(Error::fromErrno("open", path, errno));
  std::string content;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("read", path, errno));
    }
    if (n == 0) return content;
    content.append(buf, static_cast<std::size_t>(n));
  }
}

Result<PendingFile> PendingFile::create(const std::string& target, const std::string& shownPath, mode_t mode) {
  const std::string prefix = path::dir(target) + "/." + target.substr(target.rfind('/') + 1) + ".tmp-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temporary = prefix + randomSuffix();
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    const int err = errno;
    if (fd.get() >= 0) return PendingFile(std::move(fd), std::move(temporary), target, shownPath);
    if (err != EEXIST) return fail(Error::fromErrno("open", shownPath, err));
  }
  return fail(Error::fromErrno("open", shownPath, EEXIST));
}

PendingFile::PendingFile(UniqueFd fd, std::string path, std::string target, std::string shownPath)
    : fd_(std::move(fd)), path_(std::move(path)), target_(std::move(target)), shownPath_(std::move(shownPath)) {}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      path_(std::exchange(other.path_, std::string())),
      target_(std::move(other.target_)),
      shownPath_(std::move(other.shownPath_)) {}

PendingFile::~PendingFile() {
  if (path_.empty()) return;
  fd_.reset();
  ::unlink(path_.c_str());
}

Status PendingFile::commit() {
  if (::fsync(fd_.get()) != 0) {
    const int err = errno;
    return fail(Error::fromErrno("sync", shownPath_, err));
  }
  if (fd_.close() != 0) {
    const int err = errno;
    return fail(Error::fromErrno("close", shownPath_, err));
  }
  if (::rename(path_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    return fail(Error::fromErrno("rename", path_ + " " + target_, err));
  }
  path_.clear();
  // Make the rename itself durable. The new file is in place whatever this reports.
  UniqueFd directory(::open(path::dir(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() >= 0 && ::fsync(directory.get()) != 0) {
    // Nothing to undo; the content is complete either way.
  }
  return {};
}

Status writeFileAtomic(const std::string& path, std::string_view content, mode_t newFileMode) {
  const std::string target = replacedFile(path);
  struct stat old {};
  const bool exists = ::stat(target.c_str(), &old) == 0;
  if (exists && S_ISDIR(old.st_mode)) return fail(Error::fromErrno("open", path, EISDIR));
  // The temporary file is private until it holds everything; a new file is created with the
  // requested bits right away so that the kernel applies the file-creation mask.
  ZELK_TRY_ASSIGN(PendingFile file, PendingFile::create(target, path, exists ? 0600 : newFileMode));
  if (exists) {
    // Owner first: changing it clears the set-user-ID and set-group-ID bits that fchmod then sets.
    // Without the privilege to give the file away it stays the caller's.
    struct stat fresh {};
    if (::fstat(file.fd(), &fresh) == 0 && (fresh.st_uid != old.st_uid || fresh.st_gid != old.st_gid)) {
      if (::fchown(file.fd(), old.st_uid, old.st_gid) != 0) {
        // Kept as the caller's: only a privileged caller can give a file away.
      }
    }
    if (::fchmod(file.fd(), old.st_mode & 07777) != 0) return fail(Error::fromErrno("chmod", path, errno));
  }
  ZELK_TRY(writeAll(file.fd(), content, path));
  return file.commit();
}

Status replaceFile(const std::string& path, std::string_view content, mode_t mode) {
  // Private until complete; then exactly `mode`, whatever the file-creation mask.
  ZELK_TRY_ASSIGN(PendingFile file, PendingFile::create(path, path, 0600));
  if (::fchmod(file.fd(), mode) != 0) return fail(Error::fromErrno("chmod", path, errno));
  ZELK_TRY(writeAll(file.fd(), content, path));
  return file.commit();
}

}  // namespace zelkctl
