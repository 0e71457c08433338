#pragma once

// Whole-file reads and crash-safe whole-file writes of the files the agent depends on, and the removal of
// whatever others may have planted at a name in a directory they can write to.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/fd.hpp"

namespace zelkctl {

// The whole content of the file at `path`. Errors read "open <path>: <reason>" or
// "read <path>: <reason>".
Result<std::string> readFile(const std::string& path);

// Replaces the file at `path` with `content` so that a crash or power cut leaves either the old file
// or the new one, never a mix: the content goes to a new temporary file in the same directory, is
// flushed to disk and then renamed over `path`, and the directory is flushed. An existing file keeps
// its permission bits, owner and group (a symbolic link is followed and stays a link); a new file
// gets `newFileMode` less the process's file-creation mask. On failure the temporary file is removed
// and the old file is left untouched. Errors read like "open /x/y: no such file or directory".
Status writeFileAtomic(const std::string& path, std::string_view content, mode_t newFileMode = 0644);

// A new file that takes the place of `target` only once it is complete. It is made beside `target` as
// ".<name>.tmp-<random>" (O_EXCL, so nothing planted at that name is followed), with `mode` less the
// file-creation mask, and is removed when the object goes without commit(). Errors name `shownPath`.
class PendingFile {
 public:
  // What commit() does when a directory holds the target's name.
  enum class DirectoryAtTarget {
    fail,     // the rename fails: "is a directory"
    replace,  // the directory goes (see removeWithoutFollowing) and the file takes its name
  };

  static Result<PendingFile> create(const std::string& target, const std::string& shownPath, mode_t mode);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

  // Flushes the file to disk, renames it over the target and flushes the directory, so that a crash or
  // power cut leaves either the old file or the new one. On failure the file is removed.
  Status commit(DirectoryAtTarget atTarget = DirectoryAtTarget::fail);

 private:
  PendingFile(UniqueFd fd, std::string path, std::string target, std::string shownPath);

  UniqueFd fd_;
  std::string path_;  // empty once committed
  std::string target_;
  std::string shownPath_;
};

// Rewrites the existing file at `path` in place: the last resort when a full disk has no room for the
// temporary file of an atomic replace. Not atomic: callers keep what they need to do it again until it has
// succeeded. False when the file cannot be opened, written or flushed.
bool overwriteInPlace(const std::string& path, std::string_view content);

// Replaces the name `path` with a new file holding `content` with exactly the permission bits `mode`,
// like writeFileAtomic, except that nothing at `path` is followed or kept: a symbolic link, a FIFO, a hard
// link or another user's file there is replaced by the file, never opened or written through, a directory
// there is removed (see removeWithoutFollowing), and the old file's bits and owner do not carry over. For
// fixed names in a directory that others can write to, such as the temporary directory.
Status replaceFile(const std::string& path, std::string_view content, mode_t mode);

// Removes whatever is at `path` without ever following a symbolic link, at `path` or below it: anything but
// a directory goes by its name (a link goes, never what it points to; a hard link leaves the file's other
// names alone), and a directory is emptied through descriptors opened relative to their parent with
// O_NOFOLLOW and O_DIRECTORY, then removed. Only the directory holding `path` is reached by its path. For
// names in a directory that others can write to, where anything may have been planted: root may remove
// another user's entries there even when the directory is sticky. A missing `path` is no error; errors
// read like "remove /tmp/x: read-only file system".
Status removeWithoutFollowing(const std::string& path);

}  // namespace zelkctl
