#pragma once

// HTTP helpers over libcurl: `DownloadFile` streams a URL into a file (the agent program and its asset
// bundle), `get` makes one bounded request and returns the whole answer (release catalogue, monitor API).
// TLS is always verified against the system's trusted certificates; redirects are followed, but a request
// that starts as https follows only redirects to https.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace zelkctl::httphelper {

// The status line of an answer. `Status` reads like "404 Not Found": the code, a blank and the reason
// phrase (the standard phrase for the code when the server sent none, as HTTP/2 servers do).
struct Response {
  long StatusCode = 0;
  std::string Status;
};

// What `DownloadFile` returns: the response when one arrived, and the failure when there was one.
struct DownloadResult {
  std::optional<Response> response;
  std::optional<Error> error;
};

// Sets the User-Agent header of every request from here on ("zelkctl/4.1.38"); until it is set, requests
// send none. The program sets it once as it starts, before any request.
void setUserAgent(std::string userAgent);

// A download that receives nothing for this long is abandoned.
inline constexpr std::chrono::seconds kStallTimeout{60};

// Tuning of `DownloadFile`, for tests and probes; production calls use the defaults.
struct DownloadOptions {
  std::chrono::seconds stallTimeout = kStallTimeout;
};

// Fetches `url` into `path`. Creates the directory part of `path` (every missing parent) with `mode`; on
// failure writes the line "mkdir error  <failure>" to `out` (the only thing ever written there) and returns
// the failure. Then creates or truncates `path` (0666 before the umask), sets its bits to `mode` (failure
// ignored) and sends a GET. Status 200..399: the body is streamed into the file and the response is returned
// with the copy's failure, if any. Any other status: the response and "download error (http response): %d: %s";
// the file stays empty. No response: that failure, the file stays empty. There is no overall time limit, but a
// transfer that receives nothing for `stallTimeout` is abandoned (an error of kind `timeout`). On a terminal,
// progress is drawn on standard error.
DownloadResult DownloadFile(const std::string& url, const std::string& path, mode_t mode, std::ostream& out);
DownloadResult DownloadFile(const std::string& url, const std::string& path, mode_t mode, std::ostream& out,
                            const DownloadOptions& options);

// A whole answer of `get`.
struct GetResponse {
  long StatusCode = 0;
  std::string Status;
  std::string Body;
};

// The largest answer `get` reads into memory: the catalogue's lists and the monitor's answer are a few
// hundred bytes; anything past this is refused rather than held.
inline constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;

// One GET of `url` with the given request `headers` ("Accept: application/json") and an overall time limit
// `timeout` (positive) for the whole exchange (connection, redirects, headers and body). Any status is an answer. Fails
// when no response arrives, when the body cannot be read completely within the limit (then of kind `timeout`),
// or when it is larger than kMaxAnswerBytes.
Result<GetResponse> get(const std::string& url, const std::vector<std::string>& headers,
                        std::chrono::milliseconds timeout);

}  // namespace zelkctl::httphelper
