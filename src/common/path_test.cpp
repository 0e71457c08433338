/*
 * Pins the text rules of the path helpers with tables of inputs and expected results. The cases
 * centre on "..", on empty elements and on names that share a prefix, where a small change to the
 * code would go unnoticed otherwise.
 */
#include "common/path.hpp"

#include <gtest/gtest.h>

namespace zelkctl::path {
namespace {

// Climbing stops at the root, so "/opt/../.." is "/", but a relative path keeps the steps it
// cannot resolve: "a/../../b" becomes "../b".
TEST(Path, clean_is_lexical) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//opt//zelk/", "/opt/zelk"},
      {"/opt/./zelk", "/opt/zelk"},
      {"/opt/../..", "/"},
      {"a/../../b", "../b"},
      {"zelk/conf/", "zelk/conf"},
      {"/..", "/"},
      {"a/..", "."},
      {"../../a", "../../a"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.out) << c.in;
}

TEST(Path, join_skips_empty_elements_and_cleans) {
  EXPECT_EQ(join({"/data/", "zelk", "conf", "bootstrap.json"}), "/data/zelk/conf/bootstrap.json");
  EXPECT_EQ(join({"/", "zelk", "zelk"}), "/zelk/zelk");
  EXPECT_EQ(join({"", "identifier.json"}), "identifier.json");
  // With no element left the result stays empty, unlike clean, which turns an empty path into ".".
  EXPECT_EQ(join({"", ""}), "");
}

// An absolute name does not replace the base: "/opt" and "/etc/passwd" give "/opt/etc/passwd".
// Joining does not confine the name either, as "../escape" leaves "/opt".
TEST(Path, join_of_a_base_and_a_name_cleans_the_result_by_its_text) {
  struct Case {
    const char* base;
    const char* name;
    const char* joined;
  };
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
  for (const Case& c : cases) EXPECT_EQ(join({c.base, c.name}), c.joined) << c.base << " + " << c.name;
}

// "/optional" starts with "/opt" but has no slash after it, so it is outside; "..x" is an ordinary
// name and lies within ".".
TEST(Path, within_accepts_the_directory_and_paths_below_it_only) {
  struct Case {
    const char* dir;
    const char* target;
    bool within;
  };
  const Case cases[] = {
      {"/opt", "/opt", true}, {"/opt", "/opt/zelk", true}, {"/opt", "/optional", false}, {"/opt", "/", false},
      {"/", "/etc", true},    {".", "zelk", true},         {".", "..", false},           {".", "../x", false},
      {".", "..x", true},     {"out", "out/zelk", true},   {"out", "escape", false},     {"out", "../out/x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isWithin(c.dir, c.target), c.within) << c.dir << " / " << c.target;
}

TEST(Path, dir_of_a_clean_path) {
  EXPECT_EQ(dir("/opt/zelk"), "/opt");
  EXPECT_EQ(dir("/opt"), "/");
  EXPECT_EQ(dir("zelk"), ".");
  EXPECT_EQ(dir("out/zelk"), "out");
}

}  // namespace
}  // namespace zelkctl::path
