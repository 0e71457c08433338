/*
 * Creates types in one process-wide table and hands out pointers to them, so that comparing two
 * types is comparing two addresses. Unnamed composites and predeclared types go through a lookup
 * keyed by their structure and are shared, while structType and namedType append a new entry on
 * each call. typeString follows the element and key pointers to write a type out, stopping at the
 * first name it meets.
 */
#include "datamodel/deepcopy/types.hpp"

#include <array>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include <fmt/format.h>

namespace zelkctl::deepcopy {
namespace {

// Indexed by the numeric value of Kind, so the order must match the enum exactly; a kind inserted
// in the middle shifts the names after it.
constexpr std::array<std::string_view, 27> kindNames = {
    "invalid", "bool",   "int",       "int8",    "int16",   "int32",   "int64",     "uint",       "uint8",
    "uint16",  "uint32", "uint64",    "uintptr", "float32", "float64", "complex64", "complex128", "array",
    "chan",    "func",   "interface", "map",     "ptr",     "slice",   "string",    "struct",     "unsafe.Pointer",
};

// Owns every type. Unnamed composite types are shared by their structure.
class TypeTable {
 public:
  // Built on first use, so types can also be requested while other static objects are being
  // initialised.
  static TypeTable& instance() {
    static TypeTable table;
    return table;
  }

  // The deque does not move its elements when it grows at the end, which keeps earlier type
  // pointers valid. The result is mutable so that fields can be filled in later.
  Type* add(Type type) {
    std::lock_guard lock(mutex_);
    return &types_.emplace_back(std::move(type));
  }

  // elem and key enter the lookup as addresses, so sharing builds up from the inside: two requests
  // for a list of int lists match because the inner list type is already one object.
  const Type* composite(Kind kind, const Type* elem, const Type* key, std::size_t length, std::string_view name) {
    std::lock_guard lock(mutex_);
    // A null placeholder goes in first and is replaced only for a new key; the lock spans both
    // steps, so no other thread sees the null.
    auto [it, added] = composites_.try_emplace(std::make_tuple(kind, elem, key, length, std::string(name)), nullptr);
    if (added) {
      it->second = &types_.emplace_back(Type{kind, std::string(name), elem, key, length, {}, nullptr, nullptr});
    }
    return it->second;
  }

 private:
  std::mutex mutex_;
  std::deque<Type> types_;
  std::map<std::tuple<Kind, const Type*, const Type*, std::size_t, std::string>, const Type*> composites_;
};

// The range test relies on Bool to Complex128 being contiguous in the enum.
bool isBasic(Kind kind) {
  return (kind >= Kind::Bool && kind <= Kind::Complex128) || kind == Kind::String || kind == Kind::UnsafePointer;
}

}  // namespace

std::string_view kindName(Kind kind) { return kindNames[static_cast<std::size_t>(kind)]; }

std::size_t Type::fieldIndex(std::string_view fieldName) const {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == fieldName) return i;
  }
  return fields.size();
}

// A name ends the recursion, which lets a named record that refers to itself be written, as in
// "*main.Node".
std::string typeString(const Type* type) {
  if (type == nullptr) return "<nil>";
  if (!type->name.empty()) return type->name;
  switch (type->kind) {
    case Kind::Array:
      return fmt::format("[{}]{}", type->length, typeString(type->elem));
    case Kind::Slice:
      return "[]" + typeString(type->elem);
    case Kind::Ptr:
      return "*" + typeString(type->elem);
    case Kind::Chan:
      return "chan " + typeString(type->elem);
    case Kind::Map:
      return fmt::format("map[{}]{}", typeString(type->key), typeString(type->elem));
    case Kind::Struct: {
      if (type->fields.empty()) return "struct {}";
      std::string out = "struct {";
      for (std::size_t i = 0; i < type->fields.size(); ++i) {
        // The first field gets an empty separator and the rest ";", so two fields give "struct { A
        // int; b string }".
        out += fmt::format("{} {} {}", i == 0 ? "" : ";", type->fields[i].name, typeString(type->fields[i].type));
      }
      return out + " }";
    }
    default:
      return std::string(kindName(type->kind));
  }
}

const Type* basicType(Kind kind) {
  if (!isBasic(kind)) throw std::invalid_argument(fmt::format("{} is not a predeclared kind", kindName(kind)));
  return TypeTable::instance().composite(kind, nullptr, nullptr, 0, kindName(kind));
}

const Type* sliceOf(const Type* elem) { return TypeTable::instance().composite(Kind::Slice, elem, nullptr, 0, ""); }

const Type* arrayOf(std::size_t length, const Type* elem) {
  return TypeTable::instance().composite(Kind::Array, elem, nullptr, length, "");
}

// composite takes the element before the key, the reverse of the order here.
const Type* mapOf(const Type* key, const Type* elem) {
  return TypeTable::instance().composite(Kind::Map, elem, key, 0, "");
}

const Type* pointerTo(const Type* elem) { return TypeTable::instance().composite(Kind::Ptr, elem, nullptr, 0, ""); }

const Type* chanOf(const Type* elem) { return TypeTable::instance().composite(Kind::Chan, elem, nullptr, 0, ""); }

const Type* funcType(std::string_view signature) {
  return TypeTable::instance().composite(Kind::Func, nullptr, nullptr, 0, signature);
}

const Type* interfaceType() {
  return TypeTable::instance().composite(Kind::Interface, nullptr, nullptr, 0, "interface {}");
}

// Takes a snapshot of the underlying type: fields added to it later do not reach the new type.
// Formatters are cleared because a defined type does not inherit them.
Type* namedType(std::string_view name, const Type* underlying) {
  Type type = *underlying;
  type.name = std::string(name);
  type.text = nullptr;
  type.sourceText = nullptr;
  return TypeTable::instance().add(std::move(type));
}

Type* structType(std::string_view name, std::vector<Field> fields) {
  return TypeTable::instance().add(
      Type{Kind::Struct, std::string(name), nullptr, nullptr, 0, std::move(fields), nullptr, nullptr});
}

}  // namespace zelkctl::deepcopy
