#pragma once

// Archive operations of the tool: inflating the downloaded asset bundle (`GunzipFile`), unpacking a tar
// archive into a directory (`UntarFile`) and archiving an installed agent tree (`TarFile`). Content is
// streamed through fixed buffers; memory does not grow with the size of a file or of a tree.

#include <sys/types.h>

#include <string>

#include "common/error.hpp"

namespace zelkctl::tgz {

// What becomes of the source file once it has been unpacked or inflated completely.
enum class Source { keep, remove };

// Unpacks the tar archive `src` into the directory `dst`. Each entry lands at `dst` joined with the
// entry's name, cleaned, so absolute names unpacked into "/" return to where they were archived from.
// Directories are created with any missing parents and the entry's permission bits (existing ones are
// left alone); regular files are created with the entry's permission bits or truncated (keeping their
// own bits), and their parent directory has to exist already. Owners and times are not applied.
// Refused with an error that names the entry: a name that lands outside `dst`, link entries (symbolic
// and hard), devices and named pipes, sparse files (whose holes would unpack as zeros far beyond the
// archive's size), and any symbolic link or non-regular file met on disk below the
// unpacked tree's root. That root is `dst` itself (which may be a link), except when unpacking into "/"
// an archive whose first entry is a directory (a backup of /opt/zelk): then it is that directory's
// parent, so the links of the system's own layout (/opt to /data/opt) are followed. The first failure
// ends the operation; entries unpacked before it stay on disk. With `Source::remove`, `src` is deleted
// after a complete unpack only.
Status UntarFile(const std::string& src, const std::string& dst, Source source);

// Inflates the gzip file `src` (one or more members, each checked against its CRC-32 and length) into
// `dstDir`, and returns the path written. The output's name is the last element of the name stored in
// the gzip header when that is a plain name (not empty, "." or "..", no control characters), or else the
// last element of `src` without one trailing ".gz". The content goes to a new temporary file beside the
// output (permission bits 0666 before the file-creation mask), which replaces the name only when the
// whole stream has inflated and checked out; nothing already there is opened or followed, so a symbolic
// link of that name is replaced, never written through. A directory of that name fails. Failures read
// "error opening .gz file: ...", "error creating gzip reader: ...", "error creating output file: ..."
// and "error decompressing file: ..."; after a failure no output is left behind and `src` stays.
// With `Source::remove`, `src` is deleted after a successful inflate.
Result<std::string> GunzipFile(const std::string& src, const std::string& dstDir, Source source);

// Writes an uncompressed tar archive of the tree rooted at `srcDir` to `dst`. Entries are named by their
// full path (the cleaned `srcDir` joined with the path below it, no trailing "/" on directories), in
// depth-first order with the names of each directory in byte order and a directory before its content;
// symbolic links are not followed. Headers carry the kind, permission bits, size, modification time and
// owner and group ids; PAX records are added where a value does not fit the ustar header. Symbolic links,
// devices, named pipes and sockets in the tree are refused. The archive is streamed to a new temporary file
// beside `dst` (created exclusively, so a link there is never followed) that replaces the name `dst` (with
// permission bits `mode`) only when complete; on any failure the temporary file is removed and `dst` is
// left as it was.
// The name `dst` may lie in a directory that others can write to: a link, a FIFO or a file of another user
// there is replaced, never followed or opened, and a directory there removed (see replaceFile).
Status TarFile(const std::string& srcDir, const std::string& dst, mode_t mode = 0644);

}  // namespace zelkctl::tgz
