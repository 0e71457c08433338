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

// Whether the clean path `target` is the clean directory `dir` itself or lies below it. Both are relative
// or both absolute; a relative `target` that climbs out through ".." never lies below a relative `dir`.
bool isWithin(std::string_view dir, std::string_view target);

// The directory part of the clean path `p`: "/opt/zelk" gives "/opt", "/opt" gives "/", "zelk" gives ".".
std::string dir(std::string_view p);

}  // namespace zelkctl::path
