/*
 * Pins the JSON form and the table registration of records that link devices, device types,
 * fleets, rules, settings and commands. The JSON tests pass records through encodeJson and
 * decodeJson and compare whole strings, records or error messages. The table tests call
 * registerRecordTypes first, then read what it registered through linkTables and findLinkTable.
 * Cases of differing record types share an array by wrapping the call in a callable.
 */
#include "datamodel/link_records.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "datamodel/table_registry.hpp"

namespace zelkctl::datamodel {
namespace {

// The last argument is nanoseconds: 250000000 is a quarter of a second, so the expected JSON ends
// in .25Z, with the trailing zeros dropped.
const DateTime createdAt = DateTime::civil(2023, 5, 1, 8, 0, 0, 250000000);

TEST(LinkRecords, json_keys_follow_each_records_layout) {
  DefaultThingGroup group;
  group.Arn = "arn:aws:iot:g1";
  group.DeviceTypeId = "dt1";  // never part of the JSON form
  DefaultThingGroup named = group;
  named.Name = "g1";

  // A std::function hides the record type, so records of unrelated types fit in one array.
  struct Case {
    std::function<Result<std::string>()> encode;
    std::string json;
  };
  // Strings are compared whole, so key spelling and key order both count. An empty Name of
  // DefaultThingGroup is left out, but a version of 0 is written, and a default FleetRule writes
  // its empty ids and the time 0001-01-01T00:00:00Z.
  const Case cases[] = {
      {[] {
         return encodeJson(AwsThingGroup{"arn1", "n1"});
       },
       R"({"arn":"arn1","name":"n1"})"},
      {[&] { return encodeJson(group); }, R"({"arn":"arn:aws:iot:g1"})"},
      {[&] { return encodeJson(named); }, R"({"arn":"arn:aws:iot:g1","name":"g1"})"},
      {[] {
         return encodeJson(DeploymentApplication{"d1", "a1"});
       },
       R"({"DeploymentId":"d1","ApplicationId":"a1"})"},
      {[] {
         return encodeJson(DeviceRule{"dv1", "r1"});
       },
       R"({"DeviceId":"dv1","RuleId":"r1"})"},
      {[] {
         return encodeJson(DeviceTypeRule{"dt1", "r1"});
       },
       R"({"DeviceTypeId":"dt1","RuleId":"r1"})"},
      {[] {
         return encodeJson(FleetConfiguration{"f1", "c1"});
       },
       R"({"fleet_id":"f1","configuration_id":"c1"})"},
      {[] {
         return encodeJson(ConfigurationCommand{"c1", "cmd1", ConfigurationCommandsUsage("boot")});
       },
       R"({"configuration_id":"c1","command_id":"cmd1","usage":"boot"})"},
      {[] {
         return encodeJson(DeviceSetting{"dv1", "s1", 3});
       },
       R"({"device_id":"dv1","setting_id":"s1","version":3})"},
      {[] {
         return encodeJson(DeviceTypeConfiguration{"dt1", "c1", "u1"});
       },
       R"({"device_type_id":"dt1","configuration_id":"c1","unique_identifier":"u1"})"},
      {[] {
         return encodeJson(DeviceTypeSetting{"dt1", "s1", 0});
       },
       R"({"device_type_id":"dt1","setting_id":"s1","version":0})"},
      {[] {
         return encodeJson(FleetCommand{"f1", "cmd1", createdAt});
       },
       R"({"fleet_id":"f1","command_id":"cmd1","created_at":"2023-05-01T08:00:00.25Z"})"},
      {[] { return encodeJson(FleetRule{}); }, R"({"fleet_id":"","rule_id":"","created_at":"0001-01-01T00:00:00Z"})"},
      {[] {
         return encodeJson(FleetDevice{"f1", "dv1", "manual", createdAt});
       },
       R"({"fleet_id":"f1","device_id":"dv1","join_reason":"manual","created_at":"2023-05-01T08:00:00.25Z"})"},
  };
  for (const Case& c : cases) {
    const auto json = c.encode();
    ASSERT_TRUE(json.has_value()) << c.json;
    EXPECT_EQ(*json, c.json);
  }
}

TEST(LinkRecords, json_reads_back_into_equal_records) {
  // The last argument is an offset of 7200 seconds, two hours, so the round trip also covers a
  // time that is not in UTC.
  const FleetDevice device{"f1", "dv1", "manual", DateTime::civil(2023, 5, 1, 10, 0, 0, 0, 7200)};
  EXPECT_EQ(decodeJson<FleetDevice>(encodeJson(device).value()).value(), device);
  const DeviceSetting setting{"dv1", "s1", -4};
  EXPECT_EQ(decodeJson<DeviceSetting>(encodeJson(setting).value()).value(), setting);

  // Unknown keys are ignored, missing and null ones leave their fields empty, DeviceTypeId is never read.
  const auto group = decodeJson<DefaultThingGroup>(R"({"arn":"a","DeviceTypeId":"x","device_type_id":"y","extra":1})");
  ASSERT_TRUE(group.has_value());
  // The inner braces fill Arn and Name, the last string is DeviceTypeId. It stays empty although
  // the input offers two spellings of its key.
  EXPECT_EQ(*group, (DefaultThingGroup{{"a", ""}, ""}));
  // fleet_id is null while rule_id and created_at are missing, and both situations end in the
  // default record.
  EXPECT_EQ(decodeJson<FleetRule>(R"({"fleet_id":null})").value(), FleetRule{});
}

TEST(LinkRecords, json_of_the_wrong_shape_is_an_error) {
  struct Case {
    std::function<Status()> decode;
    std::string message;
  };
  // The decoders return different Result types. This keeps the error and drops the value, which
  // gives the cases one common return type.
  const auto status = [](auto result) -> Status {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  // 4294967296 is 2 to the power 32, too large for a 32-bit integer, and is refused rather than
  // wrapped to 0; 1.5 is refused rather than truncated. The text "yesterday" passes the check for
  // a string and fails in date parsing, so its message names neither key nor record.
  const Case cases[] = {
      {[&] { return status(decodeJson<DeviceRule>("{")); }, "cannot read DeviceRule: malformed JSON"},
      {[&] { return status(decodeJson<DeviceRule>("[]")); }, "cannot read DeviceRule: not a JSON object"},
      {[&] { return status(decodeJson<DeviceRule>(R"({"RuleId":5})")); },
       "cannot read \"RuleId\" of DeviceRule: expected a string"},
      {[&] { return status(decodeJson<DeviceSetting>(R"({"version":"3"})")); },
       "cannot read \"version\" of DeviceSetting: expected an integer"},
      {[&] { return status(decodeJson<DeviceSetting>(R"({"version":1.5})")); },
       "cannot read \"version\" of DeviceSetting: expected an integer"},
      {[&] { return status(decodeJson<DeviceSetting>(R"({"version":4294967296})")); },
       "cannot read \"version\" of DeviceSetting: expected an integer"},
      {[&] { return status(decodeJson<FleetCommand>(R"({"created_at":1})")); },
       "cannot read \"created_at\" of FleetCommand: expected an RFC 3339 date-time"},
      {[&] { return status(decodeJson<FleetCommand>(R"({"created_at":"yesterday"})")); },
       "invalid RFC 3339 date-time \"yesterday\""},
  };
  for (const Case& c : cases) {
    const Status result = c.decode();
    // error() may be read only when no value is held, so a decode that succeeds has to stop the
    // test here.
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error().text(), c.message);
  }
}

TEST(LinkTables, are_registered_in_start_up_order_with_their_keys) {
  // Each table test registers for itself, so either can run alone under a test filter.
  registerRecordTypes();
  std::vector<std::string> names;
  for (const TableInfo& info : linkTables()) names.push_back(info.table);
  EXPECT_EQ(names, (std::vector<std::string>{"device_type_configurations", "configuration_commands",
                                             "deployment_applications", "device_rules", "device_type_rules",
                                             "default_thing_groups", "fleet_devices", "fleet_commands", "fleet_rules",
                                             "fleet_configurations", "device_type_settings", "device_settings"}));
  struct Case {
    const char* table;
    std::vector<std::string> primaryKey;
  };
  // Key columns are compared in order. An empty list means the table declares no primary key.
  const Case cases[] = {
      {"default_thing_groups", {"arn", "device_type_id"}},
      {"configuration_commands", {"configuration_id", "command_id"}},
      {"device_settings", {"device_id", "setting_id", "version"}},
      {"device_type_configurations", {"device_type_id", "configuration_id"}},
      {"device_type_settings", {"device_type_id", "setting_id", "version"}},
      {"deployment_applications", {}},
      {"fleet_devices", {}},
  };
  for (const Case& c : cases) {
    const TableInfo* info = findLinkTable(c.table);
    ASSERT_NE(info, nullptr) << c.table;
    EXPECT_EQ(info->primaryKey(), c.primaryKey) << c.table;
  }
  // No null check is needed: the loop above has already asserted that this table is found.
  const TableInfo* groups = findLinkTable("default_thing_groups");
  EXPECT_EQ(groups->record, "DefaultThingGroup");
  EXPECT_EQ(groups->columns.size(), 3u);
  EXPECT_EQ(groups->columns[2].field, "DeviceTypeId");
  EXPECT_EQ(findLinkTable("aws_thing_groups"), nullptr);
}

TEST(LinkTables, only_deployment_applications_refuse_unknown_columns) {
  registerRecordTypes();
  const TableInfo* applications = findLinkTable("deployment_applications");
  ASSERT_NE(applications, nullptr);
  EXPECT_TRUE(applications->checkRowColumns({"deployment_id", "application_id"}).has_value());
  // deployment_id is known, so created_at alone causes the refusal. The message names the record,
  // not the table.
  const Status extra = applications->checkRowColumns({"deployment_id", "created_at"});
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(extra.error().text(), "can't find column=created_at in model=DeploymentApplication");

  // The remaining tables must agree in both the flag and the check, which lets a column they do
  // not declare pass.
  for (const TableInfo& info : linkTables()) {
    if (info.table == "deployment_applications") continue;
    EXPECT_TRUE(info.discardUnknownColumns) << info.table;
    EXPECT_TRUE(info.checkRowColumns({"anything"}).has_value()) << info.table;
  }
}

}  // namespace
}  // namespace zelkctl::datamodel
