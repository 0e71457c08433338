#include "pkg/httphelper/httphelper.hpp"

#include "pkg/filesystemhelper/filesystemhelper.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/cancellation.hpp"
#include "common/fd.hpp"
#include "common/guarded.hpp"

namespace zelkctl::httphelper {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kMaxRedirects = 10;
// Progress on a terminal is redrawn at most this often.
constexpr auto kProgressInterval = std::chrono::milliseconds(250);

// The User-Agent header, as the program handed it over. Never destroyed, like the requests' other settings.
Guarded<std::string>& userAgent() {
  static auto* const instance = new Guarded<std::string>;
  return *instance;
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Reason {
  long code;
  std::string_view phrase;
};

constexpr Reason kStandardReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// The standard reason phrase of `code`, or "" for a code without one.
std::string_view standardReason(long code) {
  for (const Reason& reason : kStandardReasons) {
    if (reason.code == code) return reason.phrase;
  }
  return "";
}

std::string_view trimLeft(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return text;
}

bool isSuccess(long code) { return code >= 200 && code <= 399; }

// The status line and header state of the exchange, kept by the header callback. Every status line (a
// redirect, an interim 1xx answer, the final answer) starts over, so after the transfer it holds the last one.
struct Exchange {
  long code = 0;
  std::string reason;
  bool headersDone = false;   // the header block of an answer (not a 1xx) was completely received
  bool refuseErrors = false;  // stop after the headers of an answer outside 200..399
  bool refused = false;       // ... which happened

  std::string statusText() const {
    const std::string_view phrase = reason.empty() ? standardReason(code) : std::string_view(reason);
    return phrase.empty() ? std::to_string(code) : fmt::format("{} {}", code, phrase);
  }
};

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    exchange.headersDone = false;
    exchange.code = 0;
    exchange.reason.clear();
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return length;
    std::string_view rest = trimLeft(line.substr(blank + 1));
    long code = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
    if (ec != std::errc()) return length;
    exchange.code = code;
    exchange.reason = std::string(trimLeft(rest.substr(static_cast<std::size_t>(end - rest.data()))));
  } else if (line.empty() && exchange.code >= 200) {
    exchange.headersDone = true;
    if (exchange.refuseErrors && !isSuccess(exchange.code)) {
      exchange.refused = true;
      return 0;  // ends the transfer: the body of an error answer is not wanted
    }
  }
  return length;
}

// Whether `url` names this host (localhost or a loopback address), which is never reached through a proxy.
bool isLoopbackUrl(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return false;
  bool loopback = false;
  char* host = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    const std::string_view name(host);
    loopback = name == "localhost" || name.starts_with("127.") || name == "[::1]";
  }
  curl_free(host);
  curl_url_cleanup(parsed);
  return loopback;
}

using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// The text of a failed transfer, as "Get "<url>": <curl's text>: <detail>".
std::string transferFailure(const std::string& url, CURLcode code, const char* detail) {
  std::string text = fmt::format("Get \"{}\": {}", url, curl_easy_strerror(code));
  std::string_view extra(detail);
  while (!extra.empty() && (extra.back() == '\n' || extra.back() == ' ')) extra.remove_suffix(1);
  if (!extra.empty()) text += fmt::format(": {}", extra);
  return text;
}

// Whether `url` is fetched over TLS; such a request never follows a redirect to another scheme, so what it
// fetches cannot arrive over an unauthenticated connection.
bool isHttpsUrl(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  }
  return true;
}

// The text of a transfer that ended on a redirect to a scheme it may not follow.
std::string refusedRedirect(const std::string& url) {
  return fmt::format("Get \"{}\": refused a redirect from https to another scheme", url);
}

// A handle for one GET of `url` with the settings every request shares: http and https only, redirects
// followed (from https only to https), certificates and host names verified against the system's trusted
// certificates, no signals.
Result<EasyHandle> newRequest(const std::string& url, Exchange& exchange, char* errorBuffer) {
  initCurlOnce();
  EasyHandle handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) return fail(fmt::format("Get \"{}\": cannot start an HTTP client", url));
  CURL* curl = handle.get();
  errorBuffer[0] = '\0';
  const std::string agent = userAgent().get();
  const CURLcode codes[] = {
      curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer),
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str()),
      curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https"),
      curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, isHttpsUrl(url) ? "https" : "http,https"),
      curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L),
      curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects),
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L),
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L),
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L),
      curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.empty() ? nullptr : agent.c_str()),
      curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &onHeader),
      curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange),
      curl_easy_setopt(curl, CURLOPT_NOPROXY, isLoopbackUrl(url) ? "*" : nullptr),
  };
  for (const CURLcode code : codes) {
    if (code != CURLE_OK) return fail(transferFailure(url, code, errorBuffer));
  }
  return handle;
}

// "1.5 MiB", "512 B".
std::string byteSize(curl_off_t bytes) {
  constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, units[unit]);
}

// The download's progress on standard error, drawn on one line that is redrawn with "\r" and finished with a
// line break. Drawn only when standard error is a terminal.
class ProgressLine {
 public:
  explicit ProgressLine(const std::string& path)
      : enabled_(::isatty(STDERR_FILENO) == 1), name_(path.substr(path.rfind('/') + 1)) {}
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  ~ProgressLine() { finish(); }

  void update(curl_off_t received, curl_off_t total) {
    if (!enabled_) return;
    const auto now = Clock::now();
    if (!started_) {
      started_ = true;
      start_ = now;
      lastDraw_ = now;
    }
    received_ = received;
    total_ = total;
    if (now - lastDraw_ >= kProgressInterval) {
      lastDraw_ = now;
      draw();
    }
  }

  // Draws the final state and ends the line; nothing when no body was received.
  void finish() {
    if (!enabled_ || !started_) return;
    draw();
    std::fputc('\n', stderr);
    std::fflush(stderr);
    started_ = false;
  }

 private:
  void draw() {
    std::string line = fmt::format("{}  {}", name_, byteSize(received_));
    if (total_ > 0) {
      line += fmt::format(" / {}  {}%", byteSize(total_), received_ * 100 / total_);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    if (seconds > 0) {
      line += fmt::format("  {}/s", byteSize(static_cast<curl_off_t>(static_cast<double>(received_) / seconds)));
    }
    const std::size_t width = line.size();
    if (width < width_) line.append(width_ - width, ' ');  // wipe what a longer previous line left
    width_ = width;
    std::fputc('\r', stderr);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }

  bool enabled_;
  std::string name_;
  bool started_ = false;
  Clock::time_point start_;
  Clock::time_point lastDraw_;
  curl_off_t received_ = 0;
  curl_off_t total_ = 0;
  std::size_t width_ = 0;
};

// Where a download's body goes: straight to the file, and its progress to the terminal.
struct FileSink {
  int fd = -1;
  int writeErrno = 0;
  const Exchange* exchange = nullptr;
  ProgressLine* progress = nullptr;
};

std::size_t onFileBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<FileSink*>(user);
  const std::size_t length = size * count;
  if (const int errnum = writeFully(sink.fd, data, length); errnum != 0) {
    sink.writeErrno = errnum;
    return 0;
  }
  return length;
}

int onFileProgress(void* user, curl_off_t downloadTotal, curl_off_t downloadNow, curl_off_t, curl_off_t) {
  auto& sink = *static_cast<FileSink*>(user);
  if (cancellation::requested()) return 1;  // ends the transfer: the run is being stopped
  if (sink.exchange->headersDone && sink.exchange->code >= 200 && sink.exchange->code <= 299) {
    sink.progress->update(downloadNow, downloadTotal);
  }
  return 0;
}

// Where the answer of `get` goes: into memory, up to kMaxAnswerBytes.
struct StringSink {
  std::string body;
  bool tooLarge = false;
};

std::size_t onStringBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<StringSink*>(user);
  const std::size_t length = size * count;
  if (length > kMaxAnswerBytes - sink.body.size()) {
    sink.tooLarge = true;
    return 0;  // ends the transfer
  }
  sink.body.append(data, length);
  return length;
}

}  // namespace

void setUserAgent(std::string text) { userAgent().set(std::move(text)); }

DownloadResult DownloadFile(const std::string& url, const std::string& path, mode_t mode, std::ostream& out) {
  return DownloadFile(url, path, mode, out, DownloadOptions{});
}

DownloadResult DownloadFile(const std::string& url, const std::string& path, mode_t mode, std::ostream& out,
                            const DownloadOptions& options) {
  if (const std::size_t slash = path.rfind('/'); slash != std::string::npos) {
    if (Status made = filesystemhelper::mkdirAll(path.substr(0, slash + 1), mode); !made) {
      out << "mkdir error "
          << " " << made.error().text() << "\n";
      return DownloadResult{std::nullopt, made.error()};
    }
  }
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.get() < 0) return DownloadResult{std::nullopt, Error::fromErrno("open", path, errno)};
  (void)::fchmod(file.get(), mode);  // the file stays usable with the bits it was created with

  Exchange exchange;
  exchange.refuseErrors = true;
  char errorBuffer[CURL_ERROR_SIZE];
  auto request = newRequest(url, exchange, errorBuffer);
  if (!request) return DownloadResult{std::nullopt, request.error()};
  CURL* curl = request->get();

  ProgressLine progress(path);
  FileSink sink{file.get(), 0, &exchange, &progress};
  const long stallSeconds = static_cast<long>(options.stallTimeout.count());
  const CURLcode codes[] = {
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onFileBody),
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink),
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &onFileProgress),
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &sink),
      curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L),
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L),
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stallSeconds),
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, stallSeconds),
  };
  for (const CURLcode code : codes) {
    if (code != CURLE_OK) return DownloadResult{std::nullopt, Error(transferFailure(url, code, errorBuffer))};
  }

  const CURLcode code = curl_easy_perform(curl);
  progress.finish();

  DownloadResult result;
  if (exchange.headersDone) result.response = Response{exchange.code, exchange.statusText()};
  if (exchange.refused || (code == CURLE_OK && !isSuccess(exchange.code))) {
    result.error = Error(fmt::format("download error (http response): {}: {}", exchange.code, exchange.statusText()));
  } else if (code == CURLE_WRITE_ERROR && sink.writeErrno != 0) {
    result.error = Error::fromErrno("write", path, sink.writeErrno);
  } else if (code == CURLE_OPERATION_TIMEDOUT && std::string_view(errorBuffer).starts_with("Operation too slow")) {
    result.error = Error(fmt::format("Get \"{}\": download stalled: nothing received for {}s", url, stallSeconds),
                         Error::Kind::timeout);
  } else if (code == CURLE_UNSUPPORTED_PROTOCOL && isHttpsUrl(url)) {
    result.error = Error(refusedRedirect(url));
  } else if (code == CURLE_ABORTED_BY_CALLBACK) {
    result.error = Error::wrap(fmt::format("Get \"{}\"", url), cancellation::cancelledError());
  } else if (code != CURLE_OK) {
    result.error = Error(transferFailure(url, code, errorBuffer),
                         code == CURLE_OPERATION_TIMEDOUT ? Error::Kind::timeout : Error::Kind::other);
  }
  return result;
}

Result<GetResponse> get(const std::string& url, const std::vector<std::string>& headers,
                        std::chrono::milliseconds timeout) {
  Exchange exchange;
  char errorBuffer[CURL_ERROR_SIZE];
  ZELK_TRY_ASSIGN(EasyHandle request, newRequest(url, exchange, errorBuffer));
  CURL* curl = request.get();

  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(nullptr, &curl_slist_free_all);
  for (const std::string& header : headers) {
    curl_slist* appended = curl_slist_append(headerList.get(), header.c_str());
    if (appended == nullptr) return fail(fmt::format("Get \"{}\": out of memory", url));
    if (!headerList) headerList.reset(appended);
  }
  StringSink sink;
  const CURLcode codes[] = {
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList.get()),
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onStringBody),
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink),
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())),
  };
  for (const CURLcode code : codes) {
    if (code != CURLE_OK) return fail(transferFailure(url, code, errorBuffer));
  }

  if (const CURLcode code = curl_easy_perform(curl); code != CURLE_OK) {
    if (sink.tooLarge) {
      return fail(fmt::format("Get \"{}\": answer larger than {} bytes", url, kMaxAnswerBytes));
    }
    if (code == CURLE_UNSUPPORTED_PROTOCOL && isHttpsUrl(url)) return fail(refusedRedirect(url));
    return fail(Error(transferFailure(url, code, errorBuffer),
                      code == CURLE_OPERATION_TIMEDOUT ? Error::Kind::timeout : Error::Kind::other));
  }
  if (exchange.code == 0) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &exchange.code);
  return GetResponse{exchange.code, exchange.statusText(), std::move(sink.body)};
}

}  // namespace zelkctl::httphelper
