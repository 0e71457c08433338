/*
 * Checks quoting and trimming on the inputs where they are easiest to get wrong: control
 * characters, broken UTF-8 and text made of blanks alone.
 */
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
  // FF starts no sequence, and C3 lacks its continuation byte, so each is escaped by itself.
  EXPECT_EQ(quote("\xff\xc3"), R"("\xff\xc3")");
  EXPECT_EQ(quote("\xc2\x85"), R"("\u0085")");
}

// The unit file reader trims " \t\r", HTTP header values " \t", command output "\n": only those, at the ends.
TEST(Trim, only_the_given_blanks_at_the_ends_go) {
  // Each row gives both results, which shows that trimStart leaves the end alone and that inner
  // blanks stay.
  const struct {
    std::string_view text;
    std::string_view blanks;
    std::string_view trimmed;
    std::string_view startTrimmed;
  } cases[] = {
      {" \t a b \r", " \t\r", "a b", "a b \r"},
      {"\t a\t ", " ", "\t a\t", "\t a\t "},
      {"\n\nout\n \n", "\n", "out\n ", "out\n \n"},
      {" \t ", " \t", "", ""},
      {"", " ", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.text, c.blanks), c.trimmed) << quote(c.text);
    EXPECT_EQ(trimStart(c.text, c.blanks), c.startTrimmed) << quote(c.text);
  }
  EXPECT_EQ(trimNewlines("\n\n a \n"), " a ");
}

}  // namespace
}  // namespace zelkctl::text
