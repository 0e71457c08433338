#pragma once

// Fixtures for the archive tests: real tar and gzip files
// built by Debian's python3 (tarfile, zlib) so that the tests read archives written by another tool.

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/support/python.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelkctl::testsupport {

std::string randomBytes(std::size_t size);

// Runs `command` through /bin/sh and returns its exit status (-1 when it did not exit normally).
int runCommand(const std::string& command);

// One member of a tar file made by makeTar.
struct TarMember {
  TarMember(std::string name_, char type_ = '0', int mode_ = 0644, std::string content_ = {}, std::string link_ = {})
      : name(std::move(name_)), type(type_), mode(mode_), content(std::move(content_)), link(std::move(link_)) {}

  std::string name;
  char type = '0';  // tarfile's type flags: '0' file, '5' directory, '2' symbolic link, '1' hard link, '6' FIFO
  int mode = 0644;
  std::string content;
  std::string link;
};
// Writes a PAX tar file with python3's tarfile module.
void makeTar(const std::string& path, const std::vector<TarMember>& members);

// One member of a gzip file made by makeGzip. The optional header fields are written as given.
struct GzipMember {
  GzipMember(std::string data_, std::optional<std::string> name_ = std::nullopt, bool extra_ = false,
             bool comment_ = false, bool headerCrc_ = false)
      : data(std::move(data_)), name(std::move(name_)), extra(extra_), comment(comment_), headerCrc(headerCrc_) {}

  std::string data;
  std::optional<std::string> name;  // the header's name field
  bool extra = false;               // an extra field
  bool comment = false;             // a comment field
  bool headerCrc = false;           // a header CRC
};
// Writes the members one after another with python3's zlib.
void makeGzip(const std::string& path, const std::vector<GzipMember>& members);

}  // namespace zelkctl::testsupport
