/*
 * Runs the file functions against a real directory and checks both their result and what they
 * leave beside it. Each test gets its own `AtomicFile` fixture: it sets up files, links or
 * directories under `dir_`, makes the call, then compares content, permission bits and often the
 * full listing, where a forgotten temporary file would show. Failure tests compare the error text,
 * so rewording an error breaks them. The ownership check runs only for root.
 */
#include "common/atomic_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/support/files.hpp"
#include "tests/support/planted.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelkctl {
namespace {

namespace fs = std::filesystem;

class AtomicFile : public testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // A file that cannot be opened reads as an empty string, not as a failure.
  static std::string content(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static void put(const std::string& p, const std::string& text, mode_t mode) {
    // The unnamed stream is destroyed at the end of this statement, so the text is written and
    // closed before the bits change.
    std::ofstream(p, std::ios::binary) << text;
    // Sets the bits exactly, whatever the umask. A failed assertion here leaves only `put`; the
    // calling test goes on.
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }

  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  // The directory holds exactly `names`: no temporary file was left behind.
  void expectOnly(std::initializer_list<std::string> names) const {
    // Sorted on both sides, so listing order does not matter. Names starting with a dot are listed
    // too, which is how a leftover ".conf.json.tmp-..." would be caught.
    std::multiset<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_)) found.insert(entry.path().filename().string());
    EXPECT_EQ(found, std::multiset<std::string>(names));
  }

  testsupport::TempDir tmp_;
  // Initialized from `tmp_`, so it must stay declared after it.
  fs::path dir_{tmp_.path()};
};

TEST_F(AtomicFile, a_new_file_gets_the_requested_bits_less_the_umask) {
  // The mask belongs to the whole process, so it is put back before any assertion can leave the
  // test. With 027, the default 0644 becomes 0640 and 0777 becomes 0750.
  const mode_t saved = ::umask(027);
  const auto a = writeFileAtomic(path("conf.json"), "{}\n");
  const auto b = writeFileAtomic(path("tool"), "#!/bin/sh\n", 0777);
  ::umask(saved);

  ASSERT_TRUE(a.has_value()) << a.error().text();
  ASSERT_TRUE(b.has_value()) << b.error().text();
  EXPECT_EQ(content(path("conf.json")), "{}\n");
  EXPECT_EQ(modeOf(path("conf.json")), 0640u);
  EXPECT_EQ(modeOf(path("tool")), 0750u);
  expectOnly({"conf.json", "tool"});
}

TEST_F(AtomicFile, an_existing_file_is_replaced_and_keeps_its_bits_and_owner) {
  // The longer old text would leave a tail behind if the file were overwritten without being
  // truncated.
  put(path("conf.json"), "old content that is longer than the new one", 0600);
  const bool privileged = ::geteuid() == 0;
  if (privileged) {
    ASSERT_EQ(::chown(path("conf.json").c_str(), 4321, 8765), 0);
  }

  // 0644 applies only to new files, so the 0600 set above must survive.
  const auto written = writeFileAtomic(path("conf.json"), "new", 0644);

  ASSERT_TRUE(written.has_value()) << written.error().text();
  EXPECT_EQ(content(path("conf.json")), "new");
  EXPECT_EQ(modeOf(path("conf.json")), 0600u);
  if (privileged) {
    struct stat st {};
    ASSERT_EQ(::stat(path("conf.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
  }
  expectOnly({"conf.json"});
}

TEST_F(AtomicFile, a_symbolic_link_stays_a_link_to_the_rewritten_file) {
  put(path("real.json"), "old", 0640);
  // The link's target is relative to its own directory. The write resolves it first, so the rename
  // lands on real.json and not on the link.
  fs::create_symlink("real.json", path("link.json"));

  ASSERT_TRUE(writeFileAtomic(path("link.json"), "new").has_value());

  EXPECT_TRUE(fs::is_symlink(path("link.json")));
  EXPECT_EQ(content(path("real.json")), "new");
  EXPECT_EQ(modeOf(path("real.json")), 0640u);
  expectOnly({"real.json", "link.json"});
}

TEST_F(AtomicFile, failures_read_like_system_errors_and_leave_nothing_behind) {
  // The temporary file is made beside the target, so a missing directory already fails its open;
  // the error still names the path the caller gave.
  const auto missingDir = writeFileAtomic(path("nodir/conf.json"), "x");
  ASSERT_FALSE(missingDir.has_value());
  EXPECT_EQ(missingDir.error().text(), "open " + path("nodir/conf.json") + ": no such file or directory");

  fs::create_directory(path("adir"));
  const auto directory = writeFileAtomic(path("adir"), "x");
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().text(), "open " + path("adir") + ": is a directory");
  expectOnly({"adir"});
}

TEST_F(AtomicFile, a_failed_write_keeps_the_old_file_and_removes_the_temporary_one) {
  put(path("conf.json"), "old", 0644);
  // A file-size limit makes the kernel refuse the write part way, for root as for anyone.
  const auto written = [&] {
    // The limit object lives only inside the lambda, so it is gone before the assertions below
    // run.
    const testsupport::ScopedFileSizeLimit limit(16);
    return writeFileAtomic(path("conf.json"), std::string(100, 'x'));
  }();
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().text(), "write " + path("conf.json") + ": file too large");
  EXPECT_EQ(content(path("conf.json")), "old");
  expectOnly({"conf.json"});
}

TEST_F(AtomicFile, read_file_returns_the_whole_content_or_a_system_error) {
  // Larger than the 16384-byte read buffer: with the newline, 100001 bytes need at least seven
  // reads.
  const std::string big(100000, 'z');
  put(path("big"), big + "\n", 0644);
  const auto read = readFile(path("big"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, big + "\n");

  const auto missing = readFile(path("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "open " + path("missing") + ": no such file or directory");
  EXPECT_EQ(missing.error().kind(), Error::Kind::not_found);

  fs::create_directory(path("adir"));
  // A directory can be opened read-only; it is the read that fails, hence "read" and not "open".
  EXPECT_EQ(readFile(path("adir")).error().text(), "read " + path("adir") + ": is a directory");
}

// The temporary directory of a device: whatever a local user planted at a fixed name is replaced, never
// followed, opened or written through, and nothing of it outlives the write.
TEST_F(AtomicFile, replace_file_takes_a_fixed_name_from_whatever_was_planted_there) {
  for (const testsupport::Planted kind : testsupport::everyPlanted()) {
    SCOPED_TRACE(testsupport::describe(kind));
    const testsupport::TempDir dir;
    const testsupport::Victims victims(dir);
    fs::create_directory(dir / "tmp");
    const std::string name = dir / "tmp/zelk.upgrade.state";
    if (!testsupport::plant(kind, name, victims)) continue;

    const auto replaced = replaceFile(name, "{}\n", 0600);

    ASSERT_TRUE(replaced.has_value()) << replaced.error().text();
    struct stat st {};
    // `lstat`, because `stat` would accept a surviving link to a regular file.
    ASSERT_EQ(::lstat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(content(name), "{}\n");
    EXPECT_EQ(victims.changes(), "");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir / "tmp")) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"zelk.upgrade.state"});
  }
}

TEST_F(AtomicFile, a_pending_file_takes_the_place_of_a_directory_only_when_told_to) {
  // The entry inside makes the directory non-empty, so replacing it takes a real emptying, not
  // just one rmdir.
  fs::create_directories(path("zelk_backup.tar/inside"));
  {
    // After the refused commit the object still owns its temporary file and unlinks it on
    // destruction, so this scope has to end before the listing is checked.
    auto kept = PendingFile::create(path("zelk_backup.tar"), path("zelk_backup.tar"), 0600);
    ASSERT_TRUE(kept.has_value());
    const std::string temporary = kept->path();
    const auto refused = kept->commit();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "rename " + temporary + " " + path("zelk_backup.tar") + ": is a directory");
  }
  EXPECT_TRUE(fs::is_directory(path("zelk_backup.tar/inside")));
  expectOnly({"zelk_backup.tar"});

  auto replacing = PendingFile::create(path("zelk_backup.tar"), path("zelk_backup.tar"), 0600);
  ASSERT_TRUE(replacing.has_value());
  // The file and the directory swap names, or the directory is removed first where the swap is
  // unsupported; either way only the file remains.
  ASSERT_TRUE(replacing->commit(PendingFile::DirectoryAtTarget::replace).has_value());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path("zelk_backup.tar"))));
  expectOnly({"zelk_backup.tar"});
}

TEST_F(AtomicFile, removal_never_follows_a_link_and_stops_at_a_tree_nested_too_deeply) {
  const testsupport::Victims victims(tmp_);
  fs::create_directory(path("tmp"));
  // Links at every level, to the file and to the directory outside, and one to the planted tree's own parent.
  ASSERT_TRUE(testsupport::plant(testsupport::Planted::directoryWithLinks, path("tmp/planted"), victims));
  // Following this link would lead back into the tree being removed.
  fs::create_directory_symlink(path("tmp"), path("tmp/planted/sub/deeper/up"));
  ASSERT_TRUE(removeWithoutFollowing(path("tmp/planted")).has_value());
  EXPECT_FALSE(testsupport::exists(path("tmp/planted")));
  EXPECT_EQ(victims.changes(), "");
  EXPECT_TRUE(removeWithoutFollowing(path("tmp/planted")).has_value());  // nothing there: nothing to do
  // Here even the parent directory is missing, which counts as success just like a missing name.
  EXPECT_TRUE(removeWithoutFollowing(path("missing/planted")).has_value());

  std::string deep = path("tmp/deep");
  // 80 levels exceed the limit of 64. "deep" itself is depth 0, so the 64th "d" is the one
  // refused, and nothing is removed because directories go only on the way back up.
  for (int level = 0; level < 80; ++level) deep += "/d";
  fs::create_directories(deep);
  const auto tooDeep = removeWithoutFollowing(path("tmp/deep"));
  ASSERT_FALSE(tooDeep.has_value());
  EXPECT_TRUE(tooDeep.error().text().ends_with(": directories nested too deeply")) << tooDeep.error().text();
  // The error names the nested directory where removal stopped, not the path passed in.
  EXPECT_TRUE(tooDeep.error().text().starts_with("remove " + path("tmp/deep/d/d/"))) << tooDeep.error().text();
}

}  // namespace
}  // namespace zelkctl
