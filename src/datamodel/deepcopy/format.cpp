/*
 * Renders runtime values as text in two styles: a plain one for messages and a source-like one
 * with type names, field names and quoted strings. A Printer walks the value recursively and
 * appends to a single string, handing over to a type's own formatter where one is set and
 * permitted. Map entries are put in key order first, so the text does not follow insertion order.
 * Nested references print as addresses, which also keeps cyclic data from recursing forever.
 */
#include "datamodel/deepcopy/format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>

#include <fmt/format.h>

#include "common/text.hpp"

namespace zelkctl::deepcopy {
namespace {

// Shortest digits that read back as `value` (at single precision for float32), in exponent form
// ("1e+06") when the exponent is below -4 or 6 and above, otherwise in decimal form ("123456").
std::string floatText(double value, bool single) {
  // NaN and infinities leave early because the code below searches for an exponent, which their
  // texts do not have.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[64];
  const auto end =
      single ? std::to_chars(buffer, buffer + sizeof buffer, static_cast<float>(value), std::chars_format::scientific)
             : std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string scientific(buffer, end.ptr);
  const std::size_t e = scientific.find('e');
  // stoi accepts the sign and the leading zero, so "+05" gives 5.
  const int exponent = std::stoi(scientific.substr(e + 1));
  if (exponent < -4 || exponent >= 6) return scientific;
  const bool negative = scientific[0] == '-';
  std::string digits;
  for (char c : scientific.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c != '.') digits += c;
  }
  std::string out = negative ? "-" : "";
  // The exponent is -4 to -1 here. For 0.00012 the scientific form is 1.2e-04, so the digits are
  // "12", three zeros go in front and the result is 0.00012.
  if (exponent < 0) return out + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  const auto whole = static_cast<std::size_t>(exponent) + 1;
  // Digits before the point number exponent + 1. 1500 is 1.5e+03, so "15" is padded to four
  // digits; 12.5 is 1.25e+01, so "125" is split after two digits.
  if (digits.size() <= whole) return out + digits + std::string(whole - digits.size(), '0');
  return out + digits.substr(0, whole) + "." + digits.substr(whole);
}

std::string hex(std::uint64_t value) { return fmt::format("0x{:x}", value); }

bool isIntKind(Kind kind) { return kind >= Kind::Int && kind <= Kind::Int64; }
bool isUintKind(Kind kind) { return kind >= Kind::Uint && kind <= Kind::Uintptr; }

// Orders map keys for printing: numbers and strings by value, references by address, records and arrays
// part by part; keys of different types by type name.
int compareKeys(const Value& a, const Value& b) {
  if (a.type() != b.type()) {
    // An absent key sorts before a present one.
    if (!a.valid() || !b.valid()) return a.valid() ? 1 : -1;
    return typeString(a.type()).compare(typeString(b.type()));
  }
  const auto three = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  const Kind kind = a.kind();
  if (kind == Kind::Bool) return three(a.asBool(), b.asBool());
  if (isIntKind(kind)) return three(a.asInt(), b.asInt());
  if (isUintKind(kind)) return three(a.asUint(), b.asUint());
  if (kind == Kind::String) return three(a.asString(), b.asString());
  if (kind == Kind::Float32 || kind == Kind::Float64) {
    // NaN compares false with every number, which would break the consistent order
    // std::stable_sort requires. Here NaN sorts before the numbers and two NaNs tie.
    if (std::isnan(a.asFloat()) || std::isnan(b.asFloat()))
      return three(!std::isnan(a.asFloat()), !std::isnan(b.asFloat()));
    return three(a.asFloat(), b.asFloat());
  }
  if (kind == Kind::Complex64 || kind == Kind::Complex128) {
    const int real = three(a.asComplex().real(), b.asComplex().real());
    return real != 0 ? real : three(a.asComplex().imag(), b.asComplex().imag());
  }
  if (kind == Kind::Ptr || kind == Kind::Chan || kind == Kind::UnsafePointer) return three(a.address(), b.address());
  if (kind == Kind::Struct || kind == Kind::Array) {
    // Both keys have the same type and so the same number of parts; the first part that differs
    // decides.
    for (std::size_t i = 0; i < a.items().size(); ++i) {
      if (const int c = compareKeys(a.items()[i], b.items()[i]); c != 0) return c;
    }
  }
  return 0;
}

// One Printer serves one call: top() moves out_ away at the end, and plainText() and sourceText()
// each create a fresh one. source_ stays fixed, so nested values keep the style of the outermost
// one.
class Printer {
 public:
  explicit Printer(bool source) : source_(source) {}

  std::string top(const Value& v) {
    if (!v.valid()) return "<nil>";
    // The type's own formatter is tried here for the outermost value, which is why value() asks
    // for it only below depth 0.
    if (!ownForm(v)) value(v, 0, true);
    return std::move(out_);
  }

 private:
  Formatter formatterOf(const Type* type) const { return source_ ? type->sourceText : type->text; }

  // Prints `v` with its type's own formatter, if it has one (a reference uses its target's).
  bool ownForm(const Value& v) {
    if (Formatter f = formatterOf(v.type())) {
      out_ += f(v);
      return true;
    }
    if (v.kind() == Kind::Ptr) {
      if (Formatter f = formatterOf(v.type()->elem)) {
        // The formatter expects a target value, so a nil reference is answered without calling it.
        out_ += v.isNil() ? "<nil>" : f(*v.target());
        return true;
      }
    }
    return false;
  }

  // `methods`: whether the value was reached without passing through a private field.
  void value(const Value& v, int depth, bool methods) {
    if (!v.valid()) {
      out_ += "<nil>";
      return;
    }
    // Below a private field methods is false, so a value there is printed from its parts even if
    // its type has a formatter.
    if (depth > 0 && methods && ownForm(v)) return;
    const Kind kind = v.kind();
    if (kind == Kind::Bool) {
      out_ += v.asBool() ? "true" : "false";
    } else if (isIntKind(kind)) {
      out_ += std::to_string(v.asInt());
    } else if (isUintKind(kind)) {
      // Unsigned 255 prints as 0xff in source style and as 255 in plain style.
      out_ += source_ ? hex(v.asUint()) : std::to_string(v.asUint());
    } else if (kind == Kind::Float32 || kind == Kind::Float64) {
      out_ += floatText(v.asFloat(), kind == Kind::Float32);
    } else if (kind == Kind::Complex64 || kind == Kind::Complex128) {
      const bool single = kind == Kind::Complex64;
      std::string imag = floatText(v.asComplex().imag(), single);
      // Positive infinity already starts with a sign; other parts without one get a plus, so real
      // 1 and imaginary 2 print as (1+2i).
      if (imag[0] != '-' && imag[0] != '+') imag.insert(imag.begin(), '+');
      out_ += fmt::format("({}{}i)", floatText(v.asComplex().real(), single), imag);
    } else if (kind == Kind::String) {
      out_ += source_ ? text::quote(v.asString()) : v.asString();
    } else if (kind == Kind::Struct) {
      record(v, depth, methods);
    } else if (kind == Kind::Array || kind == Kind::Slice) {
      sequence(v, depth, methods);
    } else if (kind == Kind::Map) {
      map(v, depth, methods);
    } else if (kind == Kind::Ptr && depth == 0 && !v.isNil() &&
               (v.target()->kind() == Kind::Struct || v.target()->kind() == Kind::Array ||
                v.target()->kind() == Kind::Slice || v.target()->kind() == Kind::Map)) {
      // Contents are shown only for an outermost reference. The target is printed at depth 1,
      // where another reference falls to the address branch below, so a node that points to itself
      // ends after one level.
      out_ += '&';
      value(*v.target(), depth + 1, methods);
    } else {  // references, channels, functions, raw addresses
      const std::string address = v.isNil() ? (source_ ? "nil" : "<nil>") : hex(v.address());
      out_ += source_ ? fmt::format("({})({})", typeString(v.type()), address) : address;
    }
  }

  // A value stored in a slot of type `slotType`: an interface slot may hold nothing.
  void slot(const Type* slotType, const Value& v, int depth, bool methods) {
    if (slotType->kind == Kind::Interface && !v.valid()) {
      out_ += source_ ? typeString(slotType) + "(nil)" : "<nil>";
      return;
    }
    value(v, depth, methods);
  }

  void separator(std::size_t index) {
    if (index > 0) out_ += source_ ? ", " : " ";
  }

  void record(const Value& v, int depth, bool methods) {
    if (source_) out_ += typeString(v.type());
    out_ += '{';
    const auto& fields = v.type()->fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      separator(i);
      if (source_) out_ += fields[i].name + ":";
      // Once a private field has turned methods off, the conjunction keeps it off for everything
      // nested inside.
      slot(fields[i].type, v.items()[i], depth + 1, methods && fields[i].isPublic);
    }
    out_ += '}';
  }

  void sequence(const Value& v, int depth, bool methods) {
    if (source_) {
      out_ += typeString(v.type());
      // Source style tells a nil list from an empty one; plain style prints [] for both.
      if (v.isNil()) {
        out_ += "(nil)";
        return;
      }
    }
    out_ += source_ ? '{' : '[';
    for (std::size_t i = 0; i < v.items().size(); ++i) {
      separator(i);
      slot(v.type()->elem, v.items()[i], depth + 1, methods);
    }
    out_ += source_ ? '}' : ']';
  }

  void map(const Value& v, int depth, bool methods) {
    if (source_) {
      out_ += typeString(v.type());
      if (v.isNil()) {
        out_ += "(nil)";
        return;
      }
      out_ += '{';
    } else {
      out_ += "map[";
    }
    const auto& entries = v.entries();
    // Sorts positions instead of entries, so the value being printed stays untouched. Keys that
    // tie keep their stored order because the sort is stable.
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return compareKeys(entries[a].key, entries[b].key) < 0; });
    for (std::size_t i = 0; i < order.size(); ++i) {
      separator(i);
      slot(v.type()->key, entries[order[i]].key, depth + 1, methods);
      out_ += ':';
      slot(v.type()->elem, entries[order[i]].value, depth + 1, methods);
    }
    out_ += source_ ? '}' : ']';
  }

  bool source_;
  std::string out_;
};

}  // namespace

std::string plainText(const Value& value) { return Printer(false).top(value); }

std::string sourceText(const Value& value) { return Printer(true).top(value); }

}  // namespace zelkctl::deepcopy
