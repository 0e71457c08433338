/*
 * Turns three-part version text into numbers and back, refusing any text that str() would not
 * write the same way.
 */
#include "datamodel/semver.hpp"

#include <array>
#include <charconv>

#include <fmt/format.h>

namespace zelkctl::datamodel {

Result<SemanticVersion> SemanticVersion::parse(std::string_view text) {
  std::array<std::uint64_t, 3> parts{};
  std::string_view rest = text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t end = i + 1 < parts.size() ? rest.find('.') : rest.size();
    const std::string_view part = rest.substr(0, end);
    const bool digitsOnly = !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
    // A missing dot shows up as npos, and from_chars reports a number too large for 64 bits.
    if (end == std::string_view::npos || !digitsOnly || (part.size() > 1 && part[0] == '0') ||
        std::from_chars(part.data(), part.data() + part.size(), parts[i]).ec != std::errc()) {
      return fail(fmt::format("invalid semantic version \"{}\"", text));
    }
    rest = end < rest.size() ? rest.substr(end + 1) : std::string_view();
  }
  return SemanticVersion{parts[0], parts[1], parts[2]};
}

std::string SemanticVersion::str() const { return fmt::format("{}.{}.{}", Major, Minor, Patch); }

}  // namespace zelkctl::datamodel
