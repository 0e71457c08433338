/*
 * Repeats write(2) until the whole buffer is out; writeAll turns the errno value of a failure into
 * an Error naming the path.
 */
#include "common/fd.hpp"

#include <cerrno>

namespace zelkctl {

int writeFully(int fd, const void* data, std::size_t size) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, next, size);
    if (written < 0) {
      // A signal arrived before any byte was written, so the same range is tried again.
      if (errno == EINTR) continue;
      return errno;
    }
    next += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  if (const int errnum = writeFully(fd, data.data(), data.size()); errnum != 0) {
    return fail(Error::fromErrno("write", path, errnum));
  }
  return {};
}

}  // namespace zelkctl
