#pragma once

// The shared vocabulary of the platform's records: string enumerations and their tables, the minimum
// agent version of each optional feature, topic and name patterns, and reserved words. Everything here
// is built once by registerRecordTypes() at start-up and read-only afterwards; reading any of it
// before registration is a programming error (it throws std::logic_error).

#include <array>
#include <compare>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "common/error.hpp"
#include "common/lazy_pattern.hpp"
#include "common/traced_error.hpp"
#include "datamodel/semver.hpp"

namespace zelkctl::datamodel {

// A string type of its own for each enumeration, so values of two enumerations never mix.
template <class Tag>
struct StringEnum {
  std::string value;

  StringEnum() = default;
  explicit StringEnum(std::string_view text) : value(text) {}
  auto operator<=>(const StringEnum&) const = default;
};

using ZelkFeature = StringEnum<struct ZelkFeatureTag>;
using DeviceHealthStatus = StringEnum<struct DeviceHealthStatusTag>;
using RetryStrategyType = StringEnum<struct RetryStrategyTypeTag>;
using DeviceDataUsageRecordType = StringEnum<struct DeviceDataUsageRecordTypeTag>;
using ConfigurationCommandsUsage = StringEnum<struct ConfigurationCommandsUsageTag>;

// Optional features of the agent.
inline constexpr std::string_view featureStringCommandPayload = "string_command_payload";
inline constexpr std::string_view featureSettingsV2 = "settings_v2";
inline constexpr std::string_view featureSecureSoftwareUpdate = "secure_software_update";
inline constexpr std::string_view featureSecureMqtt = "secure_mqtt";

// Health of a device.
inline constexpr std::string_view healthNormal = "normal";
inline constexpr std::string_view healthNeedsAttention = "needs_attention";
inline constexpr std::string_view healthCritical = "critical";

// How a failed action is retried.
inline constexpr std::string_view retryNone = "none";
inline constexpr std::string_view retryFixed = "fixed";
inline constexpr std::string_view retryExponentialBackoff = "exponential_backoff";

// Kinds of device data-usage records.
inline constexpr std::string_view usageRecordDataUsage = "data_usage";
inline constexpr std::string_view usageRecordSession = "session";

// An error that also records the call stack at the moment it was made.
using TracedError = zelkctl::TracedError;

// The lowest agent version that supports each feature.
const std::map<ZelkFeature, SemanticVersion>& featureMinVersions();
// The accepted health statuses, including the empty string (no status).
const std::set<DeviceHealthStatus>& healthStatuses();
// From the retry strategy a record names to the one used; the empty string means "none". Any other
// value has no entry.
const std::map<RetryStrategyType, RetryStrategyType>& retryStrategies();
const std::set<DeviceDataUsageRecordType>& dataUsageRecordTypes();
const std::set<std::string>& configWords();
// Type names the platform reserves for itself, in their fixed order.
inline constexpr std::array<std::string_view, 15> kReservedTypeNames = {{
    "system",
    "rule_action",
    "provision",
    "device_integration_action",
    "aws_iot",
    "aws_greengrass_iot",
    "azure_iot",
    "bluemix_iot",
    "lwm2m",
    "zelk_old_password_used",
    "zelk_insecure_password_used",
    "zelk_insecure_config_used",
    "zelk_mqtt_authentication_failure",
    "unsupported_secure_software_update",
    "error_processing_reported_settings",
}};
const std::vector<std::string>& reservedTypeNames();
// The status words, in their fixed order: info, success, error, warn.
const std::vector<std::string>& statusTypeNames();
// The byte 0 in two upper-case hexadecimal digits: "00".
const std::string& zeroHexByte();
// "invalid model type", made at registration.
const TracedError& errInvalidModelType();

// Topic patterns (searched anywhere in a topic; the anchored ones only match at its start) and the
// two identifier checks, which must match the whole name. Each is compiled when first asked for.
const RE2& upTopicPattern();                // "^./u/"
const RE2& downTopicPattern();              // "^./d/"
const RE2& devauthTopicPattern();           // "^././devauth/"
const RE2& gatewayCommandsTopicPattern();   // ".*/gateway_commands/"
const RE2& reportsTopicPattern();           // ".*/u/reports"
const RE2& heartbeatReportsTopicPattern();  // ".*/u/reports/hb/"
const RE2& namePattern();                   // "^[a-zA-Z0-9-_]{3,255}$"
const RE2& colonNamePattern();              // "^[a-zA-Z0-9-:_]{3,255}$"

// Whether `pattern` matches somewhere in `text` (a pattern's anchors decide where).
bool matches(const RE2& pattern, std::string_view text);

// Start-up step: builds everything above, then registers the link tables (see link_records.hpp) in
// their fixed order. Runs once; later calls do nothing.
void registerRecordTypes();

}  // namespace zelkctl::datamodel
