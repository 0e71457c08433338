/*
 * Exercises the lookup of the temporary directory, the ownership checks and the size limit against
 * real files in a scratch directory. The middle test pairs readOwnFile with checkOwnFile on each
 * name, because both must give the same verdict.
 */
#include "common/own_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/planted.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelkctl {
namespace {

using testsupport::Planted;
using testsupport::TempDir;

TEST(OwnFile, temp_dir_is_looked_up_on_every_use) {
  TempDir tmp;
  {
    testsupport::ScopedEnv set("TMPDIR", tmp.path());
    EXPECT_EQ(tempDir(), tmp.path());
  }
  // The first override ended with its block, so this one shows that no earlier result is cached.
  testsupport::ScopedEnv empty("TMPDIR", "");
  EXPECT_EQ(tempDir(), "/tmp");
}

TEST(OwnFile, only_a_regular_file_of_this_user_with_one_name_is_read) {
  TempDir dir;
  dir.write("own", "content");
  EXPECT_TRUE(checkOwnFile(dir / "own"));
  EXPECT_EQ(readOwnFile(dir / "own", 64), "content");

  const Result<std::string> missing = readOwnFile(dir / "missing", 64);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Error::Kind::not_found);
  EXPECT_FALSE(checkOwnFile(dir / "missing"));

  // Whatever a local user may plant at the name is refused, and is not read through.
  const testsupport::Victims victims(dir);
  for (const Planted kind : testsupport::everyPlanted()) {
    SCOPED_TRACE(testsupport::describe(kind));
    const std::string path = dir / ("planted-" + std::to_string(static_cast<int>(kind)));
    // A kind that plant reports as not made is skipped, since there would be nothing to refuse.
    if (!testsupport::plant(kind, path, victims)) continue;
    const Result<std::string> read = readOwnFile(path, 1 << 20);
    ASSERT_FALSE(read);
    // A refused file must stay distinguishable from a missing one, so the kind is checked as well
    // as the failure.
    EXPECT_NE(read.error().kind(), Error::Kind::not_found);
    EXPECT_FALSE(checkOwnFile(path));
    std::filesystem::remove_all(path);
  }
  // Compared after the loop, so that one check covers what happened for each planted kind.
  EXPECT_EQ(victims.changes(), "");
}

TEST(OwnFile, a_file_larger_than_its_limit_is_refused) {
  TempDir dir;
  dir.write("big", std::string(65, 'x'));
  EXPECT_EQ(readOwnFile(dir / "big", 65), std::string(65, 'x'));
  const Result<std::string> read = readOwnFile(dir / "big", 64);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "read " + (dir / "big") + ": larger than expected");
}

}  // namespace
}  // namespace zelkctl
