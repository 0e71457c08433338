#include "pkg/bootstrap/bootstrap.hpp"

#include <fmt/format.h>

#include <functional>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"

namespace zelkctl::bootstrap {

namespace {

using Kind = zelkctl::json::Value::Kind;
using Members = std::vector<zelkctl::json::TopLevelMember>;

// The name the agent's decoder gives a JSON value's type in its messages.
const char* goTypeName(Kind kind) {
  switch (kind) {
    case Kind::string:
      return "string";
    case Kind::boolean:
      return "bool";
    case Kind::array:
      return "array";
    case Kind::object:
      return "object";
    case Kind::null:
      return "null";
    case Kind::number:
      break;
  }
  return "number";
}

// The top-level members of an object in the order they appear, duplicates included, so that later
// members overwrite earlier ones as they are applied. A top-level null yields no members. Nested values
// are only checked, never copied, so their depth costs neither stack nor memory; numbers are never
// converted, so a number no field takes (1e999 under an unknown key) is not an error, as for the agent.
Result<Members> topLevelMembers(std::string_view text, const char* recordName) {
  ZELK_TRY_ASSIGN(zelkctl::json::TopLevel document, zelkctl::json::scanTopLevel(text));
  if (document.kind == Kind::null) return Members{};
  if (document.kind != Kind::object) {
    return fail(
        fmt::format("json: cannot unmarshal {} into Go value of type {}", goTypeName(document.kind), recordName));
  }
  return std::move(document.members);
}

struct Field {
  const char* key;
  bool isBool;
  std::function<void(const zelkctl::json::TopLevelMember&)> assign;
};

Status applyMembers(const Members& members, const std::vector<Field>& fields, const char* recordName) {
  for (const auto& member : members) {
    const std::string folded = text::toLower(member.key);
    for (const Field& field : fields) {
      if (folded != field.key) continue;
      if (member.kind == Kind::null) break;
      if (member.kind != (field.isBool ? Kind::boolean : Kind::string)) {
        return fail(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                                goTypeName(member.kind), recordName, field.key, field.isBool ? "bool" : "string"));
      }
      field.assign(member);
      break;
    }
  }
  return {};
}

std::function<void(const zelkctl::json::TopLevelMember&)> setText(std::string& target) {
  return [&target](const zelkctl::json::TopLevelMember& member) { target = member.text; };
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
      {"local", true,
       [&decoded](const zelkctl::json::TopLevelMember& member) { decoded.Local = member.text == "true"; }},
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
