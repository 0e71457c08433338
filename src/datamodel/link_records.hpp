#pragma once

// The platform's link records: rows of tables that join two other tables in a many-to-many relation.
// Each record type has a `RecordLayout` that says, field by field, its JSON key and its database
// column; the JSON form and the table registration are both derived from it.

#include <array>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"
#include "datamodel/datetime.hpp"
#include "datamodel/record_types.hpp"

namespace zelkctl::datamodel {

// An AWS IoT thing group; it has no table of its own.
struct AwsThingGroup {
  std::string Arn;
  std::string Name;
  bool operator==(const AwsThingGroup&) const = default;
};

// The thing group a device type's devices join by default; the thing group's fields are its own.
struct DefaultThingGroup : AwsThingGroup {
  std::string DeviceTypeId;
  bool operator==(const DefaultThingGroup&) const = default;
};

struct DeploymentApplication {
  std::string DeploymentId;
  std::string ApplicationId;
  bool operator==(const DeploymentApplication&) const = default;
};

struct DeviceRule {
  std::string DeviceId;
  std::string RuleId;
  bool operator==(const DeviceRule&) const = default;
};

struct DeviceTypeRule {
  std::string DeviceTypeId;
  std::string RuleId;
  bool operator==(const DeviceTypeRule&) const = default;
};

struct FleetConfiguration {
  std::string FleetID;
  std::string ConfigurationID;
  bool operator==(const FleetConfiguration&) const = default;
};

struct ConfigurationCommand {
  std::string ConfigurationID;
  std::string CommandID;
  ConfigurationCommandsUsage Usage;
  bool operator==(const ConfigurationCommand&) const = default;
};

struct DeviceSetting {
  std::string DeviceID;
  std::string SettingID;
  int Version = 0;
  bool operator==(const DeviceSetting&) const = default;
};

struct DeviceTypeConfiguration {
  std::string DeviceTypeID;
  std::string ConfigurationID;
  std::string UniqueIdentifier;
  bool operator==(const DeviceTypeConfiguration&) const = default;
};

struct DeviceTypeSetting {
  std::string DeviceTypeID;
  std::string SettingID;
  int Version = 0;
  bool operator==(const DeviceTypeSetting&) const = default;
};

struct FleetCommand {
  std::string FleetID;
  std::string CommandID;
  DateTime CreatedAt;
  bool operator==(const FleetCommand&) const = default;
};

struct FleetRule {
  std::string FleetID;
  std::string RuleID;
  DateTime CreatedAt;
  bool operator==(const FleetRule&) const = default;
};

struct FleetDevice {
  std::string FleetID;
  std::string DeviceID;
  std::string JoinReason;
  DateTime CreatedAt;
  bool operator==(const FleetDevice&) const = default;
};

// Where one field of record `R` lives in the JSON form and in the database.
template <class R>
struct FieldLayout {
  using Member = std::variant<std::string R::*, int R::*, DateTime R::*, ConfigurationCommandsUsage R::*>;

  std::string_view name;
  std::string_view jsonKey;  // empty: the field is never part of the JSON form
  bool omitEmpty;            // left out of the JSON form when it is the empty string
  std::string_view column;
  bool primaryKey;
  Member member;
};

// Specialised below for every record: `kRecord` (the type's name), `kTable` (empty for no table),
// `kDiscardUnknownColumns` and `kFields` in declaration order.
template <class R>
struct RecordLayout;

namespace detail {
// Keeps the layouts below to one line per field.
template <class R>
constexpr FieldLayout<R> field(std::string_view name, std::string_view jsonKey, std::string_view column,
                               bool primaryKey, typename FieldLayout<R>::Member member, bool omitEmpty = false) {
  return FieldLayout<R>{name, jsonKey, omitEmpty, column, primaryKey, member};
}
inline constexpr bool kKey = true;  // the field is part of the primary key
}  // namespace detail

// clang-format off
template <> struct RecordLayout<AwsThingGroup> {
  using R = AwsThingGroup;
  static constexpr std::string_view kRecord = "AwsThingGroup", kTable = "";
  static constexpr bool kDiscardUnknownColumns = true;
  static constexpr std::array kFields = {
      detail::field<R>("Arn", "arn", "arn", detail::kKey, &R::Arn),
      detail::field<R>("Name", "name", "name", !detail::kKey, &R::Name, true)};
};
template <> struct RecordLayout<DefaultThingGroup> {
  using R = DefaultThingGroup;
  static constexpr std::string_view kRecord = "DefaultThingGroup", kTable = "default_thing_groups";
  static constexpr bool kDiscardUnknownColumns = true;
  static constexpr std::array kFields = {
      detail::field<R>("Arn", "arn", "arn", detail::kKey, static_cast<std::string R::*>(&R::Arn)),
      detail::field<R>("Name", "name", "name", !detail::kKey, static_cast<std::string R::*>(&R::Name), true),
      detail::field<R>("DeviceTypeId", "", "device_type_id", detail::kKey, &R::DeviceTypeId)};
};
template <> struct RecordLayout<DeploymentApplication> {
  using R = DeploymentApplication;
  static constexpr std::string_view kRecord = "DeploymentApplication", kTable = "deployment_applications";
  static constexpr bool kDiscardUnknownColumns = false;
  static constexpr std::array kFields = {
      detail::field<R>("DeploymentId", "DeploymentId", "deployment_id", !detail::kKey, &R::DeploymentId),
      detail::field<R>("ApplicationId", "ApplicationId", "application_id", !detail::kKey, &R::ApplicationId)};
};
template <> struct RecordLayout<DeviceRule> {
  using R = DeviceRule;
  static constexpr std::string_view kRecord = "DeviceRule", kTable = "device_rules";
  static constexpr bool kDiscardUnknownColumns = true;
  static constexpr std::array kFields = {
      detail::field<R>("DeviceId", "DeviceId", "device_id", !detail::kKey, &R::DeviceId),
      detail::field<R>("RuleId", "RuleId", "rule_id", !detail::kKey, &R::RuleId)};
};
template <> struct RecordLayout<DeviceTypeRule> {
  using R = DeviceTypeRule;
  static constexpr std::string_view kRecord = "DeviceTypeRule", kTable = "device_type_rules";
  static constexpr bool kDiscardUnknownColumns = true;
  static constexpr std::array kFields = {
      detail::field<R>("DeviceTypeId", "DeviceTypeId", "device_type_id", !detail::kKey, &R::DeviceTypeId),
      detail::field<R>("RuleId", "RuleId", "rule_id", !detail::kKey, &R::RuleId)};
};
template <> struct RecordLayout<FleetConfiguration> {
  using R = FleetConfiguration;
  static constexpr std::string_view kRecord = "FleetConfiguration", kTable = "fleet_configurations";
  static constexpr bool kDiscardUnknownColumns = true;
  static constexpr std::array kFields = {
      detail::field<R>("FleetID", "fleet_id", "fleet_id", !detail::kKey, &R::FleetID),
      detail::field<R>("ConfigurationID", "configuration_id", "configuration_id", !detail::kKey, &R::ConfigurationID)};
};
template <> struct RecordLayout<ConfigurationCommand> {
  using R = ConfigurationCommand;
  static constexpr std::string_view kRecord = "ConfigurationCommand", kTable = "configuration_commands";
  static constexpr bool kDiscardUnknownColumns = true;
  static constexpr std::array kFields = {
      detail::field<R>("ConfigurationID", "configuration_id", "configuration_id", detail::kKey, &R::ConfigurationID),
      detail::field<R>("CommandID", "command_id", "command_id", detail::kKey, &R::CommandID),
      detail::field<R>("Usage", "usage", "usage", !detail::kKey, &R::Usage)};
};
template <> struct RecordLayout<DeviceSetting> {
  using R = DeviceSetting;
  static constexpr std::string_view kRecord = "DeviceSetting", kTable = "device_settings";
  static constexpr bool kDiscardUnknownColumns = true;
  static constexpr std::array kFields = {
      detail::field<R>("DeviceID", "device_id", "device_id", detail::kKey, &R::DeviceID),
      detail::field<R>("SettingID", "setting_id", "setting_id", detail::kKey, &R::SettingID),
      detail::field<R>("Version", "version", "version", detail::kKey, &R::Version)};
};
template <> struct RecordLayout<DeviceTypeConfiguration> {
  using R = DeviceTypeConfiguration;
  static constexpr std::string_view kRecord = "DeviceTypeConfiguration", kTable = "device_type_configurations";
  static constexpr bool kDiscardUnknownColumns = true;
  static constexpr std::array kFields = {
      detail::field<R>("DeviceTypeID", "device_type_id", "device_type_id", detail::kKey, &R::DeviceTypeID),
      detail::field<R>("ConfigurationID", "configuration_id", "configuration_id", detail::kKey, &R::ConfigurationID),
      detail::field<R>("UniqueIdentifier", "unique_identifier", "unique_identifier", !detail::kKey,
                       &R::UniqueIdentifier)};
};
template <> struct RecordLayout<DeviceTypeSetting> {
  using R = DeviceTypeSetting;
  static constexpr std::string_view kRecord = "DeviceTypeSetting", kTable = "device_type_settings";
  static constexpr bool kDiscardUnknownColumns = true;
  static constexpr std::array kFields = {
      detail::field<R>("DeviceTypeID", "device_type_id", "device_type_id", detail::kKey, &R::DeviceTypeID),
      detail::field<R>("SettingID", "setting_id", "setting_id", detail::kKey, &R::SettingID),
      detail::field<R>("Version", "version", "version", detail::kKey, &R::Version)};
};
template <> struct RecordLayout<FleetCommand> {
  using R = FleetCommand;
  static constexpr std::string_view kRecord = "FleetCommand", kTable = "fleet_commands";
  static constexpr bool kDiscardUnknownColumns = true;
  static constexpr std::array kFields = {
      detail::field<R>("FleetID", "fleet_id", "fleet_id", !detail::kKey, &R::FleetID),
      detail::field<R>("CommandID", "command_id", "command_id", !detail::kKey, &R::CommandID),
      detail::field<R>("CreatedAt", "created_at", "created_at", !detail::kKey, &R::CreatedAt)};
};
template <> struct RecordLayout<FleetRule> {
  using R = FleetRule;
  static constexpr std::string_view kRecord = "FleetRule", kTable = "fleet_rules";
  static constexpr bool kDiscardUnknownColumns = true;
  static constexpr std::array kFields = {
      detail::field<R>("FleetID", "fleet_id", "fleet_id", !detail::kKey, &R::FleetID),
      detail::field<R>("RuleID", "rule_id", "rule_id", !detail::kKey, &R::RuleID),
      detail::field<R>("CreatedAt", "created_at", "created_at", !detail::kKey, &R::CreatedAt)};
};
template <> struct RecordLayout<FleetDevice> {
  using R = FleetDevice;
  static constexpr std::string_view kRecord = "FleetDevice", kTable = "fleet_devices";
  static constexpr bool kDiscardUnknownColumns = true;
  static constexpr std::array kFields = {
      detail::field<R>("FleetID", "fleet_id", "fleet_id", !detail::kKey, &R::FleetID),
      detail::field<R>("DeviceID", "device_id", "device_id", !detail::kKey, &R::DeviceID),
      detail::field<R>("JoinReason", "join_reason", "join_reason", !detail::kKey, &R::JoinReason),
      detail::field<R>("CreatedAt", "created_at", "created_at", !detail::kKey, &R::CreatedAt)};
};
// clang-format on

// The compact JSON text of `record`, fields in declaration order ("{\"fleet_id\":\"f1\",...}").
// Fails only for a date-time outside the years 0 to 9999.
template <class R>
Result<std::string> encodeJson(const R& record);

// Reads a record from a JSON object. Keys the record lacks are ignored; a missing key leaves its
// field at its zero value; a value of the wrong JSON type is an error.
template <class R>
Result<R> decodeJson(std::string_view text);

}  // namespace zelkctl::datamodel
