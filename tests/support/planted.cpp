/*
 * Sets up a file and a directory outside the path under test, puts an unexpected object at that
 * path, and later tells whether the outside pair was touched. Victims creates the pair, plant
 * links to it for the kinds that need it, and changes() compares the pair with the constants here
 * once the tested code has run. An empty result means that no checked property differs.
 */
#include "tests/support/planted.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/files.hpp"

namespace zelkctl::testsupport {

namespace {

// A new kind needs an entry here as well as a case in describe and in plant; without the entry,
// everyPlanted does not offer it.
constexpr Planted kEvery[] = {Planted::emptyDirectory, Planted::directoryWithLinks, Planted::fifo,
                              Planted::symlink,        Planted::hardLink,           Planted::otherUsersFile};

constexpr const char* kFileContent = "root:secret:19000:0:99999:7:::\n";
constexpr mode_t kFileMode = 0640;
constexpr const char* kKeptContent = "kept\n";

void check(bool done, const std::string& what) {
  if (!done) throw std::runtime_error("cannot plant: " + what);
}

}  // namespace

std::span<const Planted> everyPlanted() { return kEvery; }

const char* describe(Planted kind) {
  switch (kind) {
    case Planted::emptyDirectory:
      return "an empty directory";
    case Planted::directoryWithLinks:
      return "a directory holding links to outside";
    case Planted::fifo:
      return "a FIFO";
    case Planted::symlink:
      return "a symbolic link to a file outside";
    case Planted::hardLink:
      return "a hard link to a file outside";
    case Planted::otherUsersFile:
      return "another user's file";
  }
  return "?";
}

// makeDirectory throws when the directory exists, so a TempDir can hold only one Victims.
Victims::Victims(const TempDir& dir) : file_(dir / "outside/shadow"), directory_(dir / "outside/data") {
  makeDirectory(dir / "outside", 0700);
  writeFile(file_, kFileContent, kFileMode);
  makeDirectory(directory_, 0700);
  writeFile(directory_ + "/kept", kKeptContent, 0600);
}

std::string Victims::changes() const {
  struct stat st {};
  // lstat, not stat, so a file replaced by a symbolic link is reported even if the link leads to
  // the same content.
  if (::lstat(file_.c_str(), &st) != 0) return file_ + " is gone";
  if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) != kFileMode) return file_ + " changed its kind or mode";
  // A planted hard link raises the count to 2, so this reports a change for as long as that link
  // still exists.
  if (st.st_nlink != 1) return file_ + " has " + std::to_string(st.st_nlink) + " names";
  if (readFile(file_) != kFileContent) return file_ + " was written";
  // exists comes first because readFile throws on a missing file, where a description is wanted.
  if (!exists(directory_ + "/kept") || readFile(directory_ + "/kept") != kKeptContent) {
    return directory_ + "/kept was removed or written";
  }
  return "";
}

// Returns false when the kind cannot be made here, so that the caller can skip it; a refused
// system call throws instead.
bool plant(Planted kind, const std::string& path, const Victims& victims) {
  switch (kind) {
    case Planted::emptyDirectory:
      makeDirectory(path, 0777);
      return true;
    case Planted::directoryWithLinks:
      makeDirectory(path, 0777);
      makeDirectory(path + "/sub", 0777);
      makeDirectory(path + "/sub/deeper", 0777);
      // A file three levels down means that the tree goes away only if the removal recurses.
      writeFile(path + "/sub/deeper/junk", "junk");
      check(::symlink(victims.file().c_str(), (path + "/shadow").c_str()) == 0, path + "/shadow");
      // This link sits below the top level: a recursive removal that followed links would delete
      // "kept", which changes() reports.
      check(::symlink(victims.directory().c_str(), (path + "/sub/data").c_str()) == 0, path + "/sub/data");
      return true;
    case Planted::fifo:
      check(::mkfifo(path.c_str(), 0666) == 0, path);
      return true;
    case Planted::symlink:
      check(::symlink(victims.file().c_str(), path.c_str()) == 0, path);
      return true;
    case Planted::hardLink:
      // A hard link cannot cross file systems, so path has to be on the same one as the victims.
      check(::link(victims.file().c_str(), path.c_str()) == 0, path);
      return true;
    case Planted::otherUsersFile:
      // Giving a file to another user takes root; otherwise nothing is created.
      if (::geteuid() != 0) return false;
      writeFile(path, "theirs", 0666);
      check(::chown(path.c_str(), 65534, 65534) == 0, path);
      return true;
  }
  return false;
}

}  // namespace zelkctl::testsupport
