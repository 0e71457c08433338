/*
 * Works on paths purely as text. clean splits a path at its slashes and keeps a stack of elements,
 * join glues its inputs and hands the result to clean, and isWithin and dir rely on paths that are
 * already clean.
 */
#include "common/path.hpp"

#include <vector>

namespace zelkctl::path {

std::string clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= p.size()) {
    const auto slash = p.find('/', start);
    const std::string_view part =
        p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // One past the end stops the loop; start equal to the size still yields a last, empty part.
    start = slash == std::string_view::npos ? p.size() + 1 : slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." must not be cancelled by the next one: "../../a" keeps both, while "a/../../b"
      // drops "a" and keeps one.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string join(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (const std::string_view element : elements) {
    if (element.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += element;
  }
  return joined.empty() ? "" : clean(joined);
}

bool isWithin(std::string_view dir, std::string_view target) {
  if (dir == target) return true;
  // The general test below would look for a second slash after "/", so the root needs its own
  // case.
  if (dir == "/") return target.starts_with('/');
  if (dir == ".") return !target.starts_with('/') && target != ".." && !target.starts_with("../");
  return target.size() > dir.size() && target.starts_with(dir) && target[dir.size()] == '/';
}

std::string dir(std::string_view p) {
  const std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(p.substr(0, slash));
}

}  // namespace zelkctl::path
