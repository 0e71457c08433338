#pragma once

// The two text forms of values used in messages: the plain form ("%v") and the source-like form
// ("%#v"), as the platform's code base prints them.
//
// Plain form: numbers in decimal (floats in shortest form, exponent from 1e+06 and below 1e-04),
// strings as they are, records "{a b}", arrays and lists "[a b]", maps "map[k:v k:v]" with sorted keys,
// nil references, functions and absent values "<nil>", other references "0x..." (a reference at the
// top level to a record, array, list or map prints "&" and its target).
// Source-like form: records "main.T{A:1, b:\"x\"}", lists "[]int{1, 2}", maps "map[string]int{\"a\":1}",
// nil ones "[]int(nil)", references "(*main.T)(0x...)" or "&main.T{...}" at the top level, quoted
// strings, unsigned integers in hexadecimal ("0x1f").
// A type with its own formatter prints with it, except where it is reached through a private field.

#include <string>

#include "datamodel/deepcopy/value.hpp"

namespace zelkctl::deepcopy {

std::string plainText(const Value& value);
std::string sourceText(const Value& value);

}  // namespace zelkctl::deepcopy
