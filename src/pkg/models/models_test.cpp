/*
 * Checks the process-wide state the models package offers (status words, agent maps, channels,
 * caches), its email pattern, and which keys a report writes in each encoding. The ModelsPackage
 * tests start the shared runtime once for the suite and then work on that one set of objects, so
 * what a test changes stays changed for those after it. The Report test builds its own values and
 * uses no fixture.
 */
#include "pkg/models/models.hpp"

#include <gtest/gtest.h>

#include "pkg/runtime/startup.hpp"
#include "tests/support/log_capture.hpp"

namespace zelkctl::models {
namespace {

using namespace std::chrono_literals;
using Keys = std::vector<std::string>;

class ModelsPackage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { runtime::startSharedRuntime(); }
};

TEST_F(ModelsPackage, statusSet_holds_exactly_the_three_status_words) {
  EXPECT_EQ(statusSet(), (std::map<std::string, bool>{{"active", true}, {"inactive", true}, {"as_scheduled", true}}));
}

TEST_F(ModelsPackage, the_maps_start_empty_and_the_channels_open) {
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(agentMap(i).empty()) << i;
  EXPECT_FALSE(reportQueue().closed());
}

TEST_F(ModelsPackage, the_caches_have_their_capacities_and_ages) {
  EXPECT_EQ(longLivedCache().capacity(), 100u);
  EXPECT_EQ(longLivedCache().maxAge(), 24h);
  EXPECT_EQ(shortLivedCache().capacity(), 5u);
  EXPECT_EQ(shortLivedCache().maxAge(), 5min);
  EXPECT_EQ(kLongLivedCache.reapInterval, 15min);
  EXPECT_EQ(kShortLivedCache.reapInterval, 5min);
  // Stored as a std::string because std::any_cast needs the exact type: a bare "v" would be held
  // as a const char* and the cast below would throw.
  shortLivedCache().add("k", std::string("v"));
  EXPECT_EQ(std::any_cast<std::string>(shortLivedCache().get("k").value()), "v");
  // The cache outlives the test, so the entry is taken out again.
  shortLivedCache().remove("k");
}

TEST_F(ModelsPackage, emailPattern_accepts_addresses_and_rejects_the_rest) {
  const struct {
    const char* address;
    bool matches;
  } cases[] = {
      {"user@example.com", true},
      {"first.last+tag@sub.example.co", true},
      {"a@b.c", true},
      {"o'brien!#$%&*/=?^_`{|}~-@example.org", true},
      {"\xc3\xbcser@ex\xc3\xa4mple.de", true},  // üser@exämple.de
      {"trailing.dot@example.com.", true},
      {"plainaddress", false},
      {"no-domain@", false},
      {"a@b", false},
      {"two@@example.com", false},
      {".leading@example.com", false},
      {"double..dot@example.com", false},
      {"user@-example.com", false},
      {"space in@example.com", false},
      {"", false},
      // Quoted names, as the pattern's quoted-name branch reads them (see kEmailPattern).
      {"\"a\"@example.com", true},
      {"\"@example.com", true},
      {"\"ab\"@example.com", false},
      {"\"john doe\"@example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(RE2::FullMatch(c.address, emailPattern()), c.matches) << c.address;
}

TEST_F(ModelsPackage, shutdown_logs_its_line_and_closes_reportMonitorStop) {
  testsupport::LogCapture logged;
  // Nothing here reopens the channel, so a test that needs it open has to run before this one.
  shutdown();
  EXPECT_TRUE(reportMonitorStop().closed());
  EXPECT_EQ(reportMonitorStop().receive(), std::nullopt);
  EXPECT_EQ(logged.text(), "info Shutting down report monitor timer...\n");
}

TEST(Report, carries_its_json_and_bson_keys_and_leaves_out_empty_members) {
  Report empty;
  // With nothing set, JSON still writes four keys while BSON writes just one, so a reader can't
  // expect the same keys in both forms.
  EXPECT_EQ(reportKeys(empty, Encoding::json), (Keys{"id", "device_id", "seq", "DeviceUniqueId"}));
  EXPECT_EQ(reportKeys(empty, Encoding::bson), (Keys{"deviceuniqueid"}));

  Report full;
  full.Id = "r1";
  full.DeviceDateTime = datamodel::DateTime::civil(2024, 1, 2);
  full.CreatedAt = datamodel::DateTime();  // present, even at the zero date-time
  full.Payload = {{"t", 21.5}};
  full.DeviceId = "d1";
  full.RawData = "raw";
  full.Seq = 7;
  full.SourceId = "s1";
  full.DeviceUniqueId = "u1";
  EXPECT_EQ(reportKeys(full, Encoding::json), (Keys{"id", "device_datetime", "created_at", "payload", "device_id",
                                                    "raw_data", "seq", "source_id", "DeviceUniqueId"}));
  EXPECT_EQ(reportKeys(full, Encoding::bson), (Keys{"i", "d", "c", "p", "di", "r", "s", "deviceuniqueid"}));
}

}  // namespace
}  // namespace zelkctl::models
