#pragma once

// The files a root run keeps in a directory that other users can write to (the temporary directory): its
// lock, its progress record and its backups. Anything found at such a name is trusted only when it is a
// regular file of this user with no other name, and read without following a link.

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "common/error.hpp"

namespace zelkctl {

// `TMPDIR`, or "/tmp" when it is unset or empty; looked up on every use.
std::string tempDir();

// A regular file owned by the effective user, with one link: nobody else made it or can reach it under
// another name.
bool isOwnFile(const struct stat& st);

// Fails ("open <path>: not a regular file of this user") unless `path` itself, not followed, is an own file.
Status checkOwnFile(const std::string& path);

// The content of the own file at `path`, opened without following a link and read up to `limit` bytes.
// Fails with kind `not_found` when nothing is there, and otherwise when the file cannot be read, is not an
// own file, or is larger than `limit`.
Result<std::string> readOwnFile(const std::string& path, std::size_t limit);

}  // namespace zelkctl
