#pragma once

// Archive operations of the tool: unpacking the asset bundle as it is downloaded (`UnpackTarGz`), unpacking a
// tar archive into a directory (`UntarFile`, which puts a backup back) and archiving an installed agent tree
// (`TarFile`); and inflating a gzip file (`GunzipFile`), which the tool itself no longer calls: it runs the
// gzip reader that `UnpackTarGz` shares from a file, for the archive benchmark and fuzz target. Content is
// streamed through fixed buffers; memory does not grow with the size of a file or of a tree.

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zelkctl::tgz {

// What becomes of the source file once it has been unpacked or inflated completely.
enum class Source { keep, remove };

// What UntarFile does with symbolic-link entries: release bundles never carry one, so they are refused;
// the tool's own backups keep the links of the tree they were taken from, and are unpacked with `restore`.
enum class Links { refuse, restore };

// Unpacks the tar archive `src` into the directory `dst`. Each entry lands at `dst` joined with the
// entry's name, cleaned, so absolute names unpacked into "/" return to where they were archived from.
// Directories are created with any missing parents and the entry's permission bits (existing ones are
// left alone); regular files are created with the entry's permission bits or truncated (keeping their
// own bits), and their parent directory has to exist already. Owners and times are not applied.
// Refused with an error that names the entry: a name that lands outside `dst`, hard links, devices and
// named pipes, sparse files (whose holes would unpack as zeros far beyond the archive's size), symbolic
// links unless `links` is `Links::restore`, and any symbolic link or non-regular file met on disk below
// the unpacked tree's root. That root is `dst` itself (which may be a link), except when unpacking into "/"
// an archive whose first entry is a directory (a backup of /opt/zelk): then it is that directory's
// parent, so the links of the system's own layout (/opt to /data/opt) are followed. With
// `Links::restore`, a symbolic-link entry is created in its parent directory (which has to exist, as for
// a file) with the archived target text as it stands; whatever is already at its name is replaced
// without being followed, except a directory that is not empty, which is refused. Nothing is ever
// written through a link. The first failure ends the operation; entries unpacked before it stay on disk.
// With `Source::remove`, `src` is deleted after a complete unpack only.
Status UntarFile(const std::string& src, const std::string& dst, Source source, Links links = Links::refuse);

// Bytes that arrive over time, such as the body of a download.
struct StreamChunk {
  std::string_view bytes;  // empty at the end of the stream
  bool restarted = false;  // the stream begins again from its first byte, with these bytes
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // The next bytes, valid until the next call.
  virtual Result<StreamChunk> next() = 0;
};

// Inflates the gzip stream `source` and unpacks the tar archive it holds into `dst` as the bytes arrive:
// neither the compressed nor the inflated archive is written anywhere, so `dst` needs room for the unpacked
// tree only. Entries are placed, and refused, as by UntarFile (every `Source::remove` aside), and an entry may
// not unpack to more bytes than have been inflated so far. The gzip members are read to their end and
// checked even after the archive's end. When the stream starts over, everything this call unpacked so far is
// removed again (files it created, directories it made) and unpacking begins anew. Failures: those of
// `source`, unchanged; "error creating gzip reader: ..." when the stream is not gzip; "error decompressing
// file: ..." for damaged gzip data; the tar reader's as "read tar archive <archive>: ...", where <archive> is
// `dst` joined with the name the inflated archive would have (see GunzipFile, with `gzipName` as the gzip
// file's name); and those of placing an entry. What was unpacked before a failure stays on disk.
Status UnpackTarGz(ByteStream& source, const std::string& dst, const std::string& gzipName);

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

// The files of a tree that only mean something to the processes using them, which TarFile leaves out.
enum class Transient { socket, namedPipe };
// Told the path and the kind of each file TarFile leaves out.
using LeftOutReport = std::function<void(const std::string& path, Transient kind)>;

// Writes an uncompressed tar archive of the tree rooted at `srcDir` to `dst`. Entries are named by their
// full path (the cleaned `srcDir` joined with the path below it, no trailing "/" on directories), in
// depth-first order with the names of each directory in byte order and a directory before its content.
// Headers carry the kind, permission bits, size, modification time and owner and group ids; PAX records
// are added where a value does not fit the ustar header. A symbolic link below the root is archived as a
// link entry holding its target text as it stands, never followed (a link to a directory is not descended
// into). Sockets and named pipes are left out and told to `leftOut` (when set); devices are refused, and
// so is a root that is not a directory or a regular file. Hard links are archived as separate files. The
// archive is streamed to a new temporary file beside `dst` (created exclusively, so a link there is never
// followed) that replaces the name `dst` (with permission bits `mode`) only when complete; on any failure
// the temporary file is removed and `dst` is left as it was. The name `dst` may lie in a directory that
// others can write to: a link, a FIFO or a file of another user there is replaced, never followed or opened,
// and a directory there removed (see replaceFile).
Status TarFile(const std::string& srcDir, const std::string& dst, mode_t mode = 0644,
               const LeftOutReport& leftOut = {});

}  // namespace zelkctl::tgz
