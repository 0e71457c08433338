#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include "pkg/log/log.hpp"
#include "zelkctl/build_settings.hpp"

namespace {

// What the code under test logs is collected per test and shown only when the test fails, so a passing
// run prints nothing but the test results. Tests that look at the log install a collector of their own,
// which puts this one back when it goes.
class LogPerTest : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo&) override {
    auto logger = std::make_shared<spdlog::logger>(
        "test", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_, /*force_flush=*/true));
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e %l %v");
    zelkctl::log::setLogger(std::move(logger));
  }

  void OnTestEnd(const testing::TestInfo& test) override {
    // Once the facade has let go of the collector, no record can be on its way into it; a task of the
    // test that still runs logs to standard error from here on.
    zelkctl::log::setLogger(nullptr);
    if (test.result()->Failed() && !lines_.str().empty()) {
      std::fprintf(stderr, "--- logged by %s.%s:\n%s", test.test_suite_name(), test.name(), lines_.str().c_str());
      std::fflush(stderr);
    }
    lines_.str("");
  }

 private:
  std::ostringstream lines_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // As every run of the tool does before it requests or encrypts anything.
  zelkctl::applyBuildSettings();
  testing::UnitTest::GetInstance()->listeners().Append(new LogPerTest);
  return RUN_ALL_TESTS();
}
