// The archive readers from files: GunzipFile (the gzip reader that the install's streamed UnpackTarGz
// shares; bundle_stream_fuzz feeds the install's own way), then UntarFile (which puts a backup back), into a
// scratch directory. An input that starts with the gzip magic bytes goes through both, any other input is
// unpacked as a tar archive directly (so the tar reader is explored without the compression in between).
//
// Before each run the destination holds two planted symbolic links that lead out of it: "assets.tar"
// (the name the gzip output takes) to a file outside, and "linked" to the directory outside. After the
// run, whether it succeeded or not: nothing outside the destination changed or appeared, and the
// destination holds only directories and regular files with one link each, besides the planted links,
// which may have been replaced (the gzip output replaces a link of its name) but never redirected.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>

#include "fuzz/check.hpp"
#include "fuzz/scratch.hpp"
#include "pkg/tgz/tgz.hpp"

namespace {

const std::string kVictimText = "outside the destination";

using zelkctl::fuzz::entries;
using zelkctl::fuzz::removeTree;

void writeFile(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  FUZZ_CHECK(fd >= 0, "cannot write " + path);
  FUZZ_CHECK(::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()), path);
  ::close(fd);
}

std::string readLink(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

// Checks everything below `dir` (the destination) without following links.
void checkTree(const std::string& dir, const std::string& top, const std::set<std::string>& plantedLinks) {
  for (const std::string& name : entries(dir)) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    FUZZ_CHECK(::lstat(path.c_str(), &st) == 0, path);
    if (S_ISLNK(st.st_mode)) {
      FUZZ_CHECK(dir == top && plantedLinks.contains(name), "a symbolic link appeared: " + path);
      continue;
    }
    FUZZ_CHECK(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode), "a special file appeared: " + path);
    if (S_ISREG(st.st_mode)) FUZZ_CHECK(st.st_nlink == 1, "a hard link appeared: " + path);
    if (S_ISDIR(st.st_mode)) checkTree(path, top, plantedLinks);
  }
}

const std::string& scratch() {
  static const std::string root = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zelkctl-fuzz-tgz-XXXXXX";
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr, "mkdtemp " + pattern);
    std::atexit([] { removeTree(scratch()); });
    return pattern;
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& root = scratch();
  const std::string in = root + "/in";
  const std::string dst = root + "/dst";
  const std::string outside = root + "/outside";
  for (const std::string& dir : {in, dst, outside}) {
    removeTree(dir);
    FUZZ_CHECK(::mkdir(dir.c_str(), 0755) == 0, dir);
  }
  const std::string victim = outside + "/victim";
  writeFile(victim, kVictimText);
  FUZZ_CHECK(::symlink(victim.c_str(), (dst + "/assets.tar").c_str()) == 0, "symlink");
  FUZZ_CHECK(::symlink(outside.c_str(), (dst + "/linked").c_str()) == 0, "symlink");

  const std::string_view bytes = zelkctl::fuzz::asText(data, size);
  const bool gzip = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
  const std::string src = in + (gzip ? "/assets.tar.gz" : "/assets.tar");
  writeFile(src, bytes);
  if (gzip) {
    if (const auto tar = zelkctl::tgz::GunzipFile(src, dst, zelkctl::tgz::Source::remove)) {
      FUZZ_CHECK(tar->starts_with(dst + "/"), *tar);
      (void)zelkctl::tgz::UntarFile(*tar, dst, zelkctl::tgz::Source::remove);
    }
  } else {
    (void)zelkctl::tgz::UntarFile(src, dst, zelkctl::tgz::Source::remove);
  }

  FUZZ_CHECK(entries(root) == (std::set<std::string>{"dst", "in", "outside"}),
             "something appeared beside the destination");
  const auto inEntries = entries(in);
  FUZZ_CHECK(inEntries.empty() || inEntries == std::set<std::string>{src.substr(in.size() + 1)},
             "something appeared beside the source");
  FUZZ_CHECK(entries(outside) == std::set<std::string>{"victim"}, "something appeared outside the destination");
  struct stat st {};
  FUZZ_CHECK(
      ::lstat(victim.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(kVictimText.size()),
      "the file outside was changed");
  // A planted link may have been replaced (by the gzip output's rename), never redirected.
  for (const auto& [link, target] : {std::pair{dst + "/linked", outside}, std::pair{dst + "/assets.tar", victim}}) {
    const std::string now = readLink(link);
    FUZZ_CHECK(now.empty() || now == target, "the planted link " + link + " now leads to " + now);
  }
  checkTree(dst, dst, {"assets.tar", "linked"});
  return 0;
}
