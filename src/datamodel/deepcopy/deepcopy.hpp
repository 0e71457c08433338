#pragma once

// Deep copies of data-model values: records, arrays, lists, maps and references, nested to any depth.
// References that share a target in the source share one copied target in the copy, and cycles close
// on the copies. Records of registered immutable types are taken over unchanged. Private record
// fields are left at their zero values. Channels, functions, interfaces and raw addresses cannot be
// copied; meeting one fails the whole copy with a message that reads from the outermost container
// down to the failing value.

#include <map>
#include <unordered_map>

#include "common/error.hpp"
#include "datamodel/deepcopy/types.hpp"
#include "datamodel/deepcopy/value.hpp"

namespace zelkctl::deepcopy {

// The state of one deep copy: the copy already made for each source reference (by the address of its
// target) and the heap that holds the new targets. Never shared between copies.
struct VisitedPointers {
  explicit VisitedPointers(Heap& into) : heap(into) {}

  Heap& heap;
  std::unordered_map<const Value*, Value> copies;
};

// The signature of every copier: the copy of `x` (absent for an absent `x`), or an error.
using Copier = Result<Value> (*)(const Value& x, VisitedPointers& visited);

// A deep copy of `x` whose new reference targets live in `heap`.
Result<Value> deepCopy(const Value& x, Heap& heap);

// The general copier: dispatches on the kind of `x` through copierTable().
Result<Value> _anything(const Value& x, VisitedPointers& visited);
// Copiers by kind. Each fails for a value of a kind it does not handle.
Result<Value> _primitive(const Value& x, VisitedPointers& visited);
Result<Value> _array(const Value& x, VisitedPointers& visited);
Result<Value> _slice(const Value& x, VisitedPointers& visited);
Result<Value> _map(const Value& x, VisitedPointers& visited);
Result<Value> _pointer(const Value& x, VisitedPointers& visited);
Result<Value> _struct(const Value& x, VisitedPointers& visited);

// The copier of each kind that can be copied, built by init().
const std::map<Kind, Copier>& copierTable();

// Makes values of record type `type` copy as themselves (they and everything they refer to are shared
// with the source). Types of other kinds are still copied by their kind's rule. Safe to call from
// several threads.
void RegisterImmutableType(const Type* type);
bool isImmutableType(const Type* type);

// Start-up step: builds copierTable() and registers the date-time type as immutable. Safe to call more
// than once.
void init();

}  // namespace zelkctl::deepcopy
