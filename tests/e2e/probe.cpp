// zelkctl_probe: runs one library operation from the command line, so the end-to-end tests and the
// benchmarks can drive it as root inside their sandbox.
//
//   zelkctl_probe download [--stall SECONDS] [--retries N] [--pause MS] [--stats] URL PATH MODE_OCTAL
//   zelkctl_probe unpack [--stall SECONDS] [--retries N] [--pause MS] [--stats] URL DIR
//
// download calls httphelper::DownloadFile and prints "response: <code> <status>" (or "response: none"), then
// "error: <text>" (or "ok"); with --stats first a line "transfers: <n> received: <bytes>". The options set the
// stall window, the number of retries and the first pause between transfers. unpack inflates and unpacks the
// gzipped tar at URL into DIR as it arrives (httphelper::BodyStream into tgz::UnpackTarGz, as the tool
// installs the asset bundle) and prints the same lines, "response" excepted. Exits 1 when the download or
// the unpacking failed, 2 on a usage error, else 0.

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "pkg/httphelper/httphelper.hpp"
#include "pkg/tgz/tgz.hpp"

namespace {

constexpr const char* kUsage =
    "usage: zelkctl_probe download [--stall SECONDS] [--retries N] [--pause MS] [--stats] URL PATH MODE_OCTAL\n"
    "       zelkctl_probe unpack [--stall SECONDS] [--retries N] [--pause MS] [--stats] URL DIR\n";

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

// The options of a command line and its other arguments.
struct Arguments {
  zelkctl::httphelper::DownloadOptions options;
  bool stats = false;
  std::vector<std::string> positional;
};

// Reads the command line `args` (the command's name first) into `parsed`: 0, or the status of a usage error.
int parseArguments(const std::vector<std::string>& args, Arguments& parsed) {
  auto& [options, stats, positional] = parsed;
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
  return 0;
}

int download(const std::vector<std::string>& args) {
  Arguments parsed;
  if (const int status = parseArguments(args, parsed); status != 0) return status;
  const auto& [options, stats, positional] = parsed;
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

// The body of a GET as the unpacking reads it.
class Body final : public zelkctl::tgz::ByteStream {
 public:
  Body(std::string url, zelkctl::httphelper::DownloadOptions options) : body(std::move(url), std::move(options)) {}

  zelkctl::Result<zelkctl::tgz::StreamChunk> next() override {
    auto chunk = body.next();
    if (!chunk) return zelkctl::fail(chunk.error());
    return zelkctl::tgz::StreamChunk{chunk->bytes, chunk->restarted};
  }

  zelkctl::httphelper::BodyStream body;
};

int unpack(const std::vector<std::string>& args) {
  Arguments parsed;
  if (const int status = parseArguments(args, parsed); status != 0) return status;
  const auto& [options, stats, positional] = parsed;
  if (positional.size() != 2) return usage("URL and DIR expected");
  Body body(positional[0], options);
  const zelkctl::Status unpacked = zelkctl::tgz::UnpackTarGz(body, positional[1], "bundle.tar.gz");
  if (stats) std::cout << "transfers: " << body.body.transfers() << " received: " << body.body.bytesReceived() << "\n";
  if (!unpacked) {
    std::cout << "error: " << unpacked.error().text() << "\n";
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
  } else if (!args.empty() && args[0] == "unpack") {
    status = unpack(args);
  } else {
    std::cerr << kUsage;
  }
  std::cout.flush();
  return status;
}
