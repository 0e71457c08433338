#pragma once

// Lexical path helpers: paths are joined and cleaned as text, without looking at the file system.

#include <initializer_list>
#include <string>
#include <string_view>

namespace zelkctl::path {

// The shortest equivalent path: repeated "/" collapsed, "." elements removed, ".." elements removed with
// the element before them, "/.." at the root reduced to "/". An empty path becomes ".".
std::string clean(std::string_view p);

// The non-empty elements joined with "/" and cleaned: join({"/data/", "zelk", "conf"}) is "/data/zelk/conf".
std::string join(std::initializer_list<std::string_view> elements);

}  // namespace zelkctl::path
