#pragma once

// Values of the runtime type model. A `Value` is either absent (no type at all, like an empty
// interface) or a value of one concrete type. Records, arrays, lists and maps hold their parts by
// value; sharing happens only through references (kind Ptr), which point at a `Value` with a stable
// address, normally one that a `Heap` owns.

#include <complex>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "datamodel/deepcopy/types.hpp"

namespace zelkctl::deepcopy {

struct MapEntry;

class Value {
 public:
  // The absent value.
  Value() = default;

  // The zero value of `type`: false, 0, "", nil, a record or array of zero values. The zero value of
  // an interface type is the absent value.
  static Value zero(const Type* type);

  // Values of the predeclared kinds. Integers are cut to the width of the type's kind, float32 values
  // rounded to single precision.
  static Value boolean(const Type* type, bool value);
  static Value integer(const Type* type, std::int64_t value);
  static Value unsignedInteger(const Type* type, std::uint64_t value);
  static Value floating(const Type* type, double value);
  static Value complexNumber(const Type* type, std::complex<double> value);
  static Value string(const Type* type, std::string value);
  // Shorthands with the predeclared types bool, int, float64 and string.
  static Value of(bool value) { return boolean(basicType(Kind::Bool), value); }
  static Value of(int value) { return integer(basicType(Kind::Int), value); }
  static Value of(double value) { return floating(basicType(Kind::Float64), value); }
  static Value of(std::string_view value) { return string(basicType(Kind::String), std::string(value)); }
  static Value of(const char* value) { return of(std::string_view(value)); }

  // A list holding `items` (never nil; Value::zero gives the nil list).
  static Value slice(const Type* type, std::vector<Value> items);
  // An empty map with room for `capacity` entries (never nil; Value::zero gives the nil map).
  static Value map(const Type* type, std::size_t capacity = 0);
  // A reference of pointer type `type` to `target` (null: the empty reference).
  static Value pointer(const Type* type, Value* target);
  // A function, channel or raw address, identified by an address (0: nil).
  static Value handle(const Type* type, std::uintptr_t address);

  bool valid() const { return type_ != nullptr; }
  const Type* type() const { return type_; }
  Kind kind() const { return type_ == nullptr ? Kind::Invalid : type_->kind; }

  // Whether a reference, list, map, function, channel or raw address is nil.
  bool isNil() const;

  bool asBool() const { return std::get<bool>(data_); }
  std::int64_t asInt() const { return std::get<std::int64_t>(data_); }
  std::uint64_t asUint() const { return std::get<std::uint64_t>(data_); }
  double asFloat() const { return std::get<double>(data_); }
  std::complex<double> asComplex() const { return std::get<std::complex<double>>(data_); }
  const std::string& asString() const { return std::get<std::string>(data_); }

  // The parts of an array, list or record (fields in declaration order).
  const std::vector<Value>& items() const { return std::get<Items>(data_).values; }
  std::vector<Value>& items() { return std::get<Items>(data_).values; }
  // The field `name` of a record.
  const Value& field(std::string_view name) const;
  Value& field(std::string_view name);
  // Number of parts of an array, list or record, or entries of a map.
  std::size_t len() const;

  // A reference's target (null when empty); a function's, channel's or raw address's address.
  Value* target() const { return std::get<Value*>(data_); }
  std::uintptr_t address() const;

  // The entries of a map, in insertion order.
  const std::vector<MapEntry>& entries() const { return std::get<Entries>(data_).values; }
  // The value stored under `key`, or null.
  const Value* lookup(const Value& key) const;
  // Stores `value` under `key`, replacing an entry with an equal key.
  void set(Value key, Value value);

  // Equality as the language's == has it: same type and equal parts; references, functions and
  // channels by address. Lists, maps and functions that are not nil are never equal.
  friend bool operator==(const Value& a, const Value& b);

 private:
  struct Items {
    std::vector<Value> values;
    bool nil = false;
    bool operator==(const Items&) const = default;
  };
  // Its special members and == are defined below MapEntry, where the element type is complete.
  struct Entries {
    Entries();
    Entries(const Entries&);
    Entries(Entries&&) noexcept;
    Entries& operator=(const Entries&);
    Entries& operator=(Entries&&) noexcept;
    ~Entries();
    bool operator==(const Entries&) const;

    std::vector<MapEntry> values;
    bool nil = false;
  };

  struct Handle {
    std::uintptr_t address = 0;
    bool operator==(const Handle&) const = default;
  };

  const Type* type_ = nullptr;
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::complex<double>, std::string, Items,
               Entries, Value*, Handle>
      data_;
};

struct MapEntry {
  Value key;
  Value value;
  bool operator==(const MapEntry&) const = default;
};

inline Value::Entries::Entries() = default;
inline Value::Entries::Entries(const Entries&) = default;
inline Value::Entries::Entries(Entries&&) noexcept = default;
inline Value::Entries& Value::Entries::operator=(const Entries&) = default;
inline Value::Entries& Value::Entries::operator=(Entries&&) noexcept = default;
inline Value::Entries::~Entries() = default;
inline bool Value::Entries::operator==(const Entries&) const = default;

// Owns the targets of references: a value graph lives as long as the heap its references point into.
// Not safe for concurrent use.
class Heap {
 public:
  // A new target holding `value`, at an address that stays valid as long as the heap.
  Value* allocate(Value value);
  // A new target holding `value` (which must not be absent), and a reference to it, of type
  // pointerTo(value's type).
  Value make(Value value);
  // A new zero-valued target of type `type`, and a reference to it.
  Value makeZero(const Type* type);

 private:
  std::deque<Value> targets_;
};

}  // namespace zelkctl::deepcopy
