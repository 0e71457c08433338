// TarFile: walks the tree without following symbolic links (a link is archived as a link) and streams the
// archive through a fixed buffer into a temporary file beside the destination, which replaces the
// destination when complete.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/cancellation.hpp"
#include "common/fd.hpp"
#include "common/path.hpp"
#include "pkg/tgz/tar_header.hpp"
#include "pkg/tgz/tgz.hpp"

namespace zelkctl::tgz {

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;  // a multiple of kTarBlockSize

// Buffered output of the archive.
class ArchiveOutput {
 public:
  ArchiveOutput(int fd, std::string path) : fd_(fd), path_(std::move(path)), buffer_(kBufferSize) {}

  Status append(std::string_view bytes) {
    while (!bytes.empty()) {
      if (used_ == buffer_.size()) ZELK_TRY(flush());
      const std::size_t n = std::min(bytes.size(), buffer_.size() - used_);
      std::copy_n(bytes.begin(), n, buffer_.begin() + static_cast<long>(used_));
      used_ += n;
      bytes.remove_prefix(n);
    }
    return {};
  }

  Status appendZeros(std::size_t count) {
    while (count > 0) {
      if (used_ == buffer_.size()) ZELK_TRY(flush());
      const std::size_t n = std::min(count, buffer_.size() - used_);
      std::fill_n(buffer_.begin() + static_cast<long>(used_), n, '\0');
      used_ += n;
      count -= n;
    }
    return {};
  }

  // Reads up to `max` bytes of `fd` straight into the buffer; 0 at the end of the file.
  Result<std::size_t> appendFrom(int fd, const std::string& path, std::size_t max) {
    if (used_ == buffer_.size()) ZELK_TRY(flush());
    for (;;) {
      const ssize_t n = ::read(fd, buffer_.data() + used_, std::min(max, buffer_.size() - used_));
      if (n >= 0) {
        used_ += static_cast<std::size_t>(n);
        return static_cast<std::size_t>(n);
      }
      const int err = errno;
      if (err != EINTR) return fail(Error::fromErrno("read", path, err));
    }
  }

  Status flush() {
    ZELK_TRY(writeAll(fd_, std::string_view(buffer_.data(), used_), path_));
    used_ = 0;
    return {};
  }

 private:
  int fd_;
  std::string path_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
};

const char* kindName(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFLNK:
      return "a symbolic link";
    case S_IFIFO:
      return "a named pipe";
    case S_IFSOCK:
      return "a socket";
    case S_IFCHR:
    case S_IFBLK:
      return "a device";
    default:
      return "of an unknown kind";
  }
}

TarHeader headerOf(const std::string& path, const struct stat& st, char typeflag, std::string linkname = {}) {
  TarHeader header;
  header.name = path;
  header.typeflag = typeflag;
  header.linkname = std::move(linkname);
  header.mode = st.st_mode & 07777;
  header.uid = st.st_uid;
  header.gid = st.st_gid;
  header.size = typeflag == '0' ? static_cast<std::uint64_t>(st.st_size) : 0;
  header.mtime = st.st_mtim.tv_sec;
  return header;
}

// The target text of the symbolic link `path`, as it stands.
Result<std::string> readLinkText(const std::string& path, const struct stat& st) {
  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
    if (n < 0) {
      const int err = errno;
      return fail(Error::fromErrno("readlink", path, err));
    }
    // Filling the buffer means the target may be longer than it (the link changed since it was listed).
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(2 * text.size());
  }
}

// Writes the entries of one tree.
class TreeArchiver {
 public:
  TreeArchiver(ArchiveOutput& out, const LeftOutReport& leftOut) : out_(out), leftOut_(leftOut) {}

  // The tree's root is archived as what it is: a link there would leave the tree itself out of the archive.
  Status visitRoot(const std::string& path, const struct stat& st) {
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
      return fail("cannot archive " + path + ": it is " + kindName(st.st_mode) +
                  "; the root of an archived tree is a directory or a regular file");
    }
    return visit(path, st);
  }

 private:
  Status visit(const std::string& path, const struct stat& st) {
    switch (st.st_mode & S_IFMT) {
      case S_IFDIR:
        return addDirectory(path, st);
      case S_IFREG:
        return addFile(path, st);
      case S_IFLNK:
        return addLink(path, st);
      case S_IFSOCK:
        return leaveOut(path, Transient::socket);
      case S_IFIFO:
        return leaveOut(path, Transient::namedPipe);
      default:
        return fail("cannot archive " + path + ": it is " + kindName(st.st_mode) +
                    "; only directories, regular files and symbolic links are archived");
    }
  }

  // Sockets and named pipes belong to the processes that use them: after a restore nothing listens on them.
  Status leaveOut(const std::string& path, Transient kind) {
    if (leftOut_) leftOut_(path, kind);
    return {};
  }

  Status addLink(const std::string& path, const struct stat& st) {
    ZELK_TRY_ASSIGN(std::string target, readLinkText(path, st));
    return out_.append(encodeTarHeader(headerOf(path, st, '2', std::move(target))));
  }

  Status addDirectory(const std::string& path, const struct stat& st) {
    ZELK_TRY(out_.append(encodeTarHeader(headerOf(path, st, '5'))));
    ZELK_TRY_ASSIGN(const std::vector<std::string> names, listDirectory(path));
    for (const std::string& name : names) {
      if (cancellation::requested()) return fail(cancellation::cancelledError());
      const std::string child = path == "/" ? "/" + name : path + "/" + name;
      struct stat childStat {};
      if (::lstat(child.c_str(), &childStat) != 0) {
        const int err = errno;
        return fail(Error::fromErrno("lstat", child, err));
      }
      ZELK_TRY(visit(child, childStat));
    }
    return {};
  }

  // The names in directory `path`, in byte order.
  static Result<std::vector<std::string>> listDirectory(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      return fail(Error::fromErrno("open", path, err));
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      const int err = errno;
      ::close(fd);
      return fail(Error::fromErrno("open", path, err));
    }
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) break;
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return fail(Error::fromErrno("readdirent", path, err));
    std::sort(names.begin(), names.end());
    return names;
  }

  Status addFile(const std::string& path, const struct stat& listed) {
    // O_NONBLOCK: should the path have turned into a named pipe since it was listed, opening it must not block.
    UniqueFd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in) {
      const int err = errno;
      return fail(Error::fromErrno("open", path, err));
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) {
      const int err = errno;
      return fail(Error::fromErrno("stat", path, err));
    }
    if (!S_ISREG(st.st_mode) || st.st_dev != listed.st_dev || st.st_ino != listed.st_ino) {
      return fail("cannot archive " + path + ": it was replaced while being archived");
    }
    ZELK_TRY(out_.append(encodeTarHeader(headerOf(path, st, '0'))));

    auto left = static_cast<std::uint64_t>(st.st_size);
    while (left > 0) {
      ZELK_TRY_ASSIGN(const std::size_t n, out_.appendFrom(in.get(), path, std::min<std::uint64_t>(left, kBufferSize)));
      if (n == 0) return fail("cannot archive " + path + ": it shrank while being archived");
      left -= n;
    }
    char probe = 0;
    if (::read(in.get(), &probe, 1) > 0) return fail("cannot archive " + path + ": it grew while being archived");
    return out_.appendZeros((kTarBlockSize - static_cast<std::uint64_t>(st.st_size) % kTarBlockSize) % kTarBlockSize);
  }

  ArchiveOutput& out_;
  const LeftOutReport& leftOut_;
};

}  // namespace

Status TarFile(const std::string& srcDir, const std::string& dst, mode_t mode, const LeftOutReport& leftOut) {
  // Private until complete, then exactly `mode`; a half-written archive never carries the name.
  ZELK_TRY_ASSIGN(PendingFile file, PendingFile::create(path::clean(dst), dst, 0600));
  if (::fchmod(file.fd(), mode) != 0) {
    const int err = errno;
    return fail(Error::fromErrno("chmod", file.path(), err));
  }

  ArchiveOutput out(file.fd(), file.path());
  const std::string root = path::clean(srcDir);
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    const int err = errno;
    return fail(Error::fromErrno("lstat", root, err));
  }
  ZELK_TRY(TreeArchiver(out, leftOut).visitRoot(root, st));
  ZELK_TRY(out.appendZeros(2 * kTarBlockSize));  // the end of the archive
  ZELK_TRY(out.flush());
  return file.commit(PendingFile::DirectoryAtTarget::replace);
}

}  // namespace zelkctl::tgz
