// The asset bundle as it arrives over the network: UnpackTarGz fed in pieces whose sizes the input chooses,
// into a scratch directory, sometimes with the stream starting over part-way (a download that could not be
// resumed), as a resumed download delivers it.
//
// The first byte of the input chooses the pieces: its low four bits the largest piece (1 to 16 bytes, or
// 64 KiB when they are 0), its top bit a start-over after the first half of the rest. The rest is the
// stream. Before each run the destination holds a planted symbolic link "linked" to a directory outside.
// After the run, whether it succeeded or not: nothing outside the destination changed or appeared, the
// destination holds only directories and regular files with one link each besides the planted link, which
// was never redirected; and after a start-over nothing is left that only the abandoned first bytes made,
// when the unpacking succeeded: the tree is the one that the whole stream alone unpacks to.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/check.hpp"
#include "fuzz/scratch.hpp"
#include "pkg/tgz/tgz.hpp"

namespace {

using zelkctl::fuzz::entries;
using zelkctl::fuzz::removeTree;

std::string readAll(const std::string& path) {
  std::string content;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "<unreadable>";
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) content.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return content;
}

// What lies below `dir`, not following links: relative path -> kind and content. Checks on the way that only
// directories and regular files with one link each are there, besides the planted link at the top.
void snapshot(const std::string& dir, const std::string& relative, std::map<std::string, std::string>& tree) {
  for (const std::string& name : entries(dir)) {
    const std::string path = dir + "/" + name;
    const std::string below = relative.empty() ? name : relative + "/" + name;
    struct stat st {};
    FUZZ_CHECK(::lstat(path.c_str(), &st) == 0, path);
    if (S_ISLNK(st.st_mode)) {
      FUZZ_CHECK(below == "linked", "a symbolic link appeared: " + path);
      continue;
    }
    FUZZ_CHECK(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode), "a special file appeared: " + path);
    if (S_ISREG(st.st_mode)) {
      FUZZ_CHECK(st.st_nlink == 1, "a hard link appeared: " + path);
      tree[below] = "file " + readAll(path);
    } else {
      tree[below] = "dir";
      snapshot(path, below, tree);
    }
  }
}

// Hands out `bytes` in pieces of 1 to `largest` bytes; with `restartAt`, the stream starts over once after
// that many bytes.
class Pieces final : public zelkctl::tgz::ByteStream {
 public:
  Pieces(std::string_view bytes, std::size_t largest, std::size_t restartAt)
      : bytes_(bytes), largest_(largest), restartAt_(restartAt) {}

  zelkctl::Result<zelkctl::tgz::StreamChunk> next() override {
    bool restarted = false;
    if (!restarted_ && at_ == restartAt_) {
      restarted_ = true;
      restarted = true;
      at_ = 0;
    }
    const std::size_t limit = restarted_ ? bytes_.size() : std::min(restartAt_, bytes_.size());
    const std::string_view piece = bytes_.substr(at_, std::min(size_, limit - at_));
    at_ += piece.size();
    size_ = size_ % largest_ + 1;
    return zelkctl::tgz::StreamChunk{piece, restarted};
  }

 private:
  std::string_view bytes_;
  std::size_t largest_;
  std::size_t restartAt_;
  std::size_t at_ = 0;
  std::size_t size_ = 1;
  bool restarted_ = false;
};

const std::string& scratch() {
  static const std::string root = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zelkctl-fuzz-bundle-stream-XXXXXX";
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr, "mkdtemp " + pattern);
    std::atexit([] { removeTree(scratch()); });
    return pattern;
  }();
  return root;
}

// Unpacks `stream` into a fresh destination; returns whether it succeeded and the tree it left.
std::pair<bool, std::map<std::string, std::string>> unpack(zelkctl::tgz::ByteStream& stream) {
  const std::string& root = scratch();
  const std::string dst = root + "/dst";
  const std::string outside = root + "/outside";
  for (const std::string& dir : {dst, outside}) {
    removeTree(dir);
    FUZZ_CHECK(::mkdir(dir.c_str(), 0755) == 0, dir);
  }
  FUZZ_CHECK(::symlink(outside.c_str(), (dst + "/linked").c_str()) == 0, "symlink");

  const bool unpacked = static_cast<bool>(zelkctl::tgz::UnpackTarGz(stream, dst, "assets.tar.gz"));

  FUZZ_CHECK(entries(root) == (std::set<std::string>{"dst", "outside"}), "something appeared beside the destination");
  FUZZ_CHECK(entries(outside).empty(), "something appeared outside the destination");
  char target[4096];
  const ssize_t n = ::readlink((dst + "/linked").c_str(), target, sizeof target);
  FUZZ_CHECK(n < 0 || std::string_view(target, static_cast<std::size_t>(n)) == outside, "the planted link moved");
  std::map<std::string, std::string> tree;
  snapshot(dst, "", tree);
  return {unpacked, std::move(tree)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t largest = (data[0] & 0x0f) == 0 ? 64 * 1024 : (data[0] & 0x0f);
  const std::string_view bytes = zelkctl::fuzz::asText(data + 1, size - 1);
  const bool startsOver = (data[0] & 0x80) != 0;

  Pieces stream(bytes, largest, startsOver ? bytes.size() / 2 : bytes.size() + 1);
  const auto [unpacked, tree] = unpack(stream);
  // Files below a directory unpacked without write permission can be removed by root only.
  if (startsOver && unpacked && ::geteuid() == 0) {
    // What the abandoned first half made is gone: the tree is the whole stream's alone.
    Pieces whole(bytes, largest, bytes.size() + 1);
    const auto [wholeUnpacked, wholeTree] = unpack(whole);
    FUZZ_CHECK(wholeUnpacked, "the stream unpacked after a start-over but not on its own");
    FUZZ_CHECK(tree == wholeTree, "a start-over left something of the abandoned bytes");
  }
  return 0;
}
