// The agent's monitor answer (/api/v1/monitor/mqttDebug) and the part of conf.json the connection check
// reads. Never a crash or an exception; errors have a text.

#include <cstddef>
#include <cstdint>

#include "fuzz/check.hpp"
#include "zelkctl/status_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zelkctl::fuzz::asText(data, size);
  if (const auto info = zelkctl::decodeMQTTDebugInfo(text); !info) {
    FUZZ_CHECK(!info.error().text().empty(), "an empty error text");
  }
  if (const auto conf = zelkctl::decodeConfFile(text); !conf) {
    FUZZ_CHECK(!conf.error().text().empty(), "an empty error text");
  }
  return 0;
}
