#include "zelkctl/catalogue.hpp"

#include <chrono>

#include <fmt/format.h>

#include "common/json_record.hpp"
#include "pkg/httphelper/httphelper.hpp"

namespace zelkctl {

std::vector<std::string> decodeCatalogueList(std::string_view body, CatalogueDecoding decoding) {
  std::vector<std::string> list;
  const Status decoded = json::decodeTextList(body, list);
  // The strict list is all or nothing; the partial one keeps what was decoded, the way the agent's decoder
  // leaves a list it stopped on.
  if (!decoded && decoding == CatalogueDecoding::allOrNothing) return {};
  return list;
}

namespace {
constexpr std::chrono::seconds kCatalogueLimit{5};
}

std::vector<std::string> PlatformReleaseCatalogue::fetch(const char* format, CatalogueDecoding decoding) {
  const std::string url = fmt::format(fmt::runtime(format), env_.PlatformURL);
  const auto response = httphelper::get(url, {}, kCatalogueLimit);
  if (!response) {
    // The listing stays empty, as for any unusable answer; the warning tells why the list is empty.
    warnings_ << fmt::format("warning: release catalogue '{}' could not be read: {}\n", url, response.error().text())
              << std::flush;
    return {};
  }
  return decodeCatalogueList(response->Body, decoding);
}

std::vector<std::string> PlatformReleaseCatalogue::getZelkVersions() {
  return fetch("{}/zelk/releases", CatalogueDecoding::allOrNothing);
}

std::vector<std::string> PlatformReleaseCatalogue::getZelkPlatforms() {
  return fetch("{}/zelk/platforms", CatalogueDecoding::partial);
}

std::vector<std::string> PlatformReleaseCatalogue::getZelkNetworkConfigurers() {
  return fetch("{}/zelk/network_configurers", CatalogueDecoding::partial);
}

}  // namespace zelkctl
