#include "common/error.hpp"

#include <cctype>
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

}  // namespace

Error Error::fromErrno(int errnum) {
  return Error(systemText(errnum), errnum == ENOENT ? Kind::not_found : Kind::other);
}

Error Error::fromErrno(const std::string& operation, const std::string& path, int errnum) {
  return Error(operation + " " + path + ": " + systemText(errnum), errnum == ENOENT ? Kind::not_found : Kind::other);
}

}  // namespace zelkctl
