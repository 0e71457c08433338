#pragma once

// Collects what the logging facade receives while it lives, one "<level> <message>" line per record, and
// puts the logger that was installed before back when it goes.

#include <memory>
#include <sstream>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include "pkg/log/log.hpp"

namespace zelkctl::testsupport {

class LogCapture {
 public:
  LogCapture() {
    auto logger = std::make_shared<spdlog::logger>("test", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_));
    logger->set_pattern("%l %v");
    previous_ = log::setLogger(logger);
  }
  ~LogCapture() { log::setLogger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return lines_.str(); }

 private:
  std::ostringstream lines_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace zelkctl::testsupport
