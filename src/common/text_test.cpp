#include "common/text.hpp"

#include <gtest/gtest.h>

namespace zelkctl::text {
namespace {

TEST(Quote, escapes_quotes_controls_and_invalid_bytes) {
  EXPECT_EQ(quote(""), R"("")");
  EXPECT_EQ(quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(quote("\t\r\n\a\b\f\v"), R"("\t\r\n\a\b\f\v")");
  EXPECT_EQ(quote("\x01\x7f"), R"("\x01\x7f")");
  EXPECT_EQ(quote("caf\xc3\xa9 \xe2\x82\xac"), "\"caf\xc3\xa9 \xe2\x82\xac\"");
  EXPECT_EQ(quote("\xff\xc3"), R"("\xff\xc3")");
  EXPECT_EQ(quote("\xc2\x85"), R"("\u0085")");
}

}  // namespace
}  // namespace zelkctl::text
