/*
 * Builds sample values, renders each with plainText and sourceText and compares the whole output.
 * A table of cases covers each shape of value once or more, and two further tests take what a
 * fixed table cannot show: an address known only at run time, and a formatter that applies or not
 * depending on the field through which its value is reached. The helpers supply shared types and a
 * small record with one public and one private field.
 */
#include "datamodel/deepcopy/format.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "datamodel/deepcopy/datetime_type.hpp"

namespace zelkctl::deepcopy {
namespace {

const Type* intType() { return basicType(Kind::Int); }
const Type* stringType() { return basicType(Kind::String); }

// structType makes a new type on each call and types are compared by address, so the static keeps
// all points of one type. The false marks y as private.
const Type* pointType() {
  static const Type* type = structType("main.Point", {{"X", intType()}, {"y", stringType(), false}});
  return type;
}

// Starts from the zero value because field() can only reach parts that already exist.
Value point(int x, const std::string& y) {
  Value v = Value::zero(pointType());
  v.field("X") = Value::of(x);
  v.field("y") = Value::of(y);
  return v;
}

TEST(ValueText, plain_and_source_like_forms) {
  const Type* ints = sliceOf(intType());
  // Entries stay in insertion order, b before a, so the expected "a:1 b:2" shows that printing
  // sorts the keys.
  Value ages = Value::map(mapOf(stringType(), intType()));
  ages.set(Value::of("b"), Value::of(2));
  ages.set(Value::of("a"), Value::of(1));
  // Declared outside the table because the reference row holds a bare pointer into this heap.
  Heap heap;
  const Type* box = structType("main.Box", {{"V", interfaceType()}});
  const Type* pair = structType("", {{"A", intType()}, {"b", stringType(), false}});

  struct Case {
    Value value;
    std::string plain;
    std::string source;
  };
  // Neighbouring float rows sit on either side of the switch to an exponent: 123456 against 1e+06,
  // 0.0001 against 1e-05. The float32 row holds 0.1 rounded to single precision, so "0.1" needs
  // shortest digits for that width. In "[ ]" the lone space separates two empty strings.
  const Case cases[] = {
      {Value(), "<nil>", "<nil>"},
      {Value::of(true), "true", "true"},
      {Value::integer(basicType(Kind::Int8), -5), "-5", "-5"},
      {Value::unsignedInteger(basicType(Kind::Uint8), 31), "31", "0x1f"},
      {Value::of(1.5), "1.5", "1.5"},
      {Value::of(1e6), "1e+06", "1e+06"},
      {Value::of(123456.0), "123456", "123456"},
      {Value::of(123456789.0), "1.23456789e+08", "1.23456789e+08"},
      {Value::of(0.0001), "0.0001", "0.0001"},
      {Value::of(0.00001), "1e-05", "1e-05"},
      {Value::of(-0.0), "-0", "-0"},
      {Value::floating(basicType(Kind::Float32), 0.1), "0.1", "0.1"},
      {Value::complexNumber(basicType(Kind::Complex128), {1, -2}), "(1-2i)", "(1-2i)"},
      {Value::complexNumber(basicType(Kind::Complex64), {0.5, 3}), "(0.5+3i)", "(0.5+3i)"},
      {Value::of("a\"b\n"), "a\"b\n", R"("a\"b\n")"},
      {point(1, "s"), "{1 s}", R"(main.Point{X:1, y:"s"})"},
      {Value::zero(ints), "[]", "[]int(nil)"},
      {Value::slice(ints, {Value::of(1), Value::of(2)}), "[1 2]", "[]int{1, 2}"},
      {Value::zero(arrayOf(2, stringType())), "[ ]", R"([2]string{"", ""})"},
      {ages, "map[a:1 b:2]", R"(map[string]int{"a":1, "b":2})"},
      {Value::zero(mapOf(stringType(), intType())), "map[]", "map[string]int(nil)"},
      {Value::zero(pointerTo(pointType())), "<nil>", "(*main.Point)(nil)"},
      {heap.make(point(1, "s")), "&{1 s}", R"(&main.Point{X:1, y:"s"})"},
      {Value::zero(box), "{<nil>}", "main.Box{V:interface {}(nil)}"},
      {Value::zero(funcType("func()")), "<nil>", "(func())(nil)"},
      {Value::handle(chanOf(intType()), 0x2a), "0x2a", "(chan int)(0x2a)"},
      {Value::zero(pair), "{0 }", R"(struct { A int; b string }{A:0, b:""})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plainText(c.value), c.plain) << c.plain;
    EXPECT_EQ(sourceText(c.value), c.source) << c.source;
  }
}

TEST(ValueText, references_below_the_top_print_as_addresses) {
  Heap heap;
  const Type* holder = structType("main.Holder", {{"P", pointerTo(pointType())}});
  Value v = Value::zero(holder);
  v.field("P") = heap.make(point(1, "s"));
  // The address differs from run to run, so the expected text is built from the stored reference.
  const std::string address = fmt::format("0x{:x}", v.field("P").address());
  EXPECT_EQ(plainText(v), "{" + address + "}");
  EXPECT_EQ(sourceText(v), "main.Holder{P:(*main.Point)(" + address + ")}");
}

TEST(ValueText, date_times_print_in_their_own_form_unless_reached_through_a_private_field) {
  const Value at = dateTimeValue(datamodel::DateTime::civil(2023, 5, 1, 10, 0, 0));
  const Type* event = structType("main.Event", {{"At", dateTimeType()}, {"at", dateTimeType(), false}});
  Value v = Value::zero(event);
  // Both fields get the same value, so any difference in their text comes from visibility alone.
  v.field("At") = at;
  v.field("at") = at;
  EXPECT_EQ(plainText(at), "2023-05-01 10:00:00 +0000 UTC");
  EXPECT_EQ(sourceText(at), "time.Date(2023, time.May, 1, 10, 0, 0, 0, time.UTC)");
  // 1682935200 is 2023-05-01 10:00:00 UTC in seconds since 1970, shown raw for the private field.
  EXPECT_EQ(plainText(v), "{2023-05-01 10:00:00 +0000 UTC {1682935200 0 0}}");
  EXPECT_EQ(sourceText(v),
            "main.Event{At:time.Date(2023, time.May, 1, 10, 0, 0, 0, time.UTC), "
            "at:time.Time{sec:1682935200, nsec:0, offset:0}}");
}

}  // namespace
}  // namespace zelkctl::deepcopy
