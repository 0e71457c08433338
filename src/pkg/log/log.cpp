/*
 * Turns finished message text into records for one process-wide spdlog logger. Writing and
 * flushing hold the shared lock for the whole call and use the installed logger, or a lazily built
 * standard error logger while none is installed. Replacing the logger takes the same lock
 * exclusively, so a swap waits for calls in progress. The message text is joined before the lock
 * is taken.
 */
#include "pkg/log/log.hpp"

#include <chrono>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace zelkctl::log {

namespace {

// Values that need no quotes in a key=value line.
bool isPlain(std::string_view value) {
  // An empty message is quoted, so the line ends in msg="" and not in a bare key.
  if (value.empty()) return false;
  for (const unsigned char c : value) {
    // Bytes from 0x80 up match none of these ranges, so text with non-ASCII letters gets quoted.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+' || c == ':';
    if (!plain) return false;
  }
  return true;
}

void appendQuoted(std::string_view value, spdlog::memory_buf_t& dest) {
  dest.push_back('"');
  for (const char c : value) {
    switch (c) {
      case '"':
        dest.append(std::string_view("\\\""));
        break;
      case '\\':
        dest.append(std::string_view("\\\\"));
        break;
      case '\n':
        dest.append(std::string_view("\\n"));
        break;
      case '\r':
        dest.append(std::string_view("\\r"));
        break;
      case '\t':
        dest.append(std::string_view("\\t"));
        break;
      default:
        // Where char is signed, UTF-8 bytes are negative and would count as control characters
        // without the cast. 0x1b is written as \x1b, while 0xc3 is copied as it is.
        if (static_cast<unsigned char>(c) < 0x20) {
          fmt::format_to(std::back_inserter(dest), "\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          dest.push_back(c);
        }
    }
  }
  dest.push_back('"');
}

// time=2026-12-16T09:49:12.123Z level=info msg="IMEI found via RDB: 35"
class KeyValueFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const auto sinceEpoch = msg.time.time_since_epoch();
    const std::time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch).count();
    // Only the part below one second: 1500 ms since the epoch gives seconds 1 and millis 500.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    fmt::format_to(std::back_inserter(dest),
                   "time={:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z level={} msg=", utc.tm_year + 1900, utc.tm_mon + 1,
                   utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis, spdlog::level::to_string_view(msg.level));
    const std::string_view text(msg.payload.data(), msg.payload.size());
    if (isPlain(text)) {
      dest.append(text);
    } else {
      appendQuoted(text, dest);
    }
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<KeyValueFormatter>(); }
};

std::shared_ptr<spdlog::logger> makeDefaultLogger() {
  // The sink needs its own mutex, because the shared facade lock lets several threads log at once.
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("zelk", std::move(sink));
  logger->set_formatter(std::make_unique<KeyValueFormatter>());
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  return logger;
}

// The facade lock and the installed logger. Both exist before any code runs (constant
// initialisation) and live for the whole process.
std::shared_mutex facadeLock;
// Null means the default logger is in use. Read and replaced only under facadeLock.
std::shared_ptr<spdlog::logger> installedLogger;

// Never destroyed: tasks that outlive `main` (the cleanup registry's signal task) may still log.
spdlog::logger& defaultLogger() {
  // Callers may race here under the shared lock; a function-local static is still initialised just
  // once.
  static const auto* const logger = new std::shared_ptr<spdlog::logger>(makeDefaultLogger());
  return **logger;
}

}  // namespace

namespace detail {

std::string join(const std::vector<Piece>& pieces) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // Testing i first keeps pieces[i - 1] in range.
    if (i > 0 && !pieces[i - 1].isString && !pieces[i].isString) out += ' ';
    out += pieces[i].text;
  }
  return out;
}

void write(Level level, const std::string& message) {
  const std::shared_lock lock(facadeLock);
  spdlog::logger& logger = installedLogger ? *installedLogger : defaultLogger();
  // Passing the message as an argument keeps braces in it from being parsed as a format string.
  logger.log(level == Level::info ? spdlog::level::info : spdlog::level::err, "{}", message);
}

}  // namespace detail

void flush() {
  const std::shared_lock lock(facadeLock);
  spdlog::logger& logger = installedLogger ? *installedLogger : defaultLogger();
  logger.flush();
}

std::shared_ptr<spdlog::logger> setLogger(std::shared_ptr<spdlog::logger> logger) {
  const std::unique_lock lock(facadeLock);
  // The old logger moves to the caller, so if this was its last owner it is destroyed after the
  // lock is released.
  return std::exchange(installedLogger, std::move(logger));
}

}  // namespace zelkctl::log
