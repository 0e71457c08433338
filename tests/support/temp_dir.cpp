/*
 * Makes a uniquely named directory under $TMPDIR, or under /tmp when that is unset or empty, and
 * deletes the tree on destruction. The constructor fixes the path once; the other methods join
 * their argument to it as plain text.
 */
#include "tests/support/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace zelkctl::testsupport {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zelkctl-test-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // The real path, so that it compares equal to what a program working in it reports (pwd).
  path_ = std::filesystem::canonical(buffer.data()).string();
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have taken away the owner's rights on the directory, which would stop remove_all.
  // The error_code overloads keep the destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

void TempDir::write(const std::string& relative, const std::string& content) const {
  const std::filesystem::path target = *this / relative;
  std::filesystem::create_directories(target.parent_path());
  std::ofstream(target, std::ios::binary | std::ios::trunc) << content;
}

std::string TempDir::read(const std::string& relative) const {
  std::ifstream in(*this / relative, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool TempDir::exists(const std::string& relative) const {
  std::error_code ignored;
  // symlink_status does not follow a final link, so a dangling one counts as existing although
  // read gives "<missing>".
  return std::filesystem::exists(std::filesystem::symlink_status(*this / relative, ignored));
}

}  // namespace zelkctl::testsupport
