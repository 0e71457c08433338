#pragma once

// Lexical path helpers of the archive package. They look only at the text of a path and never at the
// file system, so ".." is resolved against the preceding element even when that element is a symbolic link.

#include <string>
#include <string_view>

namespace zelkctl::tgz {

// The shortest path naming the same file as `path`, by text alone: repeated "/" collapsed, "." elements
// dropped, "x/.." pairs removed, ".." directly below the root dropped, trailing "/" removed; "" gives ".".
std::string cleanPath(std::string_view path);

// `base` and `name` joined with one "/" and cleaned; an empty `base` or `name` is skipped.
std::string joinPath(std::string_view base, std::string_view name);

// Whether the clean path `target` is the clean directory `dir` itself or lies below it. Both are relative
// or both absolute; a relative `target` that climbs out through ".." never lies below a relative `dir`.
bool isWithin(std::string_view dir, std::string_view target);

// The directory part of the clean path `path`: "/opt/zelk" gives "/opt", "/opt" gives "/", "zelk" gives ".".
std::string parentPath(std::string_view path);

}  // namespace zelkctl::tgz
