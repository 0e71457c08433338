/*
 * Tables and single checks pin what joinPath, cleanPath, isWithin and parentPath return for given
 * path text, and no files are created for them. EXPECT_EQ lets a loop go on after a mismatch, so
 * one run reports every failing row with its inputs.
 */
#include "pkg/tgz/paths.hpp"

#include <gtest/gtest.h>

namespace zelkctl::tgz {
namespace {

TEST(TgzPaths, join_cleans_the_joined_path_by_its_text) {
  struct Case {
    const char* base;
    const char* name;
    const char* joined;
  };
  // An absolute name lands below the base instead of replacing it, yet ".." may climb out: "/opt"
  // with "../escape" gives "/escape". Joining therefore does not confine a name; isWithin tells
  // whether the result stayed inside.
  const Case cases[] = {
      {"/", "/opt/zelk/conf", "/opt/zelk/conf"},
      {"/opt", "zelk/conf/", "/opt/zelk/conf"},
      {"/opt/", "./zelk//conf/./conf.json", "/opt/zelk/conf/conf.json"},
      {"/opt", "/etc/passwd", "/opt/etc/passwd"},
      {"/opt", "../escape", "/escape"},
      {"/opt", "zelk/../../escape", "/escape"},
      {"/", "../../etc", "/etc"},
      {"out", "../escape", "escape"},
      {"out", "../../escape", "../escape"},
      {"", "a/b/..", "a"},
      {"/opt", "", "/opt"},
      {".", "zelk", "zelk"},
      {"/opt", ".", "/opt"},
  };
  for (const Case& c : cases) EXPECT_EQ(joinPath(c.base, c.name), c.joined) << c.base << " + " << c.name;
}

TEST(TgzPaths, clean_keeps_climbing_relative_paths_and_gives_dot_for_nothing) {
  EXPECT_EQ(cleanPath(""), ".");
  EXPECT_EQ(cleanPath("a/.."), ".");
  EXPECT_EQ(cleanPath("../../a"), "../../a");
  EXPECT_EQ(cleanPath("/.."), "/");
  EXPECT_EQ(cleanPath("//a//b/"), "/a/b");
}

TEST(TgzPaths, within_accepts_the_directory_and_paths_below_it_only) {
  struct Case {
    const char* dir;
    const char* target;
    bool within;
  };
  // "/optional" begins with the text "/opt" but is a sibling, so a bare prefix comparison would
  // fail here. "..x" is an ordinary name.
  const Case cases[] = {
      {"/opt", "/opt", true}, {"/opt", "/opt/zelk", true}, {"/opt", "/optional", false}, {"/opt", "/", false},
      {"/", "/etc", true},    {".", "zelk", true},         {".", "..", false},           {".", "../x", false},
      {".", "..x", true},     {"out", "out/zelk", true},   {"out", "escape", false},     {"out", "../out/x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isWithin(c.dir, c.target), c.within) << c.dir << " / " << c.target;
}

TEST(TgzPaths, parent_of_a_clean_path) {
  EXPECT_EQ(parentPath("/opt/zelk"), "/opt");
  EXPECT_EQ(parentPath("/opt"), "/");
  // A single relative element has the parent ".", not an empty string.
  EXPECT_EQ(parentPath("zelk"), ".");
  EXPECT_EQ(parentPath("out/zelk"), "out");
}

}  // namespace
}  // namespace zelkctl::tgz
