#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>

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

Status writeFileAtomic(const std::string& path, std::string_view content, mode_t newFileMode) {
  const std::string target = replacedFile(path);
  struct stat old {};
  const bool exists = ::stat(target.c_str(), &old) == 0;
  if (exists && S_ISDIR(old.st_mode)) return fail(Error::fromErrno("open", path, EISDIR));

  // The temporary file is private until it holds everything; a new file is created with the
  // requested bits right away so that the kernel applies the file-creation mask.
  const std::string prefix = path::dir(target) + "/." + target.substr(target.rfind('/') + 1) + ".tmp-";
  std::string temporary;
  int raw = -1;
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    temporary = prefix + randomSuffix();
    raw = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : newFileMode);
    if (raw < 0 && errno != EEXIST) break;
  }
  if (raw < 0) return fail(Error::fromErrno("open", path, errno));
  UniqueFd fd(raw);

  const auto abandon = [&](Error error) -> Status {
    ::unlink(temporary.c_str());
    return fail(std::move(error));
  };
  if (exists) {
    // Owner first: changing it clears the set-user-ID and set-group-ID bits that fchmod then sets.
    // Without the privilege to give the file away it stays the caller's.
    struct stat fresh {};
    if (::fstat(fd.get(), &fresh) == 0 && (fresh.st_uid != old.st_uid || fresh.st_gid != old.st_gid)) {
      if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
        // Kept as the caller's: only a privileged caller can give a file away.
      }
    }
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return abandon(Error::fromErrno("chmod", path, errno));
  }
  if (auto written = writeAll(fd.get(), content, path); !written) return abandon(written.error());
  if (::fsync(fd.get()) != 0) return abandon(Error::fromErrno("sync", path, errno));
  if (fd.close() != 0) return abandon(Error::fromErrno("close", path, errno));
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    return abandon(Error::fromErrno("rename", temporary + " " + target, errno));
  }

  // Make the rename itself durable. The new file is in place whatever this reports.
  UniqueFd directory(::open(path::dir(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() >= 0 && ::fsync(directory.get()) != 0) {
    // Nothing to undo; the content is complete either way.
  }
  return {};
}

Status replaceFile(const std::string& path, std::string_view content, mode_t mode) {
  const std::string prefix = path::dir(path) + "/." + path.substr(path.rfind('/') + 1) + ".tmp-";
  std::string temporary;
  int raw = -1;
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    temporary = prefix + randomSuffix();
    // O_EXCL never follows a link planted at the temporary name; the file is private until complete.
    raw = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0 && errno != EEXIST) break;
  }
  if (raw < 0) return fail(Error::fromErrno("open", path, errno));
  UniqueFd fd(raw);
  const auto abandon = [&](Error error) -> Status {
    ::unlink(temporary.c_str());
    return fail(std::move(error));
  };
  if (::fchmod(fd.get(), mode) != 0) return abandon(Error::fromErrno("chmod", path, errno));
  if (auto written = writeAll(fd.get(), content, path); !written) return abandon(written.error());
  if (::fsync(fd.get()) != 0) return abandon(Error::fromErrno("sync", path, errno));
  if (fd.close() != 0) return abandon(Error::fromErrno("close", path, errno));
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return abandon(Error::fromErrno("rename", temporary + " " + path, errno));
  }
  UniqueFd directory(::open(path::dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() >= 0 && ::fsync(directory.get()) != 0) {
    // The file is complete and in place either way.
  }
  return {};
}

}  // namespace zelkctl
