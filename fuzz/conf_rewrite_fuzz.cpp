// The JSON decoder and encoders of the conf.json rewrite done by the installer. Whatever the text, the
// decoder ends with a value or an error; a decoded value written indented decodes to the same value;
// the sorted form is stable (encoding what it decodes to gives the same bytes); and the rewrite of a
// rewritten configuration changes nothing.

#include <cstddef>
#include <cstdint>

#include "common/json.hpp"
#include "fuzz/check.hpp"
#include "zelkctl/environments.hpp"
#include "zelkctl/installer.hpp"

namespace json = zelkctl::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zelkctl::fuzz::asText(data, size);

  if (const auto value = json::decode(text)) {
    const std::string indented = json::encodeIndented(*value);
    const auto reread = json::decode(indented);
    FUZZ_CHECK(reread.has_value(), indented);
    FUZZ_CHECK(*reread == *value, indented);

    const std::string sorted = json::encodeSorted(*value);
    const auto sortedValue = json::decode(sorted);
    FUZZ_CHECK(sortedValue.has_value(), sorted);
    FUZZ_CHECK(json::encodeSorted(*sortedValue) == sorted, sorted);
  } else {
    FUZZ_CHECK(!value.error().text().empty(), "an empty error text");
  }

  const zelkctl::ZelkEnv env{"prod", "ssl", "mqtt.example-platform.test", 8883, "https://api.example-platform.test"};
  if (const auto rewritten = zelkctl::rewriteConf(text, env)) {
    const auto again = zelkctl::rewriteConf(*rewritten, env);
    FUZZ_CHECK(again.has_value(), *rewritten);
    FUZZ_CHECK(*again == *rewritten, *rewritten);
  }
  return 0;
}
