#pragma once

// What a local user may leave at one of the tool's fixed names in a directory that everyone can write to,
// and the files outside that such a thing points at, which the tool must never write through.

#include <sys/types.h>

#include <span>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace zelkctl::testsupport {

enum class Planted {
  emptyDirectory,
  directoryWithLinks,  // a tree holding links to the victim file and to a directory outside
  fifo,
  symlink,        // to the victim file
  hardLink,       // to the victim file
  otherUsersFile  // owned by uid 65534; needs root to make
};

std::span<const Planted> everyPlanted();
const char* describe(Planted kind);

// A file and a directory outside the directory where things are planted (in the same file system, so that
// a hard link can reach them), with the bytes and modes they must keep.
class Victims {
 public:
  explicit Victims(const TempDir& dir);

  const std::string& file() const { return file_; }
  const std::string& directory() const { return directory_; }
  // Empty when both are still there with their bytes and modes, and the file has no name but its own;
  // else what changed.
  std::string changes() const;

 private:
  std::string file_;
  std::string directory_;
};

// Puts `kind` at `path`. False when this process cannot make it (another user's file, without root).
bool plant(Planted kind, const std::string& path, const Victims& victims);

}  // namespace zelkctl::testsupport
