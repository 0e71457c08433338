// The journal of a staged upgrade's switch, as a power cut or a full disk may leave it on the installation's
// file system. Whatever the text, it is a journal or none; a journal names absolute directories and reads
// back the same when written again.

#include <cstddef>
#include <cstdint>

#include "fuzz/check.hpp"
#include "zelkctl/switch_journal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto journal = zelkctl::decodeSwitchJournal(zelkctl::fuzz::asText(data, size));
  if (!journal) return 0;
  FUZZ_CHECK(journal->installDir.starts_with('/') && journal->previousDir.starts_with('/'), journal->installDir);
  const std::string written = zelkctl::encodeSwitchJournal(*journal);
  FUZZ_CHECK(zelkctl::decodeSwitchJournal(written) == journal, written);
  return 0;
}
