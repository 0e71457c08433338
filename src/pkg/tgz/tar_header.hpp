#pragma once

// Encoding of tar entry headers: a POSIX ustar header, preceded by a PAX extended header where a name,
// a link's target or a value does not fit the ustar fields. Names and targets are written exactly as
// given, so a directory's name carries no trailing "/" unless the caller put one there.

#include <cstddef>
#include <cstdint>
#include <string>

namespace zelkctl::tgz {

inline constexpr std::size_t kTarBlockSize = 512;

struct TarHeader {
  std::string name;
  char typeflag = '0';     // '0' regular file, '5' directory, '2' symbolic link
  std::string linkname;    // a symbolic link's target text
  std::uint32_t mode = 0;  // permission bits, set-id and sticky bits included
  std::uint64_t uid = 0;
  std::uint64_t gid = 0;
  std::uint64_t size = 0;  // bytes of content that follow the header
  std::int64_t mtime = 0;  // seconds since the epoch
};

// The blocks (a multiple of kTarBlockSize bytes) that introduce one entry.
std::string encodeTarHeader(const TarHeader& header);

}  // namespace zelkctl::tgz
