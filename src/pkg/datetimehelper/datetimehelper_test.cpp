/*
 * Checks the contents of the zone table and the parser settings after init(), which each test
 * calls itself so that it can run alone or in any order.
 */
#include "pkg/datetimehelper/datetimehelper.hpp"

#include <gtest/gtest.h>

namespace zelkctl::datetimehelper {
namespace {

TEST(UsTimeZones, holds_the_eight_us_abbreviations_with_their_offsets) {
  init();
  EXPECT_EQ(usTimeZones(), (ZoneTable{{"PST", -28800},
                                      {"PDT", -25200},
                                      {"MST", -25200},
                                      {"MDT", -21600},
                                      {"CST", -21600},
                                      {"CDT", -18000},
                                      {"EST", -18000},
                                      {"EDT", -14400}}));
  EXPECT_EQ(usTimeZones().at("CDT"), -18000);
  // The same offset as CDT: central time is six hours behind UTC, less one in summer, which equals
  // eastern standard time.
  EXPECT_EQ(usTimeZones().at("EST"), -18000);
  EXPECT_FALSE(usTimeZones().contains("UTC"));
}

TEST(DateParserSettings, read_strictly_with_no_default_date_and_the_us_zone_table) {
  init();
  const DateParserSettings& settings = dateParserSettings();
  EXPECT_TRUE(settings.defaultTime.isZero());
  EXPECT_FALSE(settings.fuzzy);
  EXPECT_FALSE(settings.dayFirst);
  EXPECT_FALSE(settings.yearFirst);
  EXPECT_FALSE(settings.ignoreTimeZone);
  // Compares addresses: the settings must point at the shared table, not at a copy with equal
  // contents.
  EXPECT_EQ(settings.zoneAbbreviations, &usTimeZones());
}

}  // namespace
}  // namespace zelkctl::datetimehelper
