#pragma once

// A small runtime type model for the deep-copy utility: every value has a type, and every type has a
// kind. Types are compared by address: the constructors below return one shared type for equal
// arguments (two calls of sliceOf(t) give the same type), while each struct or named type is a type
// of its own. Types live until the process ends.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelkctl::deepcopy {

class Value;

enum class Kind {
  Invalid,  // the kind of an absent value
  Bool,
  Int,  // machine word size
  Int8,
  Int16,
  Int32,
  Int64,
  Uint,  // machine word size
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Uintptr,  // pointer size
  Float32,
  Float64,
  Complex64,
  Complex128,
  Array,  // fixed size
  Chan,
  Func,
  Interface,  // a slot that holds a value of any type, or nothing
  Map,
  Ptr,    // a reference to one value, or empty
  Slice,  // a list
  String,
  Struct,         // a record
  UnsafePointer,  // a raw untyped address
};

// "int", "ptr", "struct", "unsafe.Pointer", ...; "invalid" for Kind::Invalid.
std::string_view kindName(Kind kind);

struct Type;

struct Field {
  std::string name;
  const Type* type = nullptr;
  bool isPublic = true;  // private fields belong to the record's own module
};

// Replaces the generic text form of a type's values (a type's own text methods).
using Formatter = std::string (*)(const Value&);

struct Type {
  Kind kind = Kind::Invalid;
  std::string name;                // a defined type's name ("int", "main.Node"); empty for unnamed types
  const Type* elem = nullptr;      // array, slice, pointer, channel: the element; map: the value
  const Type* key = nullptr;       // map
  std::size_t length = 0;          // array
  std::vector<Field> fields;       // struct, in declaration order
  Formatter text = nullptr;        // the plain form ("%v"), when the type has its own
  Formatter sourceText = nullptr;  // the source-like form ("%#v"), when the type has its own

  // The index of field `fieldName`, or fields.size().
  std::size_t fieldIndex(std::string_view fieldName) const;
};

// How a type is written: its name, or for an unnamed type its literal: "[]string", "*main.Node",
// "map[string]interface {}", "[2]int", "chan int", "struct { A int; b string }".
std::string typeString(const Type* type);

// The predeclared types: bool, the integers, floats, complex numbers, string and unsafe.Pointer.
const Type* basicType(Kind kind);
const Type* sliceOf(const Type* elem);
const Type* arrayOf(std::size_t length, const Type* elem);
const Type* mapOf(const Type* key, const Type* elem);
const Type* pointerTo(const Type* elem);
const Type* chanOf(const Type* elem);
// A function type named by its signature, for example "func()" or "func(int) error".
const Type* funcType(std::string_view signature);
// The empty interface, "interface {}": its slots hold any value.
const Type* interfaceType();

// A new defined type with the kind and structure of `underlying`, for example
// namedType("models.ZelkFeature", basicType(Kind::String)).
Type* namedType(std::string_view name, const Type* underlying);

// A new record type. Set its `fields` (and formatters) before the first value of it is made; a record
// that refers to itself is declared first and given its fields afterwards:
//   Type* node = structType("main.Node");
//   node->fields = {{"Next", pointerTo(node)}};
// An empty `name` gives an unnamed record type.
Type* structType(std::string_view name, std::vector<Field> fields = {});

}  // namespace zelkctl::deepcopy
