/*
 * Works on path text by splitting it at "/" and rebuilding it. joinPath leaves the tidying to
 * cleanPath, while isWithin and parentPath compare or cut the text as given and so need clean
 * input.
 */
#include "pkg/tgz/paths.hpp"

#include <vector>

namespace zelkctl::tgz {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elements;
  std::size_t pos = 0;
  // A trailing "/" leaves pos equal to the size, which gives one last empty element that is
  // skipped.
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(pos, end - pos);
    pos = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // A kept ".." cannot be cancelled by another: "../../a" stays whole, while "/../a" becomes
      // "/a".
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);  // a relative path may climb above its start
      }
      continue;
    }
    elements.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += '/';
    out += elements[i];
  }
  return out.empty() ? "." : out;
}

// An absolute name does not replace the base: "/opt" and "/etc" give "/opt/etc".
std::string joinPath(std::string_view base, std::string_view name) {
  if (base.empty()) return cleanPath(name);
  if (name.empty()) return cleanPath(base);
  std::string joined(base);
  joined += '/';
  joined += name;
  return cleanPath(joined);
}

bool isWithin(std::string_view dir, std::string_view target) {
  if (dir == target) return true;
  if (dir == "/") return target.starts_with('/');
  if (dir == ".") return !target.starts_with('/') && target != ".." && !target.starts_with("../");
  // The "/" check keeps "/opt/zelk2" out of "/opt/zelk".
  return target.size() > dir.size() && target.starts_with(dir) && target[dir.size()] == '/';
}

std::string parentPath(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace zelkctl::tgz
