#pragma once

// Invariant checks of the fuzz targets: a broken invariant prints what broke and aborts, which libFuzzer
// reports as a crash and saves the input.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace zelkctl::fuzz {

[[noreturn]] inline void broken(const char* file, int line, const char* condition, const std::string& detail) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n%s\n", file, line, condition, detail.c_str());
  std::abort();
}

inline std::string_view asText(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace zelkctl::fuzz

#define FUZZ_CHECK(condition, detail)                                                    \
  do {                                                                                   \
    if (!(condition)) ::zelkctl::fuzz::broken(__FILE__, __LINE__, #condition, (detail)); \
  } while (false)
