#include "pkg/filesystemhelper/filesystemhelper.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "common/atomic_file.hpp"

namespace zelkctl::filesystemhelper {
namespace {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "zelkctl-fs-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// The file's bytes; empty when it cannot be read.
std::string readFile(const std::string& path) { return zelkctl::readFile(path).value_or(""); }

mode_t permissionBits(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(FilesystemHelper, exists_answers_for_files_directories_links_and_missing_paths) {
  TempDir dir;
  writeFile(dir / "file", "x");
  fs::create_directory(dir / "sub");
  fs::create_symlink(dir / "file", dir / "good-link");
  fs::create_symlink(dir / "gone", dir / "dangling-link");

  struct Case {
    std::string path;
    bool exists;
  };
  const Case cases[] = {
      {dir / "file", true},           {dir / "sub", true},
      {dir / "good-link", true},      {dir / "missing", false},
      {dir / "dangling-link", false}, {dir / "missing/deeper", false},
  };
  for (const Case& c : cases) {
    const ExistsResult result = Exists(c.path);
    EXPECT_EQ(result.exists, c.exists) << c.path;
    EXPECT_FALSE(result.error.has_value()) << c.path << ": " << result.error->text();
  }
}

TEST(FilesystemHelper, exists_answers_yes_with_the_failure_when_a_parent_is_not_a_directory) {
  TempDir dir;
  writeFile(dir / "file", "x");

  const ExistsResult result = Exists(dir / "file/child");

  EXPECT_TRUE(result.exists);
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(result.error->text(), "stat " + (dir / "file/child") + ": not a directory");
}

TEST(FilesystemHelper, copy_creates_a_new_file_with_the_given_mode) {
  TempDir dir;
  std::string content(200 * 1024 + 7, '\0');  // several buffers, not a multiple of the buffer size
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
  writeFile(dir / "src", content);
  const mode_t oldMask = ::umask(0);

  const Status status = CopyFile(dir / "src", dir / "dst", 0640);

  ::umask(oldMask);
  ASSERT_TRUE(status.has_value()) << status.error().text();
  EXPECT_EQ(readFile(dir / "dst"), content);
  EXPECT_EQ(permissionBits(dir / "dst"), 0640U);
}

TEST(FilesystemHelper, copy_onto_a_longer_file_leaves_exactly_the_source_and_keeps_its_bits) {
  TempDir dir;
  writeFile(dir / "src", "short");
  writeFile(dir / "dst", "a much longer previous content");
  fs::permissions(dir / "dst", fs::perms(0600));

  const Status status = CopyFile(dir / "src", dir / "dst", 0644);

  ASSERT_TRUE(status.has_value()) << status.error().text();
  EXPECT_EQ(readFile(dir / "dst"), "short");
  EXPECT_EQ(permissionBits(dir / "dst"), 0600U);
}

TEST(FilesystemHelper, copy_from_a_missing_source_fails_and_leaves_the_destination_alone) {
  TempDir dir;
  writeFile(dir / "dst", "keep me");

  const Status status = CopyFile(dir / "missing", dir / "dst", 0644);

  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(), "open " + (dir / "missing") + ": no such file or directory");
  EXPECT_EQ(readFile(dir / "dst"), "keep me");
}

TEST(FilesystemHelper, copy_reports_destination_and_read_failures) {
  TempDir dir;
  writeFile(dir / "src", "content");
  fs::create_directory(dir / "sub");

  struct Case {
    std::string src;
    std::string dst;
    std::string error;
  };
  const Case cases[] = {
      {dir / "src", dir / "no-dir/dst", "open " + (dir / "no-dir/dst") + ": no such file or directory"},
      {dir / "src", dir / "sub", "open " + (dir / "sub") + ": is a directory"},
      {dir / "sub", dir / "dst", "read " + (dir / "sub") + ": is a directory"},
  };
  for (const Case& c : cases) {
    const Status status = CopyFile(c.src, c.dst, 0644);
    ASSERT_FALSE(status.has_value()) << c.src << " -> " << c.dst;
    EXPECT_EQ(status.error().text(), c.error);
  }
}

}  // namespace
}  // namespace zelkctl::filesystemhelper
