/*
 * Decodes JSON text into the caller's variables through a table of fields, each pairing a key with
 * a function that stores one member. scanTopLevel checks the whole text but splits only its
 * outermost level; applyMembers then hands each member to its field, and a nested record repeats
 * both steps on its own raw text. Text, boolean and integer fields hold references, so their
 * targets must outlive the table. When a member fails, those applied before it keep their new
 * values.
 */
#include "common/json_record.hpp"

#include <fmt/format.h>

#include <charconv>
#include <utility>

#include "common/text.hpp"

namespace zelkctl::json {

using Kind = Value::Kind;

const char* goKindName(Kind kind) {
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

Error typeMismatch(Kind kind, std::string_view path, std::string_view type) {
  return Error(
      fmt::format("json: cannot unmarshal {} into Go struct field {} of type {}", goKindName(kind), path, type));
}

namespace {

// Only the member's key is folded, so a field key containing an upper-case ASCII letter would
// never match. The first matching field takes the member.
Status applyMembers(const std::vector<TopLevelMember>& members, const std::string& path, const RecordFields& fields) {
  for (const TopLevelMember& member : members) {
    const std::string folded = text::toLower(member.key);
    for (const RecordField& field : fields) {
      if (folded != field.key) continue;
      // The path uses the field's own key, not the member's spelling: "PORT" under "A" is reported
      // as "A.port".
      ZELK_TRY(field.apply(member, path + "." + std::string(field.key)));
      break;
    }
  }
  return {};
}

// A field that takes one scalar kind; null leaves it as it was.
RecordField scalarField(std::string_view key, Kind kind, std::string_view type,
                        std::function<void(const TopLevelMember&)> assign) {
  // key and type are kept as views, so the characters behind them must live as long as the field
  // does.
  return {key,
          [kind, type, assign = std::move(assign)](const TopLevelMember& value, const std::string& path) -> Status {
            if (value.kind == Kind::null) return {};
            if (value.kind != kind) return fail(typeMismatch(value.kind, path, type));
            assign(value);
            return {};
          }};
}

}  // namespace

Status decodeRecord(std::string_view text, std::string_view type, const RecordFields& fields) {
  ZELK_TRY_ASSIGN(const TopLevel document, scanTopLevel(text));
  if (document.kind == Kind::null) return {};
  if (document.kind != Kind::object) {
    return fail(fmt::format("json: cannot unmarshal {} into Go value of type {}", goKindName(document.kind), type));
  }
  return applyMembers(document.members, std::string(type), fields);
}

// The scan is repeated because the enclosing one recorded only this object's offsets, not its
// members. The caller must check the kind first: an array here would give no members and report
// success.
Status decodeMembers(const TopLevelMember& object, const std::string& path, const RecordFields& fields) {
  ZELK_TRY_ASSIGN(const TopLevel document, scanTopLevel(object.raw));
  return applyMembers(document.members, path, fields);
}

RecordField textField(std::string_view key, std::string& target) {
  return scalarField(key, Kind::string, "string", [&target](const TopLevelMember& value) { target = value.text; });
}

RecordField boolField(std::string_view key, bool& target) {
  return scalarField(key, Kind::boolean, "bool",
                     [&target](const TopLevelMember& value) { target = value.text == "true"; });
}

RecordField integerField(std::string_view key, long long& target) {
  return {key, [&target](const TopLevelMember& value, const std::string& path) -> Status {
            if (value.kind == Kind::null) return {};
            if (value.kind != Kind::number) return fail(typeMismatch(value.kind, path, "int"));
            const std::string& literal = value.text;
            long long number = 0;
            const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), number);
            // from_chars stops at the first character it cannot use: for 1.5 or 1e3 it reads 1 and
            // end falls short of the literal's end, while a number out of range sets ec. The
            // target is assigned only after both checks.
            if (ec != std::errc() || end != literal.data() + literal.size()) {
              return fail(Error(
                  fmt::format("json: cannot unmarshal number {} into Go struct field {} of type int", literal, path)));
            }
            target = number;
            return {};
          }};
}

RecordField recordField(std::string_view key, std::string_view type, RecordFields fields) {
  return {key, [type, fields = std::move(fields)](const TopLevelMember& value, const std::string& path) -> Status {
            if (value.kind == Kind::null) return {};
            if (value.kind != Kind::object) return fail(typeMismatch(value.kind, path, type));
            return decodeMembers(value, path, fields);
          }};
}

Status decodeTextList(std::string_view text, std::vector<std::string>& into) {
  ZELK_TRY_ASSIGN(const TopLevel document, scanTopLevel(text));
  if (document.kind == Kind::null) return {};
  if (document.kind != Kind::array) {
    return fail(fmt::format("json: cannot unmarshal {} into Go value of type []string", goKindName(document.kind)));
  }
  std::optional<Error> first;
  into.reserve(document.elements.size());
  for (const TopLevelMember& element : document.elements) {
    if (element.kind == Kind::string) {
      into.push_back(element.text);
      continue;
    }
    // Every element adds one entry, so positions match the array: ["a", 1, null, {}] gives "a" and
    // three empty texts, and the error names the number, not the object.
    into.emplace_back();  // null sets nothing; another type is an error, and decoding goes on
    if (element.kind != Kind::null && !first) {
      first = Error(fmt::format("json: cannot unmarshal {} into Go value of type string", goKindName(element.kind)));
    }
  }
  if (first) return fail(*first);
  return {};
}

}  // namespace zelkctl::json
