// zelkctl_probe: runs one library operation from the command line, so the end-to-end tests and the
// benchmarks can drive it as root inside their sandbox.
//
//   zelkctl_probe download [--stall SECONDS] [--retries N] [--pause MS] [--stats] URL PATH MODE_OCTAL
//
// Calls httphelper::DownloadFile and prints "response: <code> <status>" (or "response: none"), then
// "error: <text>" (or "ok"); with --stats first a line "transfers: <n> received: <bytes>". The options set the
// stall window, the number of retries and the first pause between transfers. Exits 1 when the download
// failed, 2 on a usage error, else 0.

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "pkg/httphelper/httphelper.hpp"

namespace {

constexpr const char* kUsage =
    "usage: zelkctl_probe download [--stall SECONDS] [--retries N] [--pause MS] [--stats] URL PATH MODE_OCTAL\n";

// Parses all of `text` as an unsigned number in `base`; false when it is not one.
bool parseNumber(const std::string& text, int base, unsigned long& value) {
  if (text.empty() || text.front() == '-' || text.front() == '+') return false;
  char* end = nullptr;
  value = std::strtoul(text.c_str(), &end, base);
  return end != nullptr && *end == '\0';
}

int usage(const std::string& problem) {
  std::cerr << problem << "\n" << kUsage;
  return 2;
}

int download(const std::vector<std::string>& args) {
  zelkctl::httphelper::DownloadOptions options;
  bool stats = false;
  std::vector<std::string> positional;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--stats") {
      stats = true;
      continue;
    }
    if (arg != "--stall" && arg != "--retries" && arg != "--pause") {
      positional.push_back(arg);
      continue;
    }
    unsigned long value = 0;
    if (i + 1 == args.size() || !parseNumber(args[i + 1], 10, value)) return usage("invalid " + arg);
    ++i;
    if (arg == "--stall") {
      if (value == 0) return usage("invalid --stall");
      options.stallWindow = std::chrono::seconds(value);
    } else if (arg == "--retries") {
      options.retries = static_cast<int>(value);
    } else {
      options.firstPause = std::chrono::milliseconds(value);
    }
  }
  unsigned long mode = 0;
  if (positional.size() != 3) return usage("URL, PATH and MODE_OCTAL expected");
  if (!parseNumber(positional[2], 8, mode) || mode > 07777) return usage("invalid mode " + positional[2]);

  zelkctl::httphelper::DownloadStats counted;
  const zelkctl::httphelper::DownloadResult result = zelkctl::httphelper::DownloadFile(
      positional[0], positional[1], static_cast<mode_t>(mode), std::cout, options, &counted);
  if (stats) std::cout << "transfers: " << counted.transfers << " received: " << counted.bytesReceived << "\n";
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
  if (!args.empty() && args[0] == "download") {
    status = download(args);
  } else {
    std::cerr << kUsage;
  }
  std::cout.flush();
  return status;
}
