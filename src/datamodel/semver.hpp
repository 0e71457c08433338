#pragma once

// Semantic versions of the form MAJOR.MINOR.PATCH, without pre-release part or build metadata.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zelkctl::datamodel {

struct SemanticVersion {
  std::uint64_t Major = 0;
  std::uint64_t Minor = 0;
  std::uint64_t Patch = 0;

  // Reads "3.2.0": three decimal numbers without leading zeros, separated by dots.
  static Result<SemanticVersion> parse(std::string_view text);

  // "3.2.0".
  std::string str() const;
  // Orders by major, then minor, then patch number.
  auto operator<=>(const SemanticVersion&) const = default;
};

}  // namespace zelkctl::datamodel
