/*
 * Copies a value tree by dispatching on kind: _anything() looks up a copier in a table, and the
 * container copiers call _anything() again for their parts. One VisitedPointers travels down the
 * whole recursion, which is how shared targets and cycles are recognised. Errors are wrapped at
 * each container on the way back up. init() has to run first, since it fills the table and the set
 * of immutable record types that _struct() consults.
 */
#include "datamodel/deepcopy/deepcopy.hpp"

#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_set>

#include <fmt/format.h>

#include "datamodel/deepcopy/datetime_type.hpp"
#include "datamodel/deepcopy/format.hpp"

namespace zelkctl::deepcopy {
namespace {

// Filled once by init() and read without a lock afterwards, so init() must have finished before
// copies start on other threads.
std::map<Kind, Copier> copiers;
bool copiersBuilt = false;

// Keyed by address, so a registration covers that one Type object and not another with the same
// name. The lock is needed because types may be registered while copies read the set.
std::unordered_set<const Type*> immutableTypes;
std::shared_mutex immutableTypesLock;

// The range test relies on the order of the Kind enum, so a kind inserted between Bool and
// Complex128 would count as primitive.
bool isPrimitive(Kind kind) { return (kind >= Kind::Bool && kind <= Kind::Complex128) || kind == Kind::String; }

std::unexpected<Error> wrongKind(std::string_view expected, const Value& x) {
  return fail(fmt::format("must pass a value with kind of {}; got {}", expected, kindName(x.kind())));
}

// What goes into a slot of type `slotType` for a copy: the copy, or the zero value when it is absent.
Value orZero(Value copy, const Type* slotType) { return copy.valid() ? std::move(copy) : Value::zero(slotType); }

void buildCopiers() {
  for (Kind kind : {Kind::Bool, Kind::Int, Kind::Int8, Kind::Int16, Kind::Int32, Kind::Int64, Kind::Uint, Kind::Uint8,
                    Kind::Uint16, Kind::Uint32, Kind::Uint64, Kind::Uintptr, Kind::Float32, Kind::Float64,
                    Kind::Complex64, Kind::Complex128, Kind::String}) {
    copiers[kind] = _primitive;
  }
  copiers[Kind::Array] = _array;
  copiers[Kind::Map] = _map;
  copiers[Kind::Ptr] = _pointer;
  copiers[Kind::Slice] = _slice;
  copiers[Kind::Struct] = _struct;
  copiersBuilt = true;
}

}  // namespace

Result<Value> deepCopy(const Value& x, Heap& heap) {
  VisitedPointers visited(heap);
  return _anything(x, visited);
}

Result<Value> _anything(const Value& x, VisitedPointers& visited) {
  // An absent value has no copier in the table, so it is returned before the lookup; the calling
  // container decides what its slot gets.
  if (!x.valid()) return Value();
  const auto& table = copierTable();
  if (const auto copier = table.find(x.kind()); copier != table.end()) return copier->second(x, visited);
  return fail(fmt::format("unable to make a deep copy of {} (type: {}) - kind {} is not supported", plainText(x),
                          typeString(x.type()), kindName(x.kind())));
}

Result<Value> _primitive(const Value& x, VisitedPointers& /*visited*/) {
  if (!isPrimitive(x.kind())) {
    return fail(fmt::format("unable to copy {} (a {}) as a primitive", plainText(x), kindName(x.kind())));
  }
  return x;
}

Result<Value> _slice(const Value& x, VisitedPointers& visited) {
  if (x.kind() != Kind::Slice) return wrongKind("Slice", x);
  std::vector<Value> items;
  items.reserve(x.len());
  for (std::size_t i = 0; i < x.len(); ++i) {
    auto item = _anything(x.items()[i], visited);
    if (!item) return fail(Error::wrap(fmt::format("failed to clone slice item at index {}", i), item.error()));
    items.push_back(orZero(std::move(*item), x.type()->elem));
  }
  // A nil slice has no items and arrives here with an empty vector, so its copy is empty but not
  // nil.
  return Value::slice(x.type(), std::move(items));
}

Result<Value> _array(const Value& x, VisitedPointers& visited) {
  if (x.kind() != Kind::Array) return wrongKind("Array", x);
  // An array's length belongs to its type, so the zero value already has the slots that the loop
  // overwrites.
  Value copy = Value::zero(x.type());
  for (std::size_t i = 0; i < x.len(); ++i) {
    auto item = _anything(x.items()[i], visited);
    if (!item) return fail(Error::wrap(fmt::format("failed to clone array item at index {}", i), item.error()));
    copy.items()[i] = orZero(std::move(*item), x.type()->elem);
  }
  return copy;
}

Result<Value> _map(const Value& x, VisitedPointers& visited) {
  if (x.kind() != Kind::Map) return wrongKind("Map", x);
  Value copy = Value::map(x.type(), x.len());
  for (const MapEntry& entry : x.entries()) {
    auto item = _anything(entry.value, visited);
    if (!item) {
      return fail(Error::wrap(fmt::format("failed to clone map item {}", plainText(entry.key)), item.error()));
    }
    // The value is copied before the key, so if both would fail the error names the value. Keys
    // take the same path, so a pointer key is replaced by its copied pointer.
    auto key = _anything(entry.key, visited);
    if (!key)
      return fail(Error::wrap(fmt::format("failed to clone the map key {}", plainText(entry.key)), key.error()));
    copy.set(std::move(*key), orZero(std::move(*item), x.type()->elem));
  }
  return copy;
}

Result<Value> _pointer(const Value& x, VisitedPointers& visited) {
  if (x.kind() != Kind::Ptr) return wrongKind("Ptr", x);
  if (x.isNil()) return Value::zero(x.type());
  if (const auto seen = visited.copies.find(x.target()); seen != visited.copies.end()) return seen->second;
  // Recorded before the target is copied, so a cycle through this reference closes on the copy.
  const Value copy = Value::pointer(x.type(), visited.heap.allocate(Value::zero(x.type()->elem)));
  visited.copies.emplace(x.target(), copy);
  auto item = _anything(*x.target(), visited);
  if (!item) {
    return fail(Error::wrap(fmt::format("failed to copy the value under the pointer {}", plainText(x)), item.error()));
  }
  // Writing through the recorded pointer fills the target that references found during the
  // recursion already point to. An absent result leaves the zero value allocated above.
  if (item->valid()) *copy.target() = std::move(*item);
  return copy;
}

Result<Value> _struct(const Value& x, VisitedPointers& visited) {
  if (x.kind() != Kind::Struct) return wrongKind("Struct", x);
  // Tested before the fields are visited, because a type such as time.Time keeps its state in
  // private fields that the loop below skips.
  if (isImmutableType(x.type())) return x;
  Value copy = Value::zero(x.type());
  const auto& fields = x.type()->fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!fields[i].isPublic) continue;
    auto item = _anything(x.items()[i], visited);
    if (!item) {
      return fail(Error::wrap(
          fmt::format("failed to copy the field {} in the struct {}", fields[i].name, sourceText(x)), item.error()));
    }
    copy.items()[i] = orZero(std::move(*item), fields[i].type);
  }
  return copy;
}

const std::map<Kind, Copier>& copierTable() {
  // Without this check an unfilled table would make each kind look unsupported.
  if (!copiersBuilt) throw std::logic_error("deep copy is used before deepcopy::init()");
  return copiers;
}

void RegisterImmutableType(const Type* type) {
  std::unique_lock lock(immutableTypesLock);
  immutableTypes.insert(type);
}

bool isImmutableType(const Type* type) {
  std::shared_lock lock(immutableTypesLock);
  return immutableTypes.contains(type);
}

void init() {
  static std::once_flag once;
  // call_once makes concurrent callers wait until the table is complete and keeps a later call
  // from rebuilding it under readers.
  std::call_once(once, [] {
    buildCopiers();
    RegisterImmutableType(dateTimeType());
  });
}

}  // namespace zelkctl::deepcopy
