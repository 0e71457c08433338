#include "common/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include <fmt/format.h>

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

// A directory planted where a file is wanted may be nested as deeply as its maker liked; each level holds a
// descriptor while its entries go.
constexpr int kMaxRemovalDepth = 64;
// Passes over a directory whose maker keeps adding entries while it is emptied.
constexpr int kRemovalPasses = 3;
// Renames over a name that someone keeps turning into a directory.
constexpr int kReplaceAttempts = 3;

// The names in the directory open at `fd` (without "." and ".."), read from its start.
Result<std::vector<std::string>> entriesOf(int fd, const std::string& shown) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(Error::fromErrno("open", shown, errno));
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int err = errno;
    ::close(copy);
    return fail(Error::fromErrno("open", shown, err));
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return fail(Error::fromErrno("read", shown, err));
  return names;
}

// Removes the entry `name` of the directory open at `parent`, shown as `shown`. The entry's kind is never
// taken from a listing, which its maker may change at any moment: it is unlinked, and only what the kernel
// refuses to unlink as a directory is opened, without following a link, and emptied.
Status removeEntryAt(int parent, const std::string& name, const std::string& shown, int depth) {
  if (::unlinkat(parent, name.c_str(), 0) == 0) return {};
  const int unlinkError = errno;
  if (unlinkError == ENOENT) return {};
  if (unlinkError != EISDIR && unlinkError != EPERM) return fail(Error::fromErrno("remove", shown, unlinkError));
  if (depth >= kMaxRemovalDepth) return fail(fmt::format("remove {}: directories nested too deeply", shown));
  const UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!dir) {
    const int err = errno;
    if (err == ENOENT) return {};
    if (err != ENOTDIR && err != ELOOP) return fail(Error::fromErrno("remove", shown, err));
    // Turned into a link or a file meanwhile: that goes by its name.
    if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return {};
    return fail(Error::fromErrno("remove", shown, errno));
  }
  int err = 0;
  for (int pass = 0; pass < kRemovalPasses; ++pass) {
    ZELK_TRY_ASSIGN(const std::vector<std::string> names, entriesOf(dir.get(), shown));
    for (const std::string& entry : names) ZELK_TRY(removeEntryAt(dir.get(), entry, shown + "/" + entry, depth + 1));
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
    err = errno;
    if (err != ENOTEMPTY && err != EEXIST) break;
  }
  return fail(Error::fromErrno("remove", shown, err));
}

}  // namespace

Status removeWithoutFollowing(const std::string& path) {
  const std::string clean = path::clean(path);
  const std::string name = clean.substr(clean.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") return fail(Error::fromErrno("remove", path, EINVAL));
  const UniqueFd parent(::open(path::dir(clean).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) {
    const int err = errno;
    if (err == ENOENT) return {};
    return fail(Error::fromErrno("remove", path, err));
  }
  return removeEntryAt(parent.get(), name, path, 0);
}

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

Status PendingFile::commit(DirectoryAtTarget atTarget) {
  if (::fsync(fd_.get()) != 0) {
    const int err = errno;
    return fail(Error::fromErrno("sync", shownPath_, err));
  }
  if (fd_.close() != 0) {
    const int err = errno;
    return fail(Error::fromErrno("close", shownPath_, err));
  }
  for (int attempt = 1;; ++attempt) {
    if (::rename(path_.c_str(), target_.c_str()) == 0) break;
    int err = errno;
    if (err != EISDIR || atTarget == DirectoryAtTarget::fail || attempt == kReplaceAttempts) {
      return fail(Error::fromErrno("rename", path_ + " " + target_, err));
    }
    // A directory holds the name. Swapping it with the file in one step leaves no moment in which the name is
    // free for someone to put another one there; it then goes from the file's temporary name.
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) == 0) {
      // What is left behind is its maker's, in a place they can write to: a failure is theirs to clear up.
      (void)removeWithoutFollowing(path_);
      break;
    }
    err = errno;
    if (err == ENOENT) continue;  // gone meanwhile
    // Without that kind of rename (an older kernel, some file systems), the directory goes first.
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) {
      return fail(Error::fromErrno("rename", path_ + " " + target_, err));
    }
    ZELK_TRY(removeWithoutFollowing(target_));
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

bool overwriteInPlace(const std::string& path, std::string_view content) {
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return false;
  return writeFully(fd.get(), content.data(), content.size()) == 0 && ::fsync(fd.get()) == 0;
}

Status replaceFile(const std::string& path, std::string_view content, mode_t mode) {
  // Private until complete; then exactly `mode`, whatever the file-creation mask.
  ZELK_TRY_ASSIGN(PendingFile file, PendingFile::create(path, path, 0600));
  if (::fchmod(file.fd(), mode) != 0) return fail(Error::fromErrno("chmod", path, errno));
  ZELK_TRY(writeAll(file.fd(), content, path));
  return file.commit(PendingFile::DirectoryAtTarget::replace);
}

}  // namespace zelkctl
