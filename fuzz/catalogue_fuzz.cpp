// The release catalogue's answers: a JSON array of strings, decoded strictly (versions) or leniently
// (platforms, network configurers). Never a crash or an exception; a strict list is the lenient one.

#include <cstddef>
#include <cstdint>

#include "fuzz/check.hpp"
#include "zelkctl/catalogue.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = zelkctl::fuzz::asText(data, size);
  const auto strict = zelkctl::decodeCatalogueList(body, zelkctl::CatalogueDecoding::allOrNothing);
  const auto lenient = zelkctl::decodeCatalogueList(body, zelkctl::CatalogueDecoding::partial);
  if (!strict.empty()) FUZZ_CHECK(strict == lenient, std::string(body));
  FUZZ_CHECK(strict.empty() || strict.size() == lenient.size(), std::string(body));
  return 0;
}
