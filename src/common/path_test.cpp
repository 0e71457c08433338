#include "common/path.hpp"

#include <gtest/gtest.h>

namespace zelkctl::path {
namespace {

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
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.out) << c.in;
}

TEST(Path, join_skips_empty_elements_and_cleans) {
  EXPECT_EQ(join({"/data/", "zelk", "conf", "bootstrap.json"}), "/data/zelk/conf/bootstrap.json");
  EXPECT_EQ(join({"/", "zelk", "zelk"}), "/zelk/zelk");
  EXPECT_EQ(join({"", "identifier.json"}), "identifier.json");
  EXPECT_EQ(join({"", ""}), "");
}

}  // namespace
}  // namespace zelkctl::path
