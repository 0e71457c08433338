// The bootstrap and identifier file decoders. Whatever the text, decoding ends with a record or an error
// (never a crash, an exception or a stack overflow), an error leaves the record as it was, and a decoded
// record written back and decoded again is the same record.

#include <cstddef>
#include <cstdint>

#include "fuzz/check.hpp"
#include "pkg/bootstrap/bootstrap.hpp"

using zelkctl::bootstrap::BootstrapFile;
using zelkctl::bootstrap::Identifier;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zelkctl::fuzz::asText(data, size);

  BootstrapFile before;
  before.InitSystem = "systemd";
  before.InstallDir = "/data";
  BootstrapFile record = before;
  if (const auto decoded = zelkctl::bootstrap::decodeBootstrapInto(record, text); decoded) {
    const std::string written = zelkctl::bootstrap::encodeBootstrap(record);
    BootstrapFile again;
    const auto reread = zelkctl::bootstrap::decodeBootstrapInto(again, written);
    FUZZ_CHECK(reread.has_value(), written);
    FUZZ_CHECK(again == record, written);
    FUZZ_CHECK(zelkctl::bootstrap::encodeBootstrap(again) == written, written);
  } else {
    FUZZ_CHECK(record == before, decoded.error().text());
    FUZZ_CHECK(!decoded.error().text().empty(), "an empty error text");
    FUZZ_CHECK(!decoded.error().text().starts_with("[json.exception"), decoded.error().text());
  }

  if (const auto identifier = zelkctl::bootstrap::decodeIdentifier(text)) {
    const std::string written = zelkctl::bootstrap::encodeIdentifier(*identifier);
    const auto reread = zelkctl::bootstrap::decodeIdentifier(written);
    FUZZ_CHECK(reread.has_value() && *reread == *identifier, written);
  }
  return 0;
}
