#pragma once

// A parser for systemd unit files: sections, options, comments and continuation lines. The result keeps
// every option in file order, repeated options included.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zelkctl::unitfile {

struct UnitOption {
  std::string Section;
  std::string Name;
  std::string Value;

  bool operator==(const UnitOption&) const = default;
};

// Parses a unit file's text. Lines starting with "#" or ";" are comments; a line ending in "\" continues
// on the next one (the backslash becomes a blank); names and values are trimmed. A line that is neither a
// section header, an option nor a comment, or an option before the first section, is an error naming the
// line number.
Result<std::vector<UnitOption>> parse(std::string_view text);

}  // namespace zelkctl::unitfile
