#include "pkg/bootstrap/bootstrap.hpp"

#include <fmt/format.h>

#include <functional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/text.hpp"

namespace zelkctl::bootstrap {

namespace {

using json = nlohmann::json;
using Members = std::vector<std::pair<std::string, json>>;

// The name the agent's decoder gives a JSON value's type in its messages.
std::string goTypeName(const json& value) {
  switch (value.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    case json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// The top-level members of an object in the order they appear, duplicates included, so that later
// members overwrite earlier ones as they are applied. A top-level null yields no members.
Result<Members> topLevelMembers(std::string_view text, const char* recordName) {
  Members members;
  std::string key;
  json::parser_callback_t collect = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth != 1) return true;
    if (event == json::parse_event_t::key) {
      key = parsed.get<std::string>();
    } else if (event == json::parse_event_t::value || event == json::parse_event_t::object_end ||
               event == json::parse_event_t::array_end) {
      members.emplace_back(key, parsed);
    }
    return true;
  };
  json document;
  try {
    document = json::parse(text.begin(), text.end(), collect);
  } catch (const json::parse_error& e) {
    std::string what = e.what();
    if (const auto bracket = what.find("] "); what.starts_with("[json.exception") && bracket != std::string::npos) {
      what.erase(0, bracket + 2);
    }
    return fail(what);
  }
  if (document.is_null()) return Members{};
  if (!document.is_object()) {
    return fail(fmt::format("json: cannot unmarshal {} into Go value of type {}", goTypeName(document), recordName));
  }
  return members;
}

struct Field {
  const char* key;
  bool isBool;
  std::function<void(const json&)> assign;
};

Status applyMembers(const Members& members, const std::vector<Field>& fields, const char* recordName) {
  for (const auto& [key, value] : members) {
    const std::string folded = text::toLower(key);
    for (const Field& field : fields) {
      if (folded != field.key) continue;
      if (value.is_null()) break;
      if (field.isBool ? !value.is_boolean() : !value.is_string()) {
        return fail(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", goTypeName(value),
                                recordName, field.key, field.isBool ? "bool" : "string"));
      }
      field.assign(value);
      break;
    }
  }
  return {};
}

std::function<void(const json&)> setText(std::string& target) {
  return [&target](const json& value) { target = value.get<std::string>(); };
}

}  // namespace

Status decodeBootstrapInto(BootstrapFile& into, std::string_view text) {
  ZELK_TRY_ASSIGN(const Members members, topLevelMembers(text, "BootstrapFile"));
  BootstrapFile decoded = into;
  const std::vector<Field> fields = {
      {"company_id", false, setText(decoded.CompanyID)},
      {"identifier_filepath", false, setText(decoded.IdentifierFilepath)},
      {"platform", false, setText(decoded.Platform)},
      {"init_system", false, setText(decoded.InitSystem)},
      {"network_configurer", false, setText(decoded.NetworkConfigurer)},
      {"local", true, [&decoded](const json& value) { decoded.Local = value.get<bool>(); }},
      {"install_dir", false, setText(decoded.InstallDir)},
      {"version", false, setText(decoded.Version)},
  };
  ZELK_TRY(applyMembers(members, fields, "BootstrapFile"));
  into = std::move(decoded);
  return {};
}

std::string encodeBootstrap(const BootstrapFile& record) {
  return zelkctl::json::encodeIndented(zelkctl::json::ObjectBuilder()
                                           .stringOmitEmpty("company_id", record.CompanyID)
                                           .string("identifier_filepath", record.IdentifierFilepath)
                                           .string("platform", record.Platform)
                                           .string("init_system", record.InitSystem)
                                           .string("network_configurer", record.NetworkConfigurer)
                                           .boolean("local", record.Local)
                                           .string("install_dir", record.InstallDir)
                                           .string("version", record.Version)
                                           .build());
}

std::string encodeIdentifier(const Identifier& record) {
  return zelkctl::json::encodeIndented(zelkctl::json::ObjectBuilder()
                                           .string("company_id", record.CompanyID)
                                           .string("unique_id", record.UniqueID)
                                           .build());
}

Result<Identifier> decodeIdentifier(std::string_view text) {
  ZELK_TRY_ASSIGN(const Members members, topLevelMembers(text, "Identifier"));
  Identifier decoded;
  const std::vector<Field> fields = {
      {"company_id", false, setText(decoded.CompanyID)},
      {"unique_id", false, setText(decoded.UniqueID)},
  };
  ZELK_TRY(applyMembers(members, fields, "Identifier"));
  return decoded;
}

}  // namespace zelkctl::bootstrap
