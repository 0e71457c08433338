#pragma once

// HTTP helpers over libcurl: `BodyStream` reads a body as it arrives, resuming transfers that a flaky link
// ends early (the asset bundle, unpacked as it arrives), `DownloadFile` streams a URL into a file that way
// (the agent program), `get` makes one bounded request and returns the whole answer (release catalogue,
// monitor API).
// TLS is always verified against the system's trusted certificates; redirects are followed, but a request
// that starts as https follows only redirects to https.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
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

// How a download copes with a link that drops or trickles. A transfer that receives fewer than
// `stallBytes` of the body in any `stallWindow` counts as stalled and is abandoned, as is one that cannot
// connect within `stallWindow`. A transfer that ends early (stalled, connection closed or reset, no
// connection) is tried again up to `retries` times, after a pause that starts at `firstPause` and doubles
// each time; a later attempt resumes from the bytes already received (see BodyStream). There is no limit on
// a download as a whole: a slow link that keeps making progress is never cut.
inline constexpr std::chrono::seconds kStallWindow{60};
inline constexpr std::size_t kStallBytes = 1024;
inline constexpr int kRetries = 5;
inline constexpr std::chrono::milliseconds kFirstPause{1000};

struct DownloadOptions {
  std::chrono::seconds stallWindow = kStallWindow;
  std::size_t stallBytes = kStallBytes;
  int retries = kRetries;
  std::chrono::milliseconds firstPause = kFirstPause;
  // The name the progress line on a terminal shows; nothing is drawn when empty.
  std::string progressName{};
};

// The next bytes of a body (empty at its end). `restarted`: the server sent the body anew from its first
// byte, because it would not resume an earlier transfer where it ended; these bytes are its start again,
// and whatever was made of earlier bytes is void.
struct BodyChunk {
  std::string_view bytes;
  bool restarted = false;
};

// The body of one GET, received as the reader asks for it, through as many transfers as it takes. A transfer
// that ends early is resumed with a `Range` request from the bytes already received, guarded by `If-Range`
// with the first answer's strong `ETag` (else its `Last-Modified`), so that a resource that changed in
// between is sent whole again (a 200 answer: the body restarts); without either, the next attempt asks for
// the whole body. An answer outside 200..399 ends the body with "download error (http response): %d: %s"
// and is not tried again; neither are failures that another attempt would meet again (certificates, a
// refused redirect, a malformed URL). When every attempt failed, the last one's failure is returned.
// A cancellation request ends the body at once, also during a pause between attempts.
class BodyStream {
 public:
  BodyStream(std::string url, DownloadOptions options);
  ~BodyStream();
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;

  // The next bytes of the body; they stay valid until the next call. Once it returned a failure or the end,
  // every later call returns the same.
  Result<BodyChunk> next();
  // The status line of the answer the body came with (an error answer's, when that ended it); nothing before
  // an answer arrived.
  const std::optional<Response>& response() const;
  // Bytes of the body received over the network, counted once per transfer (for tests and benchmarks).
  std::uint64_t bytesReceived() const;
  // Transfers made so far.
  int transfers() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Fetches `url` into `path`. Creates the directory part of `path` (every missing parent) with `mode`; on
// failure writes the line "mkdir error  <failure>" to `out` (the only thing ever written there) and returns
// the failure. Then creates or truncates `path` (0666 before the umask), sets its bits to `mode` (failure
// ignored) and reads the body through a BodyStream. Status 200..399: the body is written into the file
// (from its start again when the body restarts) and the response is returned with the copy's failure, if
// any. Any other status: the response and "download error (http response): %d: %s"; the file keeps what an
// earlier transfer wrote, empty when there was none. No response: that failure, the file stays empty. On a
// terminal, progress is drawn on standard error.
DownloadResult DownloadFile(const std::string& url, const std::string& path, mode_t mode, std::ostream& out);
// What a download took: its transfers and the body bytes they received (for tests and benchmarks).
struct DownloadStats {
  int transfers = 0;
  std::uint64_t bytesReceived = 0;
};
DownloadResult DownloadFile(const std::string& url, const std::string& path, mode_t mode, std::ostream& out,
                            const DownloadOptions& options, DownloadStats* stats = nullptr);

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
