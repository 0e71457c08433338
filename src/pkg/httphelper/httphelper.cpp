#include "pkg/httphelper/httphelper.hpp"

namespace zelkctl::httphelper {

DownloadResult DownloadFile(const std::string& url, const std::string& path, mode_t mode, std::ostream& out) {
  return DownloadFile(url, path, mode, out, DownloadOptions{});
}

DownloadResult DownloadFile(const std::string& url, const std::string&, mode_t, std::ostream&, const DownloadOptions&) {
  return DownloadResult{std::nullopt, Error("Get \"" + url + "\": not implemented yet")};
}

Result<GetResponse> Get(const std::string& url, const std::vector<std::string>&, std::chrono::milliseconds) {
  return fail("Get \"" + url + "\": not implemented yet");
}

}  // namespace zelkctl::httphelper
