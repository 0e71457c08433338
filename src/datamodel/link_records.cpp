/*
 * Converts link records to and from JSON with one encoder and one decoder, both driven by the
 * field table in RecordLayout<R>. Each field carries its member pointer in a variant; visiting it
 * yields the member's real type, which selects the jsonOf overload when writing or the readValue
 * overload when reading. The template bodies live here, so the instantiations at the end decide
 * which records other source files can convert.
 */
#include "datamodel/link_records.hpp"

#include <limits>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zelkctl::datamodel {
namespace {

using Json = nlohmann::ordered_json;

// For a bad version this reads: cannot read "version" of DeviceSetting: expected an integer.
template <class R>
Error fieldError(const FieldLayout<R>& field, std::string_view expected) {
  return Error(fmt::format("cannot read \"{}\" of {}: expected {}", field.jsonKey, RecordLayout<R>::kRecord, expected));
}

// Reads one JSON value into the field `value`; null leaves the field as it is.
template <class R>
Status readValue(const Json& json, const FieldLayout<R>& field, std::string& value) {
  if (!json.is_string()) return fail(fieldError(field, "a string"));
  value = json.get<std::string>();
  return {};
}

// Accepts whatever the wrapped value's overload accepts; the content is not compared with a list
// of known usages.
template <class R>
Status readValue(const Json& json, const FieldLayout<R>& field, ConfigurationCommandsUsage& value) {
  return readValue(json, field, value.value);
}

template <class R>
Status readValue(const Json& json, const FieldLayout<R>& field, int& value) {
  // Reads 64 bits first, so that with a 32-bit int 2147483648 is refused instead of wrapping. A
  // number written as 1.0 is a float in JSON and is refused too.
  if (json.is_number_integer() && json.get<std::int64_t>() >= std::numeric_limits<int>::min() &&
      json.get<std::int64_t>() <= std::numeric_limits<int>::max()) {
    value = static_cast<int>(json.get<std::int64_t>());
    return {};
  }
  return fail(fieldError(field, "an integer"));
}

template <class R>
Status readValue(const Json& json, const FieldLayout<R>& field, DateTime& value) {
  if (!json.is_string()) return fail(fieldError(field, "an RFC 3339 date-time"));
  ZELK_TRY_ASSIGN(value, parseRfc3339(json.get<std::string>()));
  return {};
}

// The overloads that cannot fail also return a Result, so encodeJson can treat every field type
// alike.
Result<Json> jsonOf(const std::string& value) { return Json(value); }
Result<Json> jsonOf(const ConfigurationCommandsUsage& value) { return Json(value.value); }
Result<Json> jsonOf(int value) { return Json(value); }
Result<Json> jsonOf(const DateTime& value) {
  ZELK_TRY_ASSIGN(std::string text, formatRfc3339(value));
  return Json(text);
}

}  // namespace

template <class R>
Result<std::string> encodeJson(const R& record) {
  // The ordered JSON type keeps insertion order, which makes the output follow kFields.
  Json json = Json::object();
  for (const auto& field : RecordLayout<R>::kFields) {
    // DefaultThingGroup's DeviceTypeId is such a field, so a round trip through JSON leaves it
    // empty.
    if (field.jsonKey.empty()) continue;
    ZELK_TRY(std::visit(
        [&](auto member) -> Status {
          const auto& value = record.*member;
          // Decided at compile time because empty() need not exist for the other member types;
          // omitEmpty therefore affects plain strings only. An empty AwsThingGroup Name is left
          // out, while an empty Arn is written as "".
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, std::string>) {
            if (field.omitEmpty && value.empty()) return {};
          }
          ZELK_TRY_ASSIGN(json[std::string(field.jsonKey)], jsonOf(value));
          return {};
        },
        field.member));
  }
  return json.dump();
}

template <class R>
Result<R> decodeJson(std::string_view text) {
  // The false turns off parse exceptions; malformed text gives a discarded value, tested before
  // anything else is asked of it.
  const Json json = Json::parse(text, nullptr, false);
  if (json.is_discarded()) return fail(fmt::format("cannot read {}: malformed JSON", RecordLayout<R>::kRecord));
  if (!json.is_object()) return fail(fmt::format("cannot read {}: not a JSON object", RecordLayout<R>::kRecord));
  // Value-initialised, so fields skipped in the loop keep an empty string or 0.
  R record{};
  for (const auto& field : RecordLayout<R>::kFields) {
    if (field.jsonKey.empty()) continue;
    const auto found = json.find(field.jsonKey);
    if (found == json.end() || found->is_null()) continue;
    // Keys are looked up from the layout, so the order of keys in the text does not matter.
    ZELK_TRY(std::visit([&](auto member) { return readValue(*found, field, record.*member); }, field.member));
  }
  return record;
}

// Emits both functions for one record type. A new record needs its own line below, or its callers
// in other source files fail to link.
#define ZELK_LINK_RECORD_JSON(R)                               \
  template Result<std::string> encodeJson<R>(const R& record); \
  template Result<R> decodeJson<R>(std::string_view text);
ZELK_LINK_RECORD_JSON(AwsThingGroup)
ZELK_LINK_RECORD_JSON(DefaultThingGroup)
ZELK_LINK_RECORD_JSON(DeploymentApplication)
ZELK_LINK_RECORD_JSON(DeviceRule)
ZELK_LINK_RECORD_JSON(DeviceTypeRule)
ZELK_LINK_RECORD_JSON(FleetConfiguration)
ZELK_LINK_RECORD_JSON(ConfigurationCommand)
ZELK_LINK_RECORD_JSON(DeviceSetting)
ZELK_LINK_RECORD_JSON(DeviceTypeConfiguration)
ZELK_LINK_RECORD_JSON(DeviceTypeSetting)
ZELK_LINK_RECORD_JSON(FleetCommand)
ZELK_LINK_RECORD_JSON(FleetRule)
ZELK_LINK_RECORD_JSON(FleetDevice)
#undef ZELK_LINK_RECORD_JSON

}  // namespace zelkctl::datamodel
