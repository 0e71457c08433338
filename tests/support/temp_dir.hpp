#pragma once

// A fresh directory for one test, removed with everything in it when the test ends.

#include <string>

namespace zelkctl::testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `path()` joined with `relative`.
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

  // Writes `content` to `relative`, creating parent directories.
  void write(const std::string& relative, const std::string& content) const;
  // The content of `relative`, or "<missing>" when it cannot be read.
  std::string read(const std::string& relative) const;
  bool exists(const std::string& relative) const;

 private:
  std::string path_;
};

}  // namespace zelkctl::testsupport
