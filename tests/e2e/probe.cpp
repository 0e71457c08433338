// zelkctl_probe: runs one library operation from the command line, so the end-to-end tests can drive it as
// root inside their sandbox.
//
//   zelkctl_probe download URL PATH MODE_OCTAL [STALL_SECONDS]
//
// Calls httphelper::DownloadFile and prints "response: <code> <status>" (or "response: none"), then
// "error: <text>" (or "ok"). Exits 1 when the download failed, 2 on a usage error, else 0.

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "pkg/httphelper/httphelper.hpp"

namespace {

constexpr const char* kUsage = "usage: zelkctl_probe download URL PATH MODE_OCTAL [STALL_SECONDS]\n";

// Parses all of `text` as an unsigned number in `base`; false when it is not one.
bool parseNumber(const std::string& text, int base, unsigned long& value) {
  if (text.empty() || text.front() == '-' || text.front() == '+') return false;
  char* end = nullptr;
  value = std::strtoul(text.c_str(), &end, base);
  return end != nullptr && *end == '\0';
}

int download(const std::vector<std::string>& args) {
  unsigned long mode = 0;
  unsigned long stall = 0;
  if (!parseNumber(args[3], 8, mode) || mode > 07777) {
    std::cerr << "invalid mode " << args[3] << "\n" << kUsage;
    return 2;
  }
  zelkctl::httphelper::DownloadOptions options;
  if (args.size() == 5) {
    if (!parseNumber(args[4], 10, stall) || stall == 0) {
      std::cerr << "invalid stall seconds " << args[4] << "\n" << kUsage;
      return 2;
    }
    options.stallTimeout = std::chrono::seconds(stall);
  }
  const zelkctl::httphelper::DownloadResult result =
      zelkctl::httphelper::DownloadFile(args[1], args[2], static_cast<mode_t>(mode), std::cout, options);
  if (result.response) {
    std::cout << "response: " << result.response->StatusCode << " " << result.response->Status << "\n";
  } else {
    std::cout << "response: none\n";
  }
  if (result.error) {
    std::cout << "error: " << result.error->text() << "\n";
    return 1;
  }
  std::cout << "ok\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  int status = 2;
  if (!args.empty() && args[0] == "download" && (args.size() == 4 || args.size() == 5)) {
    status = download(args);
  } else {
    std::cerr << kUsage;
  }
  std::cout.flush();
  return status;
}
