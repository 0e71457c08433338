#pragma once

// Small file operations shared by the installer, the init-system integration and the backups.

#include <sys/types.h>

#include <optional>
#include <string>

#include "common/error.hpp"

namespace zelkctl::filesystemhelper {

// The answer of `Exists`. A failure other than "not there" answers yes together with the failure, so callers
// that look only at `exists` treat such a path as present; callers that need certainty require no error.
struct ExistsResult {
  bool exists = false;
  std::optional<Error> error;
};

// Whether `path` exists, following symbolic links.
ExistsResult Exists(const std::string& path);

// Copies the bytes of `src` into `dst`, streaming. `dst` is created with `mode` when missing, or truncated when
// present (keeping its own bits). A missing or unreadable `src` leaves `dst` untouched; a failure after `dst`
// was opened leaves it truncated or partly written.
Status CopyFile(const std::string& src, const std::string& dst, mode_t mode);

// Creates the directory `path` and every missing parent with `mode` (before the file-creation mask);
// directories that exist are left as they are. Fails when a component exists and is not a directory.
Status MkdirAll(const std::string& path, mode_t mode);

}  // namespace zelkctl::filesystemhelper
