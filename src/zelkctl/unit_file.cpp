/*
 * Turns unit file text into a flat list of options, each carrying the name of its section. The
 * loop in parse cuts the text into physical lines and joins continued ones into one logical line,
 * which the finish lambda reads as a section header or an option. A section name holds until the
 * next header, and the first error ends the parse without a partial list.
 */
#include "zelkctl/unit_file.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace zelkctl::unitfile {

namespace {

// The carriage return makes text with CRLF line ends parse the same way.
constexpr std::string_view kBlanks = " \t\r";

bool isComment(std::string_view line) { return !line.empty() && (line[0] == '#' || line[0] == ';'); }

}  // namespace

Result<std::vector<UnitOption>> parse(std::string_view text) {
  std::vector<UnitOption> options;
  std::string section;
  bool inSection = false;
  std::string logical;  // the option being assembled from continuation lines
  std::size_t logicalLine = 0;
  std::size_t number = 0;

  auto finish = [&](std::string_view line, std::size_t at) -> Status {
    if (line.front() == '[') {
      if (line.back() != ']' || line.size() < 3) return fail(fmt::format("line {}: invalid section header", at));
      section = std::string(line.substr(1, line.size() - 2));
      inSection = true;
      return {};
    }
    // The first "=" splits, so "Environment=A=1" gets the value "A=1".
    const auto equals = line.find('=');
    if (equals == std::string_view::npos)
      return fail(fmt::format("line {}: expected an option or a section header", at));
    if (!inSection) return fail(fmt::format("line {}: option outside of any section", at));
    const std::string_view name = text::trim(line.substr(0, equals), kBlanks);
    if (name.empty()) return fail(fmt::format("line {}: option without a name", at));
    options.push_back(
        UnitOption{section, std::string(name), std::string(text::trim(line.substr(equals + 1), kBlanks))});
    return {};
  };

  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    std::string_view raw = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() + 1 : end + 1;
    ++number;

    const std::string_view line = text::trim(raw, kBlanks);
    if (logical.empty()) {
      if (line.empty() || isComment(line)) continue;
      logicalLine = number;
    } else if (isComment(line)) {
      continue;  // comments inside a continued option are skipped
    }
    if (!line.empty() && line.back() == '\\') {
      logical.append(line.substr(0, line.size() - 1));
      logical.push_back(' ');
      continue;
    }
    // A blank line gets here too and so ends a continued option.
    logical.append(line);
    const std::string complete = std::move(logical);
    // A moved-from string has unspecified content, and the next pass relies on it being empty.
    logical.clear();
    if (text::trim(complete, kBlanks).empty()) continue;
    ZELK_TRY(finish(text::trim(complete, kBlanks), logicalLine));
  }
  // When the last line ends in a backslash, the loop leaves its option here.
  if (!text::trim(logical, kBlanks).empty()) ZELK_TRY(finish(text::trim(logical, kBlanks), logicalLine));
  return options;
}

}  // namespace zelkctl::unitfile
