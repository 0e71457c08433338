/*
 * Wraps POSIX and stream calls for fixtures, throwing std::runtime_error where a checked step
 * fails. The two scoped classes change settings of the whole process, not of one thread: the
 * constructor saves the old value and the destructor puts it back, so nested objects must end in
 * reverse order.
 */
#include "tests/support/files.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zelkctl::testsupport {

// The umask cuts the mode of a newly created file, so chmod sets the exact bits afterwards: under
// umask 077 a file asked for as 0644 would otherwise be 0600.
void writeFile(const std::string& path, const std::string& content, mode_t mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  ::chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// A dangling link counts as existing. Any lstat failure gives false, so a path below a directory
// that cannot be searched looks absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

mode_t permissionsOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
  // Drops the file type but keeps setuid, setgid and sticky: 0100644 gives 0644.
  return st.st_mode & 07777;
}

void makeDirectory(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) throw std::runtime_error("cannot make " + path);
  ::chmod(path.c_str(), mode);
}

void makeSocket(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof(address.sun_path)) throw std::runtime_error("socket path too long: " + path);
  address.sun_family = AF_UNIX;
  // copy adds no terminator; the zeroed address and the length check above leave room for one.
  path.copy(address.sun_path, sizeof(address.sun_path) - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // bind creates the entry in the file system and close does not remove it, which is what leaves a
  // stale socket behind.
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::close(fd);
  if (bound != 0) throw std::runtime_error("cannot bind " + path);
}

void makeSymlink(const std::string& target, const std::string& path) {
  if (::symlink(target.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot link " + path);
}

std::string linkTarget(const std::string& path) {
  std::array<char, 4096> buffer{};
  const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
  return n < 0 ? "<not a link>" : std::string(buffer.data(), static_cast<std::size_t>(n));
}

ScopedUmask::ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
ScopedUmask::~ScopedUmask() { ::umask(previous_); }

ScopedFileSizeLimit::ScopedFileSizeLimit(std::size_t bytes) {
  if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0) throw std::runtime_error("getrlimit failed");
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  // The signal is ignored before the limit drops, and the destructor undoes the two in the
  // opposite order, so a write over the limit never meets the default action, which ends the
  // process.
  if (::sigaction(SIGXFSZ, &ignore, &previous_) != 0) throw std::runtime_error("sigaction failed");
  struct rlimit limited = saved_;
  // Only the soft limit is lowered; with the hard one unchanged, the destructor can raise it again
  // without privileges.
  limited.rlim_cur = bytes;
  if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) throw std::runtime_error("setrlimit failed");
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
  ::setrlimit(RLIMIT_FSIZE, &saved_);
  ::sigaction(SIGXFSZ, &previous_, nullptr);
}

}  // namespace zelkctl::testsupport
