#pragma once

// The platform's release catalogue: which agent versions, device platforms and network configurers
// exist. Every failure reads as an empty list; a catalogue that cannot be reached also gets a one-line
// warning on standard error.

#include <iostream>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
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

// The release service under the platform URL of the environment it was made for.
class PlatformReleaseCatalogue final : public ReleaseCatalogue {
 public:
  // `warnings` receives "warning: release catalogue '<url>' could not be read: <cause>" for each request
  // that got no complete answer.
  explicit PlatformReleaseCatalogue(ZelkEnv env, std::ostream& warnings = std::cerr)
      : env_(std::move(env)), warnings_(warnings) {}
  std::vector<std::string> getZelkVersions() override;
  std::vector<std::string> getZelkPlatforms() override;
  std::vector<std::string> getZelkNetworkConfigurers() override;

 private:
  std::vector<std::string> fetch(const char* format, CatalogueDecoding decoding);
  ZelkEnv env_;
  std::ostream& warnings_;
};

}  // namespace zelkctl
