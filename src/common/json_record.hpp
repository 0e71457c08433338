#pragma once

// Decoding of the agent's JSON records (bootstrap.json, identifier.json, the part of conf.json the tool
// reads, the monitor answer, the release catalogue's lists) with the rules of the agent's own decoder,
// Go's encoding/json, so that the tool and the agent read one file alike:
// - the whole text is checked first; a syntax error is Go's ("unexpected end of JSON input", ...) and
//   changes nothing;
// - members are applied in text order: a key names a field when it equals the field's key without
//   regard to ASCII letter case, so where a key repeats, in any spelling, the member last in the text
//   wins;
// - keys that name no field are ignored, whatever their value (deep nesting and huge numbers included);
// - null leaves a text, boolean, number or nested record as it was, and empties an optional record or
//   a map;
// - a nested record met twice is decoded into the same record again (members merge); a map entry met
//   twice is replaced;
// - a value of the wrong JSON type fails the decoding with the first such member's
//   "json: cannot unmarshal <kind> into Go struct field <path> of type <type>".

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace zelkctl::json {

// One field of a record: the key it is written under (lower case) and what a member naming it does.
// `path` is the field's name in errors ("BootstrapFile.local", "MQTTDebugInfo.nimbry.is_connected").
struct RecordField {
  using Apply = std::function<Status(const TopLevelMember& value, const std::string& path)>;
  std::string_view key;
  Apply apply;
};
using RecordFields = std::vector<RecordField>;

// The name Go's errors give a JSON value's type: "string", "number", "bool", "array", "object", "null".
const char* goKindName(Value::Kind kind);

// "json: cannot unmarshal <kind> into Go struct field <path> of type <type>".
Error typeMismatch(Value::Kind kind, std::string_view path, std::string_view type);

// Decodes the JSON text `text` into the record that `fields` describe. A top-level null changes nothing;
// any other top level but an object fails with "json: cannot unmarshal <kind> into Go value of type
// <type>".
Status decodeRecord(std::string_view text, std::string_view type, const RecordFields& fields);

// Applies the members of the object `object` (a member as scanned, of kind object) to `fields`; `path`
// names the object in errors.
Status decodeMembers(const TopLevelMember& object, const std::string& path, const RecordFields& fields);

// Fields of the simple kinds.
RecordField textField(std::string_view key, std::string& target);
RecordField boolField(std::string_view key, bool& target);
// A whole number within the range of `long long`; any other number fails with
// "json: cannot unmarshal number <literal> into Go struct field <path> of type int".
RecordField integerField(std::string_view key, long long& target);

// A nested record whose fields `fields` describes; `type` names it in errors.
RecordField recordField(std::string_view key, std::string_view type, RecordFields fields);

// An optional nested record: an object creates it when absent and decodes into it; null empties it.
// `fieldsOf` gives the fields of one record.
template <class T>
RecordField optionalRecordField(std::string_view key, std::string_view type, std::optional<T>& target,
                                std::function<RecordFields(T&)> fieldsOf) {
  return {
      key,
      [&target, type, fieldsOf = std::move(fieldsOf)](const TopLevelMember& value, const std::string& path) -> Status {
        if (value.kind == Value::Kind::null) {
          target.reset();
          return {};
        }
        if (value.kind != Value::Kind::object) return fail(typeMismatch(value.kind, path, type));
        if (!target) target.emplace();
        return decodeMembers(value, path, fieldsOf(*target));
      }};
}

// A map from text to optional records: keys are taken as written (no case folding); each entry is
// decoded afresh, null giving an empty entry; null for the whole map empties it. `path` of the map names
// its entries in errors too.
template <class T>
RecordField optionalRecordMapField(std::string_view key, std::string_view mapType, std::string_view entryType,
                                   std::map<std::string, std::optional<T>>& target,
                                   std::function<RecordFields(T&)> fieldsOf) {
  return {key,
          [&target, mapType, entryType, fieldsOf = std::move(fieldsOf)](const TopLevelMember& value,
                                                                        const std::string& path) -> Status {
            if (value.kind == Value::Kind::null) {
              target.clear();
              return {};
            }
            if (value.kind != Value::Kind::object) return fail(typeMismatch(value.kind, path, mapType));
            ZELK_TRY_ASSIGN(const TopLevel entries, scanTopLevel(value.raw));
            for (const TopLevelMember& entry : entries.members) {
              std::optional<T>& slot = target[entry.key];
              slot.reset();
              if (entry.kind == Value::Kind::null) continue;
              if (entry.kind != Value::Kind::object) return fail(typeMismatch(entry.kind, path, entryType));
              slot.emplace();
              ZELK_TRY(decodeMembers(entry, path, fieldsOf(*slot)));
            }
            return {};
          }};
}

// Decodes a JSON array of texts into `into`, in order: null elements and elements of another type read as
// empty texts, and the first element of another type is returned as the error
// ("json: cannot unmarshal number into Go value of type string"). A text that is not an array leaves
// `into` empty and fails.
Status decodeTextList(std::string_view text, std::vector<std::string>& into);

}  // namespace zelkctl::json
