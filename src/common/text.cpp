#include "common/text.hpp"

#include <algorithm>
#include <cctype>

namespace zelkctl::text {

std::string formatList(const std::vector<std::string>& items) { return "[" + join(items, " ") + "]"; }

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

std::string trimNewlines(std::string_view s) {
  const auto first = s.find_first_not_of('\n');
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of('\n');
  return std::string(s.substr(first, last - first + 1));
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::string toUpper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace zelkctl::text
