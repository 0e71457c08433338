// The systemd unit-file parser. Whatever the text, it ends with options or an error naming a line;
// options have a non-empty trimmed name without "=", nothing holds a line break, and options written
// back as sections and "Name=Value" lines parse to the same options.

#include <cstddef>
#include <cstdint>

#include "fuzz/check.hpp"
#include "zelkctl/unit_file.hpp"

namespace unitfile = zelkctl::unitfile;

namespace {

bool trimmed(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r";
  return s.empty() ||
         (kBlanks.find(s.front()) == std::string_view::npos && kBlanks.find(s.back()) == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zelkctl::fuzz::asText(data, size);
  const auto options = unitfile::parse(text);
  if (!options) {
    FUZZ_CHECK(options.error().text().starts_with("line "), options.error().text());
    return 0;
  }
  std::string written;
  std::string section;
  bool rewritable = true;
  for (std::size_t i = 0; i < options->size(); ++i) {
    const unitfile::UnitOption& o = (*options)[i];
    FUZZ_CHECK(!o.Name.empty() && trimmed(o.Name) && trimmed(o.Value), o.Name + "=" + o.Value);
    FUZZ_CHECK(o.Name.find('=') == std::string::npos, o.Name);
    for (const std::string* part : {&o.Section, &o.Name, &o.Value}) {
      FUZZ_CHECK(part->find('\n') == std::string::npos, *part);
    }
    // A value that ends in a backslash (left by a doubled one) would continue when written back.
    if (o.Value.ends_with('\\')) rewritable = false;
    if (i == 0 || o.Section != section) {
      section = o.Section;
      written += "[" + section + "]\n";
    }
    written += o.Name + "=" + o.Value + "\n";
  }
  if (rewritable) {
    const auto reread = unitfile::parse(written);
    FUZZ_CHECK(reread.has_value() && *reread == *options, written);
  }
  return 0;
}
