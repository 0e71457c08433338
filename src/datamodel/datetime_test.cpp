/*
 * Covers reading, writing and rejecting date-time texts, with DateTime::civil supplying the
 * expected values. The accepted cases go through the parser and back through the formatter, so an
 * error in either direction shows up.
 */
#include "datamodel/datetime.hpp"

#include <gtest/gtest.h>

namespace zelkctl::datamodel {
namespace {

TEST(DateTime, rfc3339_texts_read_and_write_back_the_same) {
  struct Case {
    const char* text;
    DateTime expected;
  };
  // The 1969 case is before the epoch only on its own wall clock: its seconds are -1 + 5400 =
  // 5399, and writing it back must floor 5399 - 5400 = -1 to the previous day.
  const Case cases[] = {
      {"2023-05-01T08:00:00Z", DateTime::civil(2023, 5, 1, 8, 0, 0)},
      {"2023-05-01T10:00:00.5+02:00", DateTime::civil(2023, 5, 1, 10, 0, 0, 500000000, 7200)},
      {"1969-12-31T23:59:59.000000001-01:30", DateTime::civil(1969, 12, 31, 23, 59, 59, 1, -5400)},
      {"2024-02-29T00:00:00Z", DateTime::civil(2024, 2, 29)},
      {"0001-01-01T00:00:00Z", DateTime{}},
      {"9999-12-31T23:59:59.999999999Z", DateTime::civil(9999, 12, 31, 23, 59, 59, 999999999)},
  };
  for (const Case& c : cases) {
    const auto parsed = parseRfc3339(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().text();
    EXPECT_EQ(*parsed, c.expected) << c.text;
    EXPECT_EQ(formatRfc3339(*parsed).value(), c.text);
  }
  // Compares seconds only, because == also compares the offsets, which differ here.
  EXPECT_EQ(DateTime::civil(2023, 5, 1, 10, 0, 0, 0, 7200).seconds, DateTime::civil(2023, 5, 1, 8).seconds);
  EXPECT_EQ(formatRfc3339(DateTime::civil(2023, 5, 1, 8, 0, 0, 120000000)).value(), "2023-05-01T08:00:00.12Z");
  EXPECT_TRUE(DateTime{}.isZero());
}

TEST(DateTime, malformed_or_impossible_texts_are_rejected) {
  // Each text breaks one rule or a few, such as 29 February in a common year, ten fraction digits,
  // an offset without its colon or a sign in the year.
  for (const char* text :
       {"", "2023-05-01", "2023-05-01 08:00:00Z", "2023-05-01T08:00:00", "2023-13-01T08:00:00Z", "2023-02-29T08:00:00Z",
        "2023-05-01T24:00:00Z", "2023-05-01T08:00:60Z", "2023-05-01T08:00:00.Z", "2023-05-01T08:00:00.1234567891Z",
        "2023-05-01T08:00:00+0200", "2023-05-01T08:00:00+24:00", "2023-05-01T08:00:00Zjunk", "+023-05-01T08:00:00Z"}) {
    const auto parsed = parseRfc3339(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().text(), std::string("invalid RFC 3339 date-time \"") + text + "\"");
  }
  // civil builds the year 10000 without complaint; the limit applies when the text is written.
  EXPECT_FALSE(formatRfc3339(DateTime::civil(10000, 1, 1)).has_value());
}

TEST(DateTime, text_forms) {
  const DateTime utc = DateTime::civil(2023, 5, 1, 10, 0, 0, 500000000);
  const DateTime east = DateTime::civil(2023, 5, 1, 10, 0, 0, 0, 7200);
  EXPECT_EQ(toText(utc), "2023-05-01 10:00:00.5 +0000 UTC");
  EXPECT_EQ(toText(east), "2023-05-01 10:00:00 +0200 +0200");
  EXPECT_EQ(toSourceText(utc), "time.Date(2023, time.May, 1, 10, 0, 0, 500000000, time.UTC)");
  // The source form keeps the wall-clock hour, 10, but not the size of the offset.
  EXPECT_EQ(toSourceText(east), "time.Date(2023, time.May, 1, 10, 0, 0, 0, time.Location(\"\"))");
}

}  // namespace
}  // namespace zelkctl::datamodel
