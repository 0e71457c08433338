// The conf.json password editor: reading and replacing the value at a key path without touching the
// rest of the text. The input is a key path, a password value and the configuration text, split by the
// first two NUL bytes (missing parts read as "mqtt.broker.password" and "secret"). After a successful
// edit the text is still valid JSON, reading the path gives the new value, and editing again with the
// same value changes nothing.

#include <cstddef>
#include <cstdint>

#include "common/json.hpp"
#include "fuzz/check.hpp"
#include "pkg/bootstrap/config_password.hpp"

namespace json = zelkctl::json;

namespace {

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = json::detail::utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = zelkctl::fuzz::asText(data, size);
  std::string_view path = zelkctl::bootstrap::kConfigPasswordPath;
  std::string_view value = "secret";
  if (const auto first = input.find('\0'); first != std::string_view::npos) {
    const auto second = input.find('\0', first + 1);
    if (second != std::string_view::npos) {
      path = input.substr(0, first);
      value = input.substr(first + 1, second - first - 1);
      input.remove_prefix(second + 1);
    }
  }

  (void)json::getPath(input, path);
  const auto updated = json::setPathString(input, path, value);
  if (!updated) {
    FUZZ_CHECK(!updated.error().text().empty(), "an empty error text");
    return 0;
  }
  const std::string context = std::string(path) + " := " + std::string(value) + "\n" + *updated;
  // Keys and values outside valid UTF-8 are written with U+FFFD in their place, so only valid ones
  // read back as given.
  const auto read = json::getPath(*updated, path);
  if (validUtf8(path)) FUZZ_CHECK(read.has_value(), context);
  if (read && validUtf8(path) && validUtf8(value)) FUZZ_CHECK(*read == value, context);
  if (validUtf8(path)) {
    const auto again = json::setPathString(*updated, path, value);
    FUZZ_CHECK(again.has_value() && *again == *updated, context);
  }
  return 0;
}
