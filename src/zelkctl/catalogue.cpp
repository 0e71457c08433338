#include "zelkctl/catalogue.hpp"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/httphelper/httphelper.hpp"

namespace zelkctl {

namespace {

std::vector<std::string> decodeList(std::string_view body, CatalogueDecoding decoding) {
  const auto document = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (document.is_discarded() || !document.is_array()) return {};
  std::vector<std::string> list;
  list.reserve(document.size());
  for (const auto& element : document) {
    if (element.is_string()) {
      list.push_back(element.get<std::string>());
    } else if (element.is_null() || decoding == CatalogueDecoding::partial) {
      list.emplace_back();  // null sets nothing; other types fail only the strict decoding
    } else {
      return {};
    }
  }
  return list;
}

}  // namespace

std::vector<std::string> decodeCatalogueList(std::string_view body, CatalogueDecoding decoding) {
  // The answer comes from the network: whatever nlohmann throws on it reads as no list, like any other
  // failure here.
  try {
    return decodeList(body, decoding);
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

namespace {
constexpr std::chrono::seconds kCatalogueLimit{5};
}

std::vector<std::string> PlatformReleaseCatalogue::fetch(const char* format, CatalogueDecoding decoding) {
  const auto response = httphelper::Get(fmt::format(fmt::runtime(format), env_.PlatformURL), {}, kCatalogueLimit);
  if (!response) return {};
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
