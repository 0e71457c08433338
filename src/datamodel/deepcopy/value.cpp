/*
 * Builds, reads, changes and compares runtime values, each a pair of a type and a variant payload
 * whose active alternative is fixed by the type's kind. The factories for typed values check the
 * kind, start from zero() and then overwrite the payload. Accessors rely on that pairing: std::get
 * throws std::bad_variant_access when asked for the wrong alternative. Heap supplies the stable
 * addresses that references point to, and references do not own their targets.
 */
#include "datamodel/deepcopy/value.hpp"

#include <climits>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace zelkctl::deepcopy {
namespace {

// Width in bits of an integer kind.
int bitsOf(Kind kind) {
  switch (kind) {
    case Kind::Int8:
    case Kind::Uint8:
      return 8;
    case Kind::Int16:
    case Kind::Uint16:
      return 16;
    case Kind::Int32:
    case Kind::Uint32:
      return 32;
    case Kind::Int64:
    case Kind::Uint64:
      return 64;
    default:
      return static_cast<int>(sizeof(std::uintptr_t) * CHAR_BIT);  // int, uint, uintptr
  }
}

// A null type matches no kind and ends in the exception, where typeString writes it as "<nil>".
void expectKind(const Type* type, std::initializer_list<Kind> kinds) {
  for (Kind kind : kinds) {
    if (type != nullptr && type->kind == kind) return;
  }
  throw std::invalid_argument(fmt::format("a value of type {} cannot be made this way", typeString(type)));
}

}  // namespace

// Needs a non-null type. Arrays and records recurse into their parts, but references, lists and
// maps start nil, so a record that refers to itself through one of them still ends the recursion.
Value Value::zero(const Type* type) {
  Value v;
  v.type_ = type;
  switch (type->kind) {
    case Kind::Invalid:
    case Kind::Interface:
      // An empty interface slot keeps no type of its own; whatever is assigned later brings its
      // concrete type along.
      return Value();
    case Kind::Bool:
      v.data_ = false;
      break;
    case Kind::Int:
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64:
      v.data_ = std::int64_t{0};
      break;
    case Kind::Uint:
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64:
    case Kind::Uintptr:
      v.data_ = std::uint64_t{0};
      break;
    case Kind::Float32:
    case Kind::Float64:
      v.data_ = 0.0;
      break;
    case Kind::Complex64:
    case Kind::Complex128:
      v.data_ = std::complex<double>();
      break;
    case Kind::String:
      v.data_ = std::string();
      break;
    case Kind::Array:
      // One zero element is built and copied length times, so [2]string holds two separate empty
      // strings.
      v.data_ = Items{std::vector<Value>(type->length, zero(type->elem)), false};
      break;
    case Kind::Struct: {
      Items fields;
      for (const Field& field : type->fields) fields.values.push_back(zero(field.type));
      v.data_ = std::move(fields);
      break;
    }
    case Kind::Slice:
      // The flag is kept apart from the size: a list can be empty without being nil.
      v.data_ = Items{{}, true};
      break;
    case Kind::Map: {
      Entries nilMap;
      nilMap.nil = true;
      v.data_ = std::move(nilMap);
      break;
    }
    case Kind::Ptr:
      v.data_ = static_cast<Value*>(nullptr);
      break;
    case Kind::Chan:
    case Kind::Func:
    case Kind::UnsafePointer:
      v.data_ = Handle{};
      break;
  }
  return v;
}

Value Value::boolean(const Type* type, bool value) {
  expectKind(type, {Kind::Bool});
  Value v = zero(type);
  v.data_ = value;
  return v;
}

Value Value::integer(const Type* type, std::int64_t value) {
  expectKind(type, {Kind::Int, Kind::Int8, Kind::Int16, Kind::Int32, Kind::Int64});
  // For int8 this is 56: 200 comes back as -56 and 300 as 44. The left shift is done unsigned so
  // that it cannot overflow a signed value, and the right shift on the signed result copies the
  // sign bit down.
  const int unused = 64 - bitsOf(type->kind);
  Value v = zero(type);
  // Keep the low bits and extend their sign, as a conversion to the narrower type does.
  v.data_ = static_cast<std::int64_t>(static_cast<std::uint64_t>(value) << unused) >> unused;
  return v;
}

Value Value::unsignedInteger(const Type* type, std::uint64_t value) {
  expectKind(type, {Kind::Uint, Kind::Uint8, Kind::Uint16, Kind::Uint32, Kind::Uint64, Kind::Uintptr});
  const int bits = bitsOf(type->kind);
  Value v = zero(type);
  // Shifting by 64 is undefined, so full-width values bypass the mask. For uint8 the mask is 255
  // and 300 becomes 44.
  v.data_ = bits == 64 ? value : value & ((std::uint64_t{1} << bits) - 1);
  return v;
}

Value Value::floating(const Type* type, double value) {
  expectKind(type, {Kind::Float32, Kind::Float64});
  Value v = zero(type);
  v.data_ = type->kind == Kind::Float32 ? static_cast<double>(static_cast<float>(value)) : value;
  // The trip through float drops the extra precision, although the payload stays a double: 0.1 is
  // stored as about 0.10000000149.
  return v;
}

Value Value::complexNumber(const Type* type, std::complex<double> value) {
  expectKind(type, {Kind::Complex64, Kind::Complex128});
  Value v = zero(type);
  if (type->kind == Kind::Complex64) {
    value = {static_cast<float>(value.real()), static_cast<float>(value.imag())};
  }
  v.data_ = value;
  return v;
}

Value Value::string(const Type* type, std::string value) {
  expectKind(type, {Kind::String});
  Value v = zero(type);
  v.data_ = std::move(value);
  return v;
}

Value Value::slice(const Type* type, std::vector<Value> items) {
  expectKind(type, {Kind::Slice});
  Value v = zero(type);
  v.data_ = Items{std::move(items), false};
  return v;
}

Value Value::map(const Type* type, std::size_t capacity) {
  expectKind(type, {Kind::Map});
  Value v = zero(type);
  Entries entries;
  // Capacity only reserves storage; len() is still 0.
  entries.values.reserve(capacity);
  v.data_ = std::move(entries);
  return v;
}

Value Value::pointer(const Type* type, Value* target) {
  expectKind(type, {Kind::Ptr});
  Value v = zero(type);
  // Only the pointer is stored, so the target must outlive every use of the reference.
  v.data_ = target;
  return v;
}

Value Value::handle(const Type* type, std::uintptr_t address) {
  expectKind(type, {Kind::Func, Kind::Chan, Kind::UnsafePointer});
  Value v = zero(type);
  v.data_ = Handle{address};
  return v;
}

// An absent value answers false here; valid() is the test for absence.
bool Value::isNil() const {
  switch (kind()) {
    case Kind::Slice:
      return std::get<Items>(data_).nil;
    case Kind::Map:
      return std::get<Entries>(data_).nil;
    case Kind::Ptr:
      return target() == nullptr;
    case Kind::Func:
    case Kind::Chan:
    case Kind::UnsafePointer:
      return address() == 0;
    default:
      return false;
  }
}

// Parts line up with the type's fields because zero() adds one per field in the same order. A
// value made before the type got its fields has no matching parts.
const Value& Value::field(std::string_view name) const {
  const std::size_t index = type_->fieldIndex(name);
  if (index == type_->fields.size()) {
    throw std::out_of_range(fmt::format("{} has no field {}", typeString(type_), name));
  }
  return items()[index];
}

// Casting const away is allowed because this object is not const; as_const selects the other
// overload instead of calling this one again.
Value& Value::field(std::string_view name) { return const_cast<Value&>(std::as_const(*this).field(name)); }

std::size_t Value::len() const {
  if (kind() == Kind::Map) return entries().size();
  return items().size();
}

std::uintptr_t Value::address() const {
  if (kind() == Kind::Ptr) return reinterpret_cast<std::uintptr_t>(target());
  return std::get<Handle>(data_).address;
}

// A linear scan using ==, so a list, map or function key never matches. The result points into the
// entry vector and may dangle after a set() that appends.
const Value* Value::lookup(const Value& key) const {
  for (const MapEntry& entry : entries()) {
    if (entry.key == key) return &entry.value;
  }
  return nullptr;
}

// Storing into a nil map makes it non-nil. Replacing keeps the entry's position: with b then a
// stored, setting b again leaves b first.
void Value::set(Value key, Value value) {
  auto& map = std::get<Entries>(data_);
  map.nil = false;
  for (MapEntry& entry : map.values) {
    if (entry.key == key) {
      entry.value = std::move(value);
      return;
    }
  }
  map.values.push_back(MapEntry{std::move(key), std::move(value)});
}

bool operator==(const Value& a, const Value& b) {
  if (a.type_ != b.type_) return false;
  switch (a.kind()) {
    case Kind::Invalid:
      return true;
    case Kind::Slice:
    case Kind::Map:
    case Kind::Func:
      // Decided without reading the payload, so such a value is unequal even to itself.
      return false;
    case Kind::Ptr:
    case Kind::Chan:
    case Kind::UnsafePointer:
      return a.address() == b.address();
    default:
      // Records and arrays compare part by part through this same operator, so a record holding a
      // list is unequal to its own copy. Floats follow IEEE rules: NaN differs from itself and 0.0
      // equals -0.0.
      return a.data_ == b.data_;
  }
}

// A deque keeps the addresses of its elements when it grows at the end; a vector would leave
// references dangling.
Value* Heap::allocate(Value value) { return &targets_.emplace_back(std::move(value)); }

Value Heap::make(Value value) {
  if (!value.valid()) throw std::invalid_argument("an absent value has no type to refer to");
  // The type is read before the value is moved into the heap.
  const Type* type = pointerTo(value.type());
  return Value::pointer(type, allocate(std::move(value)));
}

// Unlike make(), this accepts an interface type: the target is then an absent value, and the
// reference still has a full pointer type.
Value Heap::makeZero(const Type* type) { return Value::pointer(pointerTo(type), allocate(Value::zero(type))); }

}  // namespace zelkctl::deepcopy
