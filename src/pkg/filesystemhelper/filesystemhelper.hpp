#pragma once

// Small file operations shared by the installer, the init-system integration and the backups.

#include <sys/types.h>

#include <string>

#include "common/error.hpp"

namespace zelkctl::filesystemhelper {

// Whether `path` exists, following symbolic links: false only when the path is known not to be there;
// any other failure to examine it (no permission to search a parent, a parent that is not a directory)
// is an error, for each caller to weigh.
Result<bool> Exists(const std::string& path);

// Copies the bytes of `src` into `dst`, streaming. `dst` is created with `mode` when missing, or truncated when
// present (keeping its own bits). A missing or unreadable `src` leaves `dst` untouched; a failure after `dst`
// was opened leaves it truncated or partly written.
Status CopyFile(const std::string& src, const std::string& dst, mode_t mode);

// Creates the directory `path` and every missing parent with `mode` (before the file-creation mask);
// directories that exist are left as they are. Fails when a component exists and is not a directory.
Status mkdirAll(const std::string& path, mode_t mode);

}  // namespace zelkctl::filesystemhelper
