#pragma once

// The logging facade of the shared runtime: `Info` and `Error` forward one record to the process-wide
// logger. Until the agent's configuration installs a logger, records go to a default logger that
// writes one key=value line per record ("time=", "level=", "msg=") on standard error at threshold info.

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "common/error.hpp"

namespace spdlog {
class logger;
}

namespace zelkctl::log {

namespace detail {

template <class T>
inline constexpr bool isString = std::is_convertible_v<const T&, std::string_view>;

// The default textual form of one value.
inline std::string textOf(std::string_view value) { return std::string(value); }
inline std::string textOf(bool value) { return value ? "true" : "false"; }
inline std::string textOf(char value) { return fmt::format("{}", static_cast<int>(value)); }
inline std::string textOf(unsigned char value) { return fmt::format("{}", static_cast<unsigned>(value)); }
inline std::string textOf(const zelkctl::Error& error) { return error.text(); }
template <class T>
requires std::is_arithmetic_v<T> std::string textOf(T value) { return fmt::format("{}", value); }
template <class T>
std::string textOf(const std::vector<T>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ' ';
    out += textOf(values[i]);
  }
  return out + "]";
}

struct Piece {
  std::string text;
  bool isString;
};

template <class T>
Piece piece(const T& value) {
  if constexpr (isString<T>) {
    return Piece{std::string(std::string_view(value)), true};
  } else {
    return Piece{textOf(value), false};
  }
}

// Joins the pieces print-style: one blank only between two adjacent values that are not strings.
std::string join(const std::vector<Piece>& pieces);

enum class Level { info, error };
void write(Level level, const std::string& message);

}  // namespace detail

template <class... Values>
std::string message(const Values&... values) {
  return detail::join(std::vector<detail::Piece>{detail::piece(values)...});
}

template <class... Values>
void Info(const Values&... values) {
  detail::write(detail::Level::info, message(values...));
}

template <class... Values>
void Error(const Values&... values) {
  detail::write(detail::Level::error, message(values...));
}

// Writes out whatever the process-wide logger still buffers (used just before the process ends).
void flush();

// Installs the process-wide logger (the agent's logging configuration does this); null restores the
// default logger. Returns the logger installed before (null for the default one).
std::shared_ptr<spdlog::logger> setLogger(std::shared_ptr<spdlog::logger> logger);

}  // namespace zelkctl::log
