/*
 * Runs `takeRunLock` on real files in temporary directories, so the kernel's own `flock`, `open`
 * and `lstat` decide the outcomes. The tests go through `lockAt`, which offers a single path, or
 * pass a list of paths to see how the search moves on or stops. A returned `RunLock` keeps its
 * lock until its descriptor closes, so the scope of each lock variable is part of what a test sets
 * up. The path list is compared without taking a lock.
 */
#include "zelkctl/run_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/support/planted.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelkctl {
namespace {

using testsupport::TempDir;

// The lock at `path` alone; a failure to take it fails the test.
RunLock lockAt(const std::string& path) {
  // With one path there is no fallback to hide a failure. On failure the caller gets an empty
  // `RunLock`, whose unset `fd` then stops it at its `ASSERT_TRUE`.
  auto lock = takeRunLock({path});
  EXPECT_TRUE(lock.has_value()) << lock.error().text();
  return lock ? std::move(*lock) : RunLock{};
}

TEST(RunLock, a_second_run_finds_the_lock_held_and_the_holder_named) {
  TempDir dir;
  const std::string path = dir / "zelkctl.lock";
  RunLock first = lockAt(path);
  ASSERT_TRUE(first.fd);
  EXPECT_FALSE(first.busy);
  EXPECT_EQ(dir.read("zelkctl.lock"), std::to_string(::getpid()) + "\n");

  // flock locks belong to the open file, so a second open in this process contends like another process.
  const RunLock second = lockAt(path);
  // A held lock is still a successful result: `busy` is set, the descriptor is already closed, and
  // the pid was read back from the file.
  EXPECT_TRUE(second.busy);
  EXPECT_FALSE(second.fd);
  EXPECT_EQ(second.holder, ::getpid());

  // Closing the descriptor releases the lock but leaves the file, so the third call locks the same
  // file again.
  first.fd.reset();
  const RunLock third = lockAt(path);
  EXPECT_FALSE(third.busy);
  EXPECT_TRUE(third.fd);
}

TEST(RunLock, a_planted_link_or_a_file_of_another_user_is_replaced) {
  TempDir dir;
  const std::string path = dir / "zelkctl.lock";
  dir.write("victim", "untouched");
  ASSERT_EQ(::symlink((dir / "victim").c_str(), path.c_str()), 0);
  {
    const RunLock lock = lockAt(path);
    ASSERT_TRUE(lock.fd);
  }
  EXPECT_EQ(dir.read("victim"), "untouched");
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // Only root can give a file away, so this part is skipped for other users. The owner seen
  // afterwards is root because the file was removed and created anew.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    const RunLock lock = lockAt(path);
    ASSERT_TRUE(lock.fd);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
  }
}

// The file is truncated and the pid written only once it proved this user's own, with no other name.
TEST(RunLock, whatever_was_planted_at_its_name_is_replaced_never_written_through) {
  for (const testsupport::Planted kind : testsupport::everyPlanted()) {
    SCOPED_TRACE(testsupport::describe(kind));
    const TempDir box;
    const testsupport::Victims victims(box);
    testsupport::makeDirectory(box / "lock", 01777);
    const std::string path = box / "lock/zelkctl.lock";
    if (!testsupport::plant(kind, path, victims)) continue;

    const RunLock lock = lockAt(path);

    ASSERT_TRUE(lock.fd);
    EXPECT_FALSE(lock.busy);
    EXPECT_EQ(lock.path, path);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_nlink, 1u);
    // 0600 is the mode passed when the file is created.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(box.read("lock/zelkctl.lock"), std::to_string(::getpid()) + "\n");
    EXPECT_EQ(victims.changes(), "");
  }
}

TEST(RunLock, a_directory_that_cannot_be_used_passes_the_lock_to_the_next_and_none_ends_the_search) {
  TempDir dir;
  dir.write("file", "not a directory");
  // These two give ENOENT and ENOTDIR, which end the attempts at a path at once and leave its
  // reason for the final message.
  const std::string missing = dir / "missing/zelkctl.lock";
  const std::string notADirectory = dir / "file/zelkctl.lock";
  const std::string usable = dir / "zelkctl.lock";

  // `fallback` stays alive to the end of the test, and that is what makes `usable` busy in the
  // next call.
  const auto fallback = takeRunLock({missing, notADirectory, usable});
  ASSERT_TRUE(fallback.has_value()) << fallback.error().text();
  EXPECT_TRUE(fallback->fd);
  EXPECT_EQ(fallback->path, usable);

  // Held at the first usable path: a later one is not tried.
  const auto busy = takeRunLock({missing, usable, dir / "other.lock"});
  ASSERT_TRUE(busy.has_value()) << busy.error().text();
  EXPECT_TRUE(busy->busy);
  EXPECT_EQ(busy->path, usable);
  EXPECT_FALSE(dir.exists("other.lock"));

  const auto none = takeRunLock({missing, notADirectory});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(),
            "open " + missing + ": no such file or directory; open " + notADirectory + ": not a directory");
}

TEST(RunLock, is_looked_for_in_run_lock_then_in_the_temporary_directory) {
  const testsupport::ScopedEnv tmp("TMPDIR", "/var/tmp");
  EXPECT_EQ(runLockPaths(), (std::vector<std::string>{"/run/lock/zelkctl.lock", "/var/tmp/zelkctl.lock"}));
  const testsupport::ScopedEnv unset("TMPDIR", std::nullopt);
  EXPECT_EQ(runLockPaths(), (std::vector<std::string>{"/run/lock/zelkctl.lock", "/tmp/zelkctl.lock"}));
}

}  // namespace
}  // namespace zelkctl
