#pragma once

// The platform's release catalogue: which agent versions, device platforms and network configurers
// exist. Every failure is silent and reads as an empty list.

#include <string>
#include <string_view>
#include <vector>

#include "zelkctl/environments.hpp"

namespace zelkctl {

// How strictly an answer is decoded.
enum class CatalogueDecoding {
  allOrNothing,  // any element that is not a string empties the whole list
  partial,       // elements that are not strings become empty texts
};

// Decodes a JSON array of strings in the server's order; a text that is not a JSON array gives an empty list.
std::vector<std::string> decodeCatalogueList(std::string_view body, CatalogueDecoding decoding);

// The lists a run consults; a fake replaces it in tests.
class ReleaseCatalogue {
 public:
  virtual ~ReleaseCatalogue() = default;
  virtual std::vector<std::string> getZelkVersions() = 0;
  virtual std::vector<std::string> getZelkPlatforms() = 0;
  virtual std::vector<std::string> getZelkNetworkConfigurers() = 0;
};

}  // namespace zelkctl
