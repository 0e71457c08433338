/*
 * Runs the existence check and the file copy on real files, with a temporary directory for each
 * test. Results are compared with file contents, permission bits and complete error texts, so a
 * changed message fails here as well as a changed behaviour.
 */
#include "pkg/filesystemhelper/filesystemhelper.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelkctl::filesystemhelper {
namespace {

namespace fs = std::filesystem;

using testsupport::permissionsOf;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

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
  // The two false cases besides the plain missing file are a link whose target is gone and a path
  // below a missing directory; stat reports ENOENT for both.
  const Case cases[] = {
      {dir / "file", true},           {dir / "sub", true},
      {dir / "good-link", true},      {dir / "missing", false},
      {dir / "dangling-link", false}, {dir / "missing/deeper", false},
  };
  for (const Case& c : cases) {
    const Result<bool> result = Exists(c.path);
    // Stops the test on an error, since the value read on the next line exists only on success.
    ASSERT_TRUE(result.has_value()) << c.path << ": " << result.error().text();
    EXPECT_EQ(*result, c.exists) << c.path;
  }
}

TEST(FilesystemHelper, exists_fails_when_the_path_cannot_be_examined) {
  TempDir dir;
  writeFile(dir / "file", "x");
  // A link that points to itself can never be resolved, so stat fails with ELOOP instead of ENOENT
  // and the answer is an error, not false.
  fs::create_symlink(dir / "loop", dir / "loop");

  const struct {
    std::string path;
    const char* reason;
  } cases[] = {
      {dir / "file/child", "not a directory"},
      {dir / "loop", "too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    const Result<bool> result = Exists(c.path);
    ASSERT_FALSE(result.has_value()) << c.path;
    EXPECT_EQ(result.error().text(), "stat " + c.path + ": " + c.reason);
  }
}

TEST(FilesystemHelper, copy_creates_a_new_file_with_the_given_mode) {
  TempDir dir;
  std::string content(200 * 1024 + 7, '\0');  // several buffers, not a multiple of the buffer size
  // The pattern repeats every 251 bytes, which does not divide the 65536-byte buffer, so each full
  // buffer starts at another point of it and a lost or swapped one would show.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
  writeFile(dir / "src", content);
  // With the mask cleared, 0640 reaches the new file unchanged. The mask belongs to the whole
  // process, so it is put back before an assertion can leave the test.
  const mode_t oldMask = ::umask(0);

  const Status status = CopyFile(dir / "src", dir / "dst", 0640);

  ::umask(oldMask);
  ASSERT_TRUE(status.has_value()) << status.error().text();
  EXPECT_EQ(readFile(dir / "dst"), content);
  EXPECT_EQ(permissionsOf(dir / "dst"), 0640U);
}

TEST(FilesystemHelper, copy_onto_a_longer_file_leaves_exactly_the_source_and_keeps_its_bits) {
  TempDir dir;
  writeFile(dir / "src", "short");
  writeFile(dir / "dst", "a much longer previous content");
  // Differs from the 0644 passed below, which shows that the mode counts only when the file is
  // created.
  fs::permissions(dir / "dst", fs::perms(0600));

  const Status status = CopyFile(dir / "src", dir / "dst", 0644);

  ASSERT_TRUE(status.has_value()) << status.error().text();
  // Without truncation the tail of the longer content would follow "short".
  EXPECT_EQ(readFile(dir / "dst"), "short");
  EXPECT_EQ(permissionsOf(dir / "dst"), 0600U);
}

TEST(FilesystemHelper, copy_from_a_missing_source_fails_and_leaves_the_destination_alone) {
  TempDir dir;
  writeFile(dir / "dst", "keep me");

  const Status status = CopyFile(dir / "missing", dir / "dst", 0644);

  ASSERT_FALSE(status.has_value());
  // The error names the source, so the copy stopped before the destination was opened.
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
  // The rows fail at different steps. The first two fail when the destination is opened: its
  // parent is missing, or it is a directory. In the third, a directory can be opened for reading,
  // so the failure comes only from the first read.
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
