#include "pkg/httphelper/httphelper.hpp"

#include "pkg/filesystemhelper/filesystemhelper.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/cancellation.hpp"
#include "common/fd.hpp"
#include "common/guarded.hpp"
#include "common/text.hpp"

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

// What the requests of one run share: open connections, TLS sessions and resolved names. The catalogue, the
// bundle and the agent program come from the same host, and every new TLS connection costs round trips
// that a cellular link feels. Never destroyed, like the requests' other settings.
class SharedState {
 public:
  SharedState() : handle_(curl_share_init()) {
    if (handle_ == nullptr) return;
    curl_share_setopt(handle_, CURLSHOPT_LOCKFUNC, &SharedState::lock);
    curl_share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, &SharedState::unlock);
    curl_share_setopt(handle_, CURLSHOPT_USERDATA, this);
    for (const curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS}) {
      curl_share_setopt(handle_, CURLSHOPT_SHARE, data);
    }
  }

  // Null when libcurl could not make one: each request then has its own.
  CURLSH* handle() const { return handle_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<SharedState*>(user)->mutexes_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<SharedState*>(user)->mutexes_[index(data)].unlock();
  }
  static std::size_t index(curl_lock_data data) {
    return static_cast<std::size_t>(data) < CURL_LOCK_DATA_LAST ? static_cast<std::size_t>(data) : 0;
  }

  CURLSH* handle_;
  std::mutex mutexes_[CURL_LOCK_DATA_LAST];
};

CURLSH* sharedState() {
  static auto* const instance = new SharedState;
  return instance->handle();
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

bool isSuccess(long code) { return code >= 200 && code <= 399; }

// The status line and header state of the exchange, kept by the header callback. Every status line (a
// redirect, an interim 1xx answer, the final answer) starts over, so after the transfer it holds the last one.
struct Exchange {
  long code = 0;
  std::string reason;
  bool headersDone = false;   // the header block of an answer (not a 1xx) was completely received
  bool refuseErrors = false;  // stop after the headers of an answer outside 200..399
  bool refused = false;       // ... which happened
  // Header fields of the answer, for a transfer that may be resumed.
  bool location = false;
  std::string etag;
  std::string lastModified;
  std::string contentRange;
  curl_off_t contentLength = -1;
  // Called once the headers of the final answer in 200..399 are complete (not those of a redirect that will
  // be followed); false ends the transfer.
  std::function<bool()> accept;

  std::string statusText() const {
    const std::string_view phrase = reason.empty() ? standardReason(code) : std::string_view(reason);
    return phrase.empty() ? std::to_string(code) : fmt::format("{} {}", code, phrase);
  }
};

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Notes the header fields a resumed transfer needs.
void noteField(Exchange& exchange, std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = line.substr(0, colon);
  // HTTP's optional white space around the value: spaces and tabs.
  const std::string_view value = text::trim(line.substr(colon + 1), " \t");
  if (equalsIgnoringCase(name, "ETag")) {
    exchange.etag = std::string(value);
  } else if (equalsIgnoringCase(name, "Last-Modified")) {
    exchange.lastModified = std::string(value);
  } else if (equalsIgnoringCase(name, "Content-Range")) {
    exchange.contentRange = std::string(value);
  } else if (equalsIgnoringCase(name, "Location")) {
    exchange.location = !value.empty();
  } else if (equalsIgnoringCase(name, "Content-Length")) {
    curl_off_t length = -1;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    exchange.contentLength = ec == std::errc() && end == value.data() + value.size() ? length : -1;
  }
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    auto accept = std::move(exchange.accept);
    const bool refuseErrors = exchange.refuseErrors;
    exchange = Exchange{};
    exchange.accept = std::move(accept);
    exchange.refuseErrors = refuseErrors;
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return length;
    std::string_view rest = text::trimStart(line.substr(blank + 1), " ");
    long code = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
    if (ec != std::errc()) return length;
    exchange.code = code;
    exchange.reason = std::string(text::trimStart(rest.substr(static_cast<std::size_t>(end - rest.data())), " "));
  } else if (line.empty() && exchange.code >= 200) {
    exchange.headersDone = true;
    if (exchange.refuseErrors && !isSuccess(exchange.code)) {
      exchange.refused = true;
      return 0;  // ends the transfer: the body of an error answer is not wanted
    }
    const bool followed = exchange.code >= 300 && exchange.code <= 399 && exchange.location;
    if (!followed && exchange.accept && !exchange.accept()) return 0;
  } else if (!line.empty()) {
    noteField(exchange, line);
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
      curl_easy_setopt(curl, CURLOPT_SHARE, sharedState()),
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
// line break. Drawn only when standard error is a terminal and the download has a name to show. A resumed
// transfer goes on where the line was.
class ProgressLine {
 public:
  explicit ProgressLine(std::string name)
      : enabled_(!name.empty() && ::isatty(STDERR_FILENO) == 1), name_(std::move(name)) {}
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
      startBytes_ = received;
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
    if (seconds > 0 && received_ >= startBytes_) {
      line += fmt::format("  {}/s",
                          byteSize(static_cast<curl_off_t>(static_cast<double>(received_ - startBytes_) / seconds)));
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
  curl_off_t startBytes_ = 0;
  curl_off_t received_ = 0;
  curl_off_t total_ = 0;
  std::size_t width_ = 0;
};

// Failures that another attempt may not meet: the connection could not be made or ended early, or the
// transfer stalled.
bool worthAnotherAttempt(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

// The first position of a "bytes FIRST-LAST/LENGTH" range and its length (-1 when unknown); nothing when the
// text is not such a range.
struct ContentRange {
  curl_off_t first = 0;
  curl_off_t length = -1;
};
std::optional<ContentRange> parseContentRange(std::string_view text) {
  if (!text.starts_with("bytes ")) return std::nullopt;
  text.remove_prefix(6);
  text = zelkctl::text::trimStart(text, " ");
  ContentRange range;
  const auto [dash, ec] = std::from_chars(text.data(), text.data() + text.size(), range.first);
  if (ec != std::errc() || dash == text.data() + text.size() || *dash != '-') return std::nullopt;
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view length = text.substr(slash + 1);
  curl_off_t value = -1;
  const auto [end, lengthEc] = std::from_chars(length.data(), length.data() + length.size(), value);
  if (lengthEc == std::errc() && end == length.data() + length.size()) range.length = value;
  return range;
}

using MultiHandle = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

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

// ----- BodyStream -----

class BodyStream::Impl {
 public:
  Impl(std::string url, DownloadOptions options)
      : url_(std::move(url)), options_(std::move(options)), progress_(options_.progressName) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() { endTransfer(); }

  Result<BodyChunk> next() {
    if (failure_) return fail(*failure_);
    handed_.clear();
    while (pending_.empty()) {
      if (complete_) {
        progress_.finish();
        return BodyChunk{{}, std::exchange(restarted_, false)};
      }
      const Status driven = easy_ ? drive() : startTransfer();
      if (!driven) return fail(finish(driven.error()));
    }
    std::swap(handed_, pending_);
    return BodyChunk{handed_, std::exchange(restarted_, false)};
  }

  std::optional<Response> response;
  std::uint64_t received = 0;
  int transfers = 0;

 private:
  // One sample of the current transfer's body bytes, for the stall rule.
  struct Sample {
    Clock::time_point at;
    std::uint64_t bytes;
  };

  Error finish(const Error& error) {
    endTransfer();
    progress_.finish();
    failure_ = error;
    return error;
  }

  // Starts the next transfer, after the pause that follows a failed one; fails when no attempt is left.
  Status startTransfer() {
    if (transfers > 0) {
      if (transfers > options_.retries) return fail(*lastFailure_);
      const auto pause = options_.firstPause * (1LL << std::min(transfers - 1, 20));
      if (!cancellation::sleepFor(std::chrono::duration_cast<std::chrono::milliseconds>(pause))) {
        return fail(Error::wrap(fmt::format("Get \"{}\"", url_), cancellation::cancelledError()));
      }
    }
    if (cancellation::requested()) {
      return fail(Error::wrap(fmt::format("Get \"{}\"", url_), cancellation::cancelledError()));
    }
    ++transfers;
    exchange_ = Exchange{};
    exchange_.refuseErrors = true;
    exchange_.accept = [this] { return acceptAnswer(); };
    rangeRefused_ = false;
    ZELK_TRY_ASSIGN(EasyHandle easy, newRequest(url_, exchange_, errorBuffer_));
    CURL* curl = easy.get();
    // A resumed transfer asks only for what is missing, and only if the resource is still the one whose
    // beginning arrived; without a validator the whole body is asked for again.
    const std::string validator = !strongEtag_.empty() ? strongEtag_ : lastModified_;
    resuming_ = offset_ > 0 && !validator.empty();
    headers_.reset();
    std::string range;
    if (resuming_) {
      range = fmt::format("{}-", offset_);
      headers_.reset(curl_slist_append(nullptr, fmt::format("If-Range: {}", validator).c_str()));
      if (!headers_) return fail(fmt::format("Get \"{}\": out of memory", url_));
    }
    const long connectSeconds = static_cast<long>(options_.stallWindow.count());
    const CURLcode codes[] = {
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onBody),
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this),
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, connectSeconds),
        curl_easy_setopt(curl, CURLOPT_RANGE, resuming_ ? range.c_str() : nullptr),
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers_.get()),
    };
    for (const CURLcode code : codes) {
      if (code != CURLE_OK) return fail(transferFailure(url_, code, errorBuffer_));
    }
    if (!multi_) {
      multi_.reset(curl_multi_init());
      if (!multi_) return fail(fmt::format("Get \"{}\": cannot start an HTTP client", url_));
    }
    if (curl_multi_add_handle(multi_.get(), curl) != CURLM_OK) {
      return fail(fmt::format("Get \"{}\": cannot start an HTTP client", url_));
    }
    easy_ = std::move(easy);
    transferBytes_ = 0;
    transferStart_ = Clock::now();
    samples_.assign(1, Sample{transferStart_, 0});
    return {};
  }

  void endTransfer() {
    if (!easy_) return;
    if (multi_) curl_multi_remove_handle(multi_.get(), easy_.get());
    easy_.reset();
  }

  // Lets the current transfer run until body bytes are pending, it ended, or a second has passed.
  Status drive() {
    curl_waitfd wake{};
    wake.fd = cancellation::wakeDescriptor();
    wake.events = CURL_WAIT_POLLIN;
    int ready = 0;
    if (curl_multi_poll(multi_.get(), wake.fd >= 0 ? &wake : nullptr, wake.fd >= 0 ? 1 : 0, 1000, &ready) != CURLM_OK) {
      return fail(fmt::format("Get \"{}\": waiting for the connection failed", url_));
    }
    if (cancellation::requested()) {
      return fail(Error::wrap(fmt::format("Get \"{}\"", url_), cancellation::cancelledError()));
    }
    int running = 0;
    if (curl_multi_perform(multi_.get(), &running) != CURLM_OK) {
      return fail(fmt::format("Get \"{}\": the transfer failed", url_));
    }
    progress_.update(static_cast<curl_off_t>(offset_), total_);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy_.get()) return ended(message->data.result);
    }
    const auto now = Clock::now();
    sample(now);
    if (stalled(now)) {
      const std::uint64_t inWindow = transferBytes_ - samples_.front().bytes;
      const long seconds = static_cast<long>(options_.stallWindow.count());
      lastFailure_ =
          Error(inWindow == 0 ? fmt::format("Get \"{}\": download stalled: nothing received for {}s", url_, seconds)
                              : fmt::format("Get \"{}\": download stalled: less than {} bytes received "
                                            "in {}s",
                                            url_, options_.stallBytes, seconds),
                Error::Kind::timeout);
      endTransfer();
    }
    return {};
  }

  // The current transfer ended with `code`.
  Status ended(CURLcode code) {
    if (exchange_.refused && exchange_.code == 416 && resuming_ &&
        ((total_ > 0 && offset_ == static_cast<std::uint64_t>(total_)) ||
         exchange_.contentRange == fmt::format("bytes */{}", offset_))) {
      // Every byte had arrived before the connection went: there is nothing left to ask for.
      complete_ = true;
      endTransfer();
      return {};
    }
    if (exchange_.refused) {
      response = Response{exchange_.code, exchange_.statusText()};
      return fail(fmt::format("download error (http response): {}: {}", exchange_.code, exchange_.statusText()));
    }
    if (!response && exchange_.headersDone) response = Response{exchange_.code, exchange_.statusText()};
    if (code == CURLE_OK) {
      if (!isSuccess(exchange_.code)) {
        return fail(fmt::format("download error (http response): {}: {}", exchange_.code, exchange_.statusText()));
      }
      complete_ = true;
      endTransfer();
      return {};
    }
    if (rangeRefused_) {
      // The server answered a different range than asked for: ask for the whole body next time.
      strongEtag_.clear();
      lastModified_.clear();
      lastFailure_ = Error(fmt::format("Get \"{}\": the server resumed at the wrong place", url_));
      endTransfer();
      return {};
    }
    if (code == CURLE_UNSUPPORTED_PROTOCOL && isHttpsUrl(url_)) return fail(refusedRedirect(url_));
    Error failure(transferFailure(url_, code, errorBuffer_),
                  code == CURLE_OPERATION_TIMEDOUT ? Error::Kind::timeout : Error::Kind::other);
    if (!worthAnotherAttempt(code)) return fail(failure);
    lastFailure_ = std::move(failure);
    endTransfer();
    return {};
  }

  // The headers of the final answer of a transfer are in: whether its body is wanted.
  bool acceptAnswer() {
    if (resuming_ && exchange_.code == 206) {
      const auto range = parseContentRange(exchange_.contentRange);
      if (!range || range->first != static_cast<curl_off_t>(offset_)) {
        rangeRefused_ = true;
        return false;
      }
      if (range->length >= 0) total_ = range->length;
      return true;
    }
    if (offset_ > 0) {
      // The server sends the whole body again (it ignores ranges, or the resource changed): it starts over.
      offset_ = 0;
      restarted_ = true;
    }
    response = Response{exchange_.code, exchange_.statusText()};
    strongEtag_ = exchange_.etag.starts_with("W/") ? std::string() : exchange_.etag;
    lastModified_ = exchange_.lastModified;
    total_ = exchange_.contentLength >= 0 ? exchange_.contentLength : 0;
    return true;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& self = *static_cast<Impl*>(user);
    const std::size_t length = size * count;
    self.pending_.append(data, length);
    self.offset_ += length;
    self.transferBytes_ += length;
    self.received += length;
    return length;
  }

  void sample(Clock::time_point now) {
    if (now - samples_.back().at >= std::chrono::milliseconds(250)) samples_.push_back(Sample{now, transferBytes_});
    // The oldest sample kept is the last one at least a window old: the bytes since it are those of the window.
    while (samples_.size() >= 2 && samples_[1].at <= now - options_.stallWindow) samples_.pop_front();
  }

  bool stalled(Clock::time_point now) const {
    if (now - transferStart_ < options_.stallWindow) return false;
    return transferBytes_ - samples_.front().bytes < options_.stallBytes;
  }

  std::string url_;
  DownloadOptions options_;
  ProgressLine progress_;
  MultiHandle multi_{nullptr, &curl_multi_cleanup};
  EasyHandle easy_{nullptr, &curl_easy_cleanup};
  HeaderList headers_{nullptr, &curl_slist_free_all};
  Exchange exchange_;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
  std::string pending_;       // received, not yet handed out
  std::string handed_;        // handed out by the last call
  std::uint64_t offset_ = 0;  // bytes of the body received so far
  curl_off_t total_ = 0;      // the body's length when known, else 0
  bool resuming_ = false;     // the current transfer asked for the rest from offset_
  bool rangeRefused_ = false;
  bool restarted_ = false;  // the body started over; told with the next bytes handed out
  bool complete_ = false;
  std::string strongEtag_;
  std::string lastModified_;
  std::uint64_t transferBytes_ = 0;
  Clock::time_point transferStart_;
  std::deque<Sample> samples_;
  std::optional<Error> lastFailure_;
  std::optional<Error> failure_;
};

BodyStream::BodyStream(std::string url, DownloadOptions options)
    : impl_(std::make_unique<Impl>(std::move(url), std::move(options))) {}
BodyStream::~BodyStream() = default;
Result<BodyChunk> BodyStream::next() { return impl_->next(); }
const std::optional<Response>& BodyStream::response() const { return impl_->response; }
std::uint64_t BodyStream::bytesReceived() const { return impl_->received; }
int BodyStream::transfers() const { return impl_->transfers; }

DownloadResult DownloadFile(const std::string& url, const std::string& path, mode_t mode, std::ostream& out) {
  return DownloadFile(url, path, mode, out, DownloadOptions{});
}

DownloadResult DownloadFile(const std::string& url, const std::string& path, mode_t mode, std::ostream& out,
                            const DownloadOptions& options, DownloadStats* stats) {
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

  DownloadOptions settings = options;
  if (settings.progressName.empty()) settings.progressName = path.substr(path.rfind('/') + 1);
  BodyStream body(url, std::move(settings));
  const auto count = [&] {
    if (stats != nullptr) *stats = DownloadStats{body.transfers(), body.bytesReceived()};
  };
  for (;;) {
    auto chunk = body.next();
    count();
    if (!chunk) return DownloadResult{body.response(), chunk.error()};
    if (chunk->restarted && (::ftruncate(file.get(), 0) != 0 || ::lseek(file.get(), 0, SEEK_SET) != 0)) {
      return DownloadResult{body.response(), Error::fromErrno("write", path, errno)};
    }
    if (chunk->bytes.empty()) break;
    if (const int errnum = writeFully(file.get(), chunk->bytes.data(), chunk->bytes.size()); errnum != 0) {
      return DownloadResult{body.response(), Error::fromErrno("write", path, errnum)};
    }
  }
  return DownloadResult{body.response(), std::nullopt};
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
