/*
 * Pins down the shared tables, patterns and word lists, and the parsing of semantic versions, by
 * comparing them with values written out here. The RecordTypes tests share a fixture that
 * registers the record types before each test, since the accessors throw without it; the
 * SemanticVersion test needs no registration and stands alone. Many checks pair a value that
 * belongs with a near miss that does not, so a table or pattern that has grown too wide fails as
 * well as one that has become too narrow.
 */
#include "datamodel/record_types.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelkctl::datamodel {
namespace {

// Registration does its work once per process, so SetUp() costs something only the first time;
// calling it before each test lets a test run alone or in a different order.
class RecordTypes : public testing::Test {
 protected:
  void SetUp() override { registerRecordTypes(); }
};

TEST_F(RecordTypes, patterns_match_topics_and_names_as_intended) {
  struct Case {
    const char* pattern;
    // A function pointer, so the accessor is called inside the loop below and building the table
    // of cases reads no pattern.
    const RE2& (*get)();
    std::string text;
    bool matches;
  };
  // The failing rows sit close to the passing ones: "ab/devauth/c1" lacks the two one-character
  // levels, "x/u/reports/hb" lacks only the last slash, and 255 and 256 letters lie on either side
  // of the length limit.
  const Case cases[] = {
      {"up", upTopicPattern, "x/u/c1/g1/logs", true},
      {"up", upTopicPattern, "u/c1/g1/logs", false},
      {"up", upTopicPattern, "xy/u/c1", false},
      {"up", upTopicPattern, "x/d/c1", false},
      {"down", downTopicPattern, "x/d/c1/g1/commands", true},
      {"down", downTopicPattern, "d/c1", false},
      {"devauth", devauthTopicPattern, "a/b/devauth/c1", true},
      {"devauth", devauthTopicPattern, "ab/devauth/c1", false},
      {"gateway commands", gatewayCommandsTopicPattern, "x/d/c1/gateway_commands/g1", true},
      {"gateway commands", gatewayCommandsTopicPattern, "gateway_commands/g1", false},
      {"reports", reportsTopicPattern, "x/u/c1/g1/u/reports", true},
      {"reports", reportsTopicPattern, "x/d/reports", false},
      {"heartbeat reports", heartbeatReportsTopicPattern, "x/u/reports/hb/1", true},
      {"heartbeat reports", heartbeatReportsTopicPattern, "x/u/reports/hb", false},
      {"name", namePattern, "ab-c_1", true},
      {"name", namePattern, "ab", false},
      {"name", namePattern, std::string(255, 'a'), true},
      {"name", namePattern, std::string(256, 'a'), false},
      {"name", namePattern, "dev:01", false},  // the hyphen is literal, not a range from 9 to _
      {"name", namePattern, "dev@01", false},
      {"name", namePattern, "dev.01", false},
      {"colon name", colonNamePattern, "dev:01", true},
      {"colon name", colonNamePattern, "a-:_", true},
      {"colon name", colonNamePattern, "de", false},
      {"colon name", colonNamePattern, "dev.01", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matches(c.get(), c.text), c.matches) << c.pattern << " on " << c.text;
  }
}

// The heartbeat pattern is the report pattern with "/hb/" added, so a heartbeat topic matches
// both, and code that tells the two apart cannot go by the report pattern alone.
TEST_F(RecordTypes, every_heartbeat_report_topic_is_a_report_topic) {
  for (const std::string topic : {"x/u/reports/hb/", "a/b/u/reports/hb/c", "/u/reports/hb/x/u/reports/hb/"}) {
    ASSERT_TRUE(matches(heartbeatReportsTopicPattern(), topic)) << topic;
    EXPECT_TRUE(matches(reportsTopicPattern(), topic)) << topic;
  }
}

TEST_F(RecordTypes, enumeration_tables_hold_exactly_their_values) {
  const std::map<ZelkFeature, SemanticVersion> features = {
      {ZelkFeature("string_command_payload"), {3, 2, 0}},
      {ZelkFeature("settings_v2"), {3, 2, 0}},
      {ZelkFeature("secure_software_update"), {3, 1, 1}},
      {ZelkFeature("secure_mqtt"), {3, 0, 0}},
  };
  EXPECT_EQ(featureMinVersions(), features);
  EXPECT_FALSE(featureMinVersions().contains(ZelkFeature("data_usage")));
  EXPECT_EQ(featureMinVersions().at(ZelkFeature(featureSecureSoftwareUpdate)).str(), "3.1.1");

  EXPECT_EQ(retryStrategies().at(RetryStrategyType("")), RetryStrategyType("none"));
  EXPECT_EQ(retryStrategies().at(RetryStrategyType("exponential_backoff")), RetryStrategyType("exponential_backoff"));
  // Three named strategies plus the empty string; the size catches an extra entry that the lookups
  // above would miss.
  EXPECT_EQ(retryStrategies().size(), 4u);
  EXPECT_FALSE(retryStrategies().contains(RetryStrategyType("linear")));

  EXPECT_TRUE(healthStatuses().contains(DeviceHealthStatus("")));
  EXPECT_TRUE(healthStatuses().contains(DeviceHealthStatus("needs_attention")));
  EXPECT_FALSE(healthStatuses().contains(DeviceHealthStatus("ok")));
  EXPECT_EQ(healthStatuses().size(), 4u);

  EXPECT_EQ(dataUsageRecordTypes(), (std::set<DeviceDataUsageRecordType>{DeviceDataUsageRecordType("data_usage"),
                                                                         DeviceDataUsageRecordType("session")}));
  EXPECT_EQ(configWords(), std::set<std::string>{"config"});
}

TEST_F(RecordTypes, word_lists_keep_their_order) {
  EXPECT_EQ(reservedTypeNames(), std::vector<std::string>(kReservedTypeNames.begin(), kReservedTypeNames.end()));
  EXPECT_EQ(reservedTypeNames().front(), "system");
  EXPECT_EQ(reservedTypeNames().back(), "error_processing_reported_settings");
  // A set drops duplicates, so equal sizes mean that no reserved name occurs twice.
  EXPECT_EQ(std::set<std::string>(reservedTypeNames().begin(), reservedTypeNames().end()).size(),
            reservedTypeNames().size());
  EXPECT_EQ(statusTypeNames(), (std::vector<std::string>{"info", "success", "error", "warn"}));
}

TEST_F(RecordTypes, constants_made_at_registration) {
  EXPECT_EQ(zeroHexByte(), "00");
  EXPECT_EQ(errInvalidModelType().error.text(), "invalid model type");
  EXPECT_FALSE(errInvalidModelType().stack.empty());
  registerRecordTypes();  // a second call changes nothing
  EXPECT_EQ(errInvalidModelType().error.text(), "invalid model type");
}

TEST(SemanticVersion, reads_only_plain_major_minor_patch) {
  EXPECT_EQ(SemanticVersion::parse("3.1.1").value(), (SemanticVersion{3, 1, 1}));
  EXPECT_EQ(SemanticVersion::parse("10.0.12").value().str(), "10.0.12");
  // Minor 1 against 2 decides before the patch numbers count, although patch 1 is greater than 0.
  EXPECT_LT(SemanticVersion::parse("3.1.1").value(), SemanticVersion::parse("3.2.0").value());
  // These cover too few parts, an empty part, a fourth part, a leading zero, and extra characters
  // before or after the numbers.
  for (const char* text : {"", "3", "3.2", "3.2.", "3.2.0.1", "03.2.0", "3.2.0-rc1", "3.2.0+build", "v3.2.0", "3..0"}) {
    const auto parsed = SemanticVersion::parse(text);
    // Ends the test on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().text(), std::string("invalid semantic version \"") + text + "\"");
  }
}

}  // namespace
}  // namespace zelkctl::datamodel
