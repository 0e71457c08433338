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

namespace zelkctl {

// The release service under the environment's platform URL. `env` is read at each call, so the lists come
// from whichever environment is selected at that moment.
class PlatformReleaseCatalogue final : public ReleaseCatalogue {
 public:
  explicit PlatformReleaseCatalogue(const ZelkEnv& env) : env_(env) {}
  std::vector<std::string> getZelkVersions() override;
  std::vector<std::string> getZelkPlatforms() override;
  std::vector<std::string> getZelkNetworkConfigurers() override;

 private:
  std::vector<std::string> fetch(const char* format, CatalogueDecoding decoding);
  const ZelkEnv& env_;
};

}  // namespace zelkctl
