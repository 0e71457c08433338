// The outcome record a run leaves for programs to read. Whatever the text, it is a record or none; a record
// reads back the same when written again.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.hpp"
#include "zelkctl/outcome_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto record = zelkctl::decodeOutcomeRecord(zelkctl::fuzz::asText(data, size));
  if (!record) return 0;
  const std::string written = zelkctl::encodeOutcomeRecord(*record);
  FUZZ_CHECK(zelkctl::decodeOutcomeRecord(written) == record, written);
  return 0;
}
