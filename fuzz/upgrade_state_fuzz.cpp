// The state file an install or upgrade keeps in the temporary directory while it changes the device, as a
// power cut, a full disk or an older version of the tool may leave it. Whatever the text, it is a run's
// record or none; a record names an absolute directory and a process, and reads back the same when
// written again.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.hpp"
#include "zelkctl/upgrade_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto record = zelkctl::decodeUpgradeRecord(std::string(zelkctl::fuzz::asText(data, size)));
  if (!record) return 0;
  FUZZ_CHECK(record->installDir.starts_with('/') && record->pid >= 0, record->installDir);
  const std::string written = zelkctl::encodeUpgradeRecord(*record);
  FUZZ_CHECK(zelkctl::decodeUpgradeRecord(written) == record, written);
  return 0;
}
