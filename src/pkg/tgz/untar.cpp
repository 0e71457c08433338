// UntarFile and UnpackTarGz: libarchive reads the tar stream (from a file, or from the gzip reader as a
// download arrives); placing entries on disk is ours, so that every path component below the unpacked tree's
// root is opened without following symbolic links, and a link the archive brings (a backup's, only when asked
// for) is made in the directory so opened.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <utility>
#include <vector>

#include "common/fd.hpp"
#include "common/path.hpp"
#include "pkg/tgz/gzip_reader.hpp"
#include "pkg/tgz/tar_header.hpp"
#include "pkg/tgz/tgz.hpp"

namespace zelkctl::tgz {

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
// Directories of the walk are held as O_PATH descriptors: they need search permission only.
constexpr int kRootFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
constexpr int kBelowRootFlags = kRootFlags | O_NOFOLLOW;

struct ArchiveReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveReadDeleter>;

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

Error readError(const std::string& src, archive* a) {
  const char* text = archive_error_string(a);
  return Error("read tar archive " + src + ": " + (text != nullptr ? text : "unknown error"));
}

Error refusedEntry(const std::string& name, const std::string& why) {
  return Error("tar entry " + quoted(name) + " refused: " + why);
}

// A file or directory that an unpacking created (it was not there before).
struct Created {
  std::string path;
  bool directory;
};

// Removes what an unpacking created, newest first: the files it made, and the directories it made as long as
// they are empty again. Files that were there before and were overwritten stay.
void removeCreated(std::vector<Created>& created) {
  for (const Created& entry : std::views::reverse(created)) {
    (void)(entry.directory ? ::rmdir(entry.path.c_str()) : ::unlink(entry.path.c_str()));
  }
  created.clear();
}

// Places the entries of one archive below `dst`. `archiveSize` is the size of the archive read so far (all
// of it, for a file): no entry unpacks to more. What it creates is noted in `created`, when given.
class Unpacker {
 public:
  Unpacker(archive* reader, std::string src, const std::string& dst, const std::int64_t& archiveSize,
           Links links = Links::refuse, std::vector<Created>* created = nullptr)
      : reader_(reader),
        src_(std::move(src)),
        dst_(path::clean(dst)),
        root_(dst_),
        archiveSize_(archiveSize),
        links_(links),
        created_(created),
        buffer_(kBufferSize) {}

  Status unpack(archive_entry* entry) {
    const char* rawName = archive_entry_pathname(entry);
    if (rawName == nullptr) return fail("tar entry without a readable name in " + src_);
    const std::string name = rawName;
    const std::string target = path::join({dst_, name});
    if (!path::isWithin(dst_, target)) return fail(refusedEntry(name, "it would land outside " + dst_));

    const bool first = std::exchange(first_, false);
    if (archive_entry_hardlink(entry) != nullptr) return fail(refusedEntry(name, "hard links are not unpacked"));
    const auto perm = static_cast<mode_t>(archive_entry_perm(entry) & 0777);
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR:
        // An archive of absolute names unpacked into "/" starts with the archived directory itself; the
        // directories that lead to it are the system's own layout (/opt may be a link to /data/opt).
        if (first && dst_ == "/" && target != dst_) root_ = path::dir(target);
        return makeDirectory(name, target, perm);
      case AE_IFREG:
        // A sparse entry is mostly holes that unpack as zeros: a few blocks can declare a terabyte and
        // fill the disk. Release bundles and our backups have none.
        if (archive_entry_sparse_count(entry) > 0) return fail(refusedEntry(name, "sparse files are not unpacked"));
        return writeFile(name, target, perm);
      case AE_IFLNK:
        if (links_ == Links::restore) return makeLink(name, target, archive_entry_symlink(entry));
        return fail(refusedEntry(name, "symbolic links are not unpacked"));
      case AE_IFCHR:
      case AE_IFBLK:
        return fail(refusedEntry(name, "devices are not unpacked"));
      case AE_IFIFO:
        return fail(refusedEntry(name, "named pipes are not unpacked"));
      default:
        return fail(refusedEntry(name, "only directories and regular files are unpacked"));
    }
  }

 private:
  // A directory opened as one step of the walk from the unpacked tree's root towards a target.
  struct Step {
    UniqueFd dir;
    std::string path;
  };

  // The root from which `target` is reached: the tree's root when the target lies below it, else `dst`.
  const std::string& rootFor(const std::string& target) const {
    return (root_ != dst_ && target != root_ && path::isWithin(root_, target)) ? root_ : dst_;
  }

  // Creates `path` and its missing parents, following symbolic links: used only for the root itself,
  // which may be a link.
  Status makeRoot(const std::string& path, mode_t perm) {
    std::string prefix;
    std::size_t pos = 0;
    while (pos < path.size()) {
      std::size_t end = path.find('/', pos + 1);
      if (end == std::string::npos) end = path.size();
      prefix = path.substr(0, end);
      pos = end;
      if (prefix == "/") continue;
      if (::mkdir(prefix.c_str(), perm) == 0) {
        noteCreated(prefix, true);
        continue;
      }
      const int err = errno;
      struct stat st {};
      if (err != EEXIST) return fail(Error::fromErrno("mkdir", prefix, err));
      if (::stat(prefix.c_str(), &st) != 0) {
        const int statErr = errno;
        return fail(Error::fromErrno("stat", prefix, statErr));
      }
      if (!S_ISDIR(st.st_mode)) return fail(Error::fromErrno("mkdir", prefix, ENOTDIR));
    }
    return {};
  }

  // Opens the directory that holds `target`, checking every component below the root on the way.
  // With `create` (directory entries), missing directories are made with `perm`; without (file entries),
  // a missing one fails as opening `target` would: "open /opt/zelk/conf/conf.json: no such file or directory".
  Result<Step> openParent(const std::string& name, const std::string& target, bool create, mode_t perm) {
    const std::string& root = rootFor(target);
    int rootFd = ::open(root.c_str(), kRootFlags);
    if (rootFd < 0 && errno == ENOENT && create) {
      ZELK_TRY(makeRoot(root, perm));
      rootFd = ::open(root.c_str(), kRootFlags);
    }
    if (rootFd < 0) {
      const int err = errno;
      return fail(create ? Error::fromErrno("open", root, err) : Error::fromErrno("open", target, err));
    }
    Step step{UniqueFd(rootFd), root};

    const std::string below = root == "/" ? target.substr(1) : root == "." ? target : target.substr(root.size() + 1);
    std::size_t pos = 0;
    for (std::size_t slash = below.find('/'); slash != std::string::npos; slash = below.find('/', pos)) {
      const std::string component = below.substr(pos, slash - pos);
      pos = slash + 1;
      const std::string here = path::join({step.path, component});
      int fd = ::openat(step.dir.get(), component.c_str(), kBelowRootFlags);
      if (fd < 0 && errno == ENOENT && create) {
        if (::mkdirat(step.dir.get(), component.c_str(), perm) == 0) {
          noteCreated(here, true);
        } else if (errno != EEXIST) {
          const int err = errno;
          return fail(Error::fromErrno("mkdir", here, err));
        }
        fd = ::openat(step.dir.get(), component.c_str(), kBelowRootFlags);
      }
      if (fd < 0) {
        const int err = errno;
        if (isSymlink(step.dir.get(), component)) return fail(refusedEntry(name, here + " is a symbolic link"));
        return fail(create ? Error::fromErrno("mkdir", here, err) : Error::fromErrno("open", target, err));
      }
      step.dir.reset(fd);
      step.path = here;
    }
    return step;
  }

  // The kind bits of `component` in `dir` without following a symbolic link, or 0 when it cannot be read.
  static mode_t kindAt(int dir, const std::string& component) {
    struct stat st {};
    return ::fstatat(dir, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? (st.st_mode & S_IFMT) : 0;
  }
  static bool isSymlink(int dir, const std::string& component) { return kindAt(dir, component) == S_IFLNK; }

  static std::string lastElement(const std::string& target) {
    const std::size_t slash = target.rfind('/');
    return slash == std::string::npos ? target : target.substr(slash + 1);
  }

  Status makeDirectory(const std::string& name, const std::string& target, mode_t perm) {
    if (target == rootFor(target)) return makeRoot(target, perm);
    ZELK_TRY_ASSIGN(Step parent, openParent(name, target, true, perm));
    const std::string last = lastElement(target);
    if (::mkdirat(parent.dir.get(), last.c_str(), perm) == 0) {
      noteCreated(target, true);
      return {};
    }
    const int err = errno;
    if (err != EEXIST) return fail(Error::fromErrno("mkdir", target, err));
    switch (kindAt(parent.dir.get(), last)) {
      case S_IFDIR:
        return {};  // an existing directory stays as it is
      case S_IFLNK:
        return fail(refusedEntry(name, target + " is a symbolic link"));
      default:
        return fail(Error::fromErrno("mkdir", target, ENOTDIR));
    }
  }

  // Creates the symbolic link `target` holding `linkText`, in its parent directory opened as for a file.
  // Whatever is at its name goes first, unfollowed: the archive says a link was there.
  Status makeLink(const std::string& name, const std::string& target, const char* linkText) {
    if (linkText == nullptr || *linkText == '\0') return fail(refusedEntry(name, "the link has no target"));
    if (target == rootFor(target)) return fail(refusedEntry(name, "the unpacked tree's root is not made a link"));
    ZELK_TRY_ASSIGN(Step parent, openParent(name, target, false, 0));
    const std::string last = lastElement(target);
    if (::symlinkat(linkText, parent.dir.get(), last.c_str()) == 0) return {};
    int err = errno;
    if (err == EEXIST) {
      ZELK_TRY(removeForLink(name, target, parent.dir.get(), last));
      if (::symlinkat(linkText, parent.dir.get(), last.c_str()) == 0) return {};
      err = errno;
    }
    return fail(Error::fromErrno("symlink", target, err));
  }

  // Removes what is at `last` in `dir` without following it: a link, a file, an empty directory.
  static Status removeForLink(const std::string& name, const std::string& target, int dir, const std::string& last) {
    const bool directory = kindAt(dir, last) == S_IFDIR;
    if (::unlinkat(dir, last.c_str(), directory ? AT_REMOVEDIR : 0) == 0) return {};
    const int err = errno;
    if (err == ENOENT) return {};
    if (directory && (err == ENOTEMPTY || err == EEXIST)) {
      return fail(refusedEntry(name, target + " is a directory that is not empty"));
    }
    return fail(Error::fromErrno(directory ? "rmdir" : "unlink", target, err));
  }

  Status writeFile(const std::string& name, const std::string& target, mode_t perm) {
    if (target == rootFor(target)) return fail(Error::fromErrno("open", target, EISDIR));
    ZELK_TRY_ASSIGN(Step parent, openParent(name, target, false, perm));
    const std::string last = lastElement(target);
    const bool existed = kindAt(parent.dir.get(), last) != 0;
    // O_NONBLOCK keeps a named pipe planted at the target from blocking the open.
    UniqueFd out(::openat(parent.dir.get(), last.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, perm));
    if (!out) {
      const int err = errno;
      const mode_t kind = kindAt(parent.dir.get(), last);
      if (kind == S_IFLNK) return fail(refusedEntry(name, target + " is a symbolic link"));
      if (kind != 0 && kind != S_IFREG && kind != S_IFDIR) {
        return fail(refusedEntry(name, target + " exists and is not a regular file"));
      }
      return fail(Error::fromErrno("open", target, err));
    }
    struct stat st {};
    if (::fstat(out.get(), &st) != 0) {
      const int err = errno;
      return fail(Error::fromErrno("stat", target, err));
    }
    if (!S_ISREG(st.st_mode)) return fail(refusedEntry(name, target + " exists and is not a regular file"));
    if (!existed) noteCreated(target, false);

    std::int64_t written = 0;
    for (;;) {
      const la_ssize_t n = archive_read_data(reader_, buffer_.data(), buffer_.size());
      if (n < 0) return fail(readError(src_, reader_));
      if (n == 0) break;
      // Content that is really in the archive cannot outgrow it; more would be holes in some spelling
      // of sparse files that the check above did not see.
      written += n;
      if (written > archiveSize_) return fail(refusedEntry(name, "it unpacks to more than the archive holds"));
      ZELK_TRY(writeAll(out.get(), std::string_view(buffer_.data(), static_cast<std::size_t>(n)), target));
    }
    if (out.close() != 0) {
      const int err = errno;
      return fail(Error::fromErrno("close", target, err));
    }
    return {};
  }

  void noteCreated(const std::string& path, bool directory) {
    if (created_ != nullptr) created_->push_back(Created{path, directory});
  }

  archive* reader_;
  std::string src_;
  std::string dst_;
  std::string root_;  // the unpacked tree's root: symbolic links are refused below it
  const std::int64_t& archiveSize_;
  Links links_;  // whether symbolic-link entries are made (a backup's) or refused
  std::vector<Created>* created_;
  bool first_ = true;
  std::vector<char> buffer_;
};

// libarchive ends a tar that was cut off between two entries as if it were whole. An archive ends with two
// zero blocks (the writer's own, and any other's, which may pad them further): one without them has lost
// its last entries, and putting back what is left would make a partial tree look restored.
Status checkEndOfArchive(int fd, std::int64_t size, const std::string& src) {
  std::array<char, 2 * kTarBlockSize> tail{};
  const Error truncated("read tar archive " + src + ": truncated: the end-of-archive marker is missing");
  if (size == 0) return {};  // the empty archive
  if (size < static_cast<std::int64_t>(tail.size())) return fail(truncated);
  std::size_t done = 0;
  while (done < tail.size()) {
    const ssize_t n = ::pread(fd, tail.data() + done, tail.size() - done,
                              static_cast<off_t>(size - static_cast<std::int64_t>(tail.size() - done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::fromErrno("read", src, errno));
    if (n == 0) return fail(truncated);
    done += static_cast<std::size_t>(n);
  }
  if (!std::ranges::all_of(tail, [](char c) { return c == 0; })) return fail(truncated);
  return {};
}

}  // namespace

Status UntarFile(const std::string& src, const std::string& dst, Source source, Links links) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) {
    const int err = errno;
    return fail(Error::fromErrno("open", src, err));
  }

  struct stat archiveStat {};
  if (::fstat(in.get(), &archiveStat) != 0) {
    const int err = errno;
    return fail(Error::fromErrno("stat", src, err));
  }

  // Before anything is unpacked: a cut archive leaves the destination as it was.
  ZELK_TRY(checkEndOfArchive(in.get(), static_cast<std::int64_t>(archiveStat.st_size), src));

  ArchiveReader reader(archive_read_new());
  if (!reader) return fail("read tar archive " + src + ": out of memory");
  archive_read_support_format_tar(reader.get());
  archive_read_support_format_empty(reader.get());
  if (archive_read_open_fd(reader.get(), in.get(), kBufferSize) != ARCHIVE_OK) {
    return fail(readError(src, reader.get()));
  }

  const auto archiveSize = static_cast<std::int64_t>(archiveStat.st_size);
  Unpacker unpacker(reader.get(), src, dst, archiveSize, links);
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(readError(src, reader.get()));
    ZELK_TRY(unpacker.unpack(entry));
  }
  reader.reset();
  in.reset();
  if (source == Source::remove) ::unlink(src.c_str());
  return {};
}

namespace {

// What libarchive reads: the inflated bytes of the gzip reader, counted, with the reader's failure kept.
struct InflatedInput {
  explicit InflatedInput(GzipReader& reader) : gzip(reader) {}

  GzipReader& gzip;
  std::vector<unsigned char> buffer = std::vector<unsigned char>(kBufferSize);
  std::int64_t inflated = 0;
  std::optional<Error> failure;
};

la_ssize_t readInflated(archive* a, void* user, const void** data) {
  auto& input = *static_cast<InflatedInput*>(user);
  auto n = input.gzip.read(input.buffer.data(), input.buffer.size());
  if (!n) {
    input.failure = n.error();
    archive_set_error(a, EIO, "%s", n.error().text().c_str());
    return -1;
  }
  input.inflated += static_cast<std::int64_t>(*n);
  *data = input.buffer.data();
  return static_cast<la_ssize_t>(*n);
}

// One pass over the stream from its start; what it creates is noted in `created`.
Status unpackOnce(StreamInput& in, const std::string& dst, const std::string& gzipName, std::vector<Created>& created) {
  // The failure of the stream itself, or the start over, goes up unchanged; the rest is the gzip data's.
  const auto decompressing = [&in](const Error& error) {
    return in.restarted() || in.streamFailed() ? error : Error::wrap("error decompressing file", error);
  };
  GzipReader gzip(in);
  if (const Status header = gzip.start(); !header) {
    return fail(in.restarted() || in.streamFailed() ? header.error()
                                                    : Error::wrap("error creating gzip reader", header.error()));
  }
  const std::string archiveName = path::join({dst, inflatedName(gzip.storedName(), gzipName)});

  InflatedInput input(gzip);
  ArchiveReader reader(archive_read_new());
  if (!reader) return fail("read tar archive " + archiveName + ": out of memory");
  archive_read_support_format_tar(reader.get());
  archive_read_support_format_empty(reader.get());
  const auto tarFailure = [&](archive* a) {
    return input.failure ? decompressing(*input.failure) : readError(archiveName, a);
  };
  if (archive_read_open(reader.get(), &input, nullptr, &readInflated, nullptr) != ARCHIVE_OK) {
    return fail(tarFailure(reader.get()));
  }
  Unpacker unpacker(reader.get(), archiveName, dst, input.inflated, Links::refuse, &created);
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(tarFailure(reader.get()));
    if (const Status placed = unpacker.unpack(entry); !placed) {
      return fail(input.failure ? decompressing(*input.failure) : placed.error());
    }
  }
  // The archive has ended; the gzip members are read to their end, so that their checksums are checked and
  // the whole download is received.
  for (;;) {
    auto n = gzip.read(input.buffer.data(), input.buffer.size());
    if (!n) return fail(decompressing(n.error()));
    if (*n == 0) return {};
  }
}

}  // namespace

Status UnpackTarGz(ByteStream& source, const std::string& dst, const std::string& gzipName) {
  StreamInput in(source);
  for (;;) {
    std::vector<Created> created;
    const Status unpacked = unpackOnce(in, dst, gzipName, created);
    if (unpacked || !in.restarted()) return unpacked;
    // The stream begins again (the download could not be resumed): what this pass unpacked goes, so that
    // nothing of an earlier body is mixed into the tree.
    removeCreated(created);
    in.beginAgain();
  }
}

}  // namespace zelkctl::tgz
