#include "zelkctl/catalogue.hpp"

#include <nlohmann/json.hpp>

namespace zelkctl {

std::vector<std::string> decodeCatalogueList(std::string_view body, CatalogueDecoding decoding) {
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

}  // namespace zelkctl
