#include "common/error.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace zelkctl {

namespace {

// The system's text for `errnum` with a lower-case first letter, as failures are worded elsewhere:
// "no such file or directory".
std::string systemText(int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) != 0 &&
      (text.size() < 2 || std::islower(static_cast<unsigned char>(text[1])) != 0)) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error::Kind kindOf(int errnum) {
  switch (errnum) {
    case ENOENT:
      return Error::Kind::not_found;
    case ENOSPC:
    case EDQUOT:
      return Error::Kind::no_space;
    default:
      return Error::Kind::other;
  }
}

}  // namespace

Error Error::fromErrno(int errnum) { return Error(systemText(errnum), kindOf(errnum)); }

Error Error::fromErrno(const std::string& operation, const std::string& path, int errnum) {
  return Error(operation + " " + path + ": " + systemText(errnum), kindOf(errnum));
}

}  // namespace zelkctl
