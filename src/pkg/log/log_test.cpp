/*
 * Checks how values are joined into a message, how records reach an installed logger, and what the
 * default logger writes to standard error. The tests that swap the process-wide logger put the
 * earlier one back, so they leave no trace for later tests.
 */
#include "pkg/log/log.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <thread>

#include <re2/re2.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

namespace zelkctl::log {
namespace {

TEST(LogMessage, blanks_go_only_between_two_adjacent_non_strings) {
  EXPECT_EQ(message(), "");
  EXPECT_EQ(message("IMEI found via RDB: ", std::string("35")), "IMEI found via RDB: 35");
  // Blanks fall between 1 and 2 and between 3 and true; "x" touches both neighbours because it is
  // a string.
  EXPECT_EQ(message(1, 2, "x", 3, true), "1 2x3 true");
  EXPECT_EQ(message("a", "b"), "ab");
  // Bytes print as numbers, so '3' becomes 51.
  EXPECT_EQ(message(std::vector<std::uint8_t>{'3', '5'}), "[51 53]");
  EXPECT_EQ(message("out: ", std::vector<std::uint8_t>{'3', '5'}, 7), "out: [51 53] 7");
}

class InstalledLogger : public testing::Test {
 protected:
  void SetUp() override {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_);
    auto logger = std::make_shared<spdlog::logger>("test", sink);
    logger->set_pattern("%l %v");
    logger->set_level(spdlog::level::err);
    // The sink writes into lines_ by reference, so TearDown must uninstall this logger before the
    // fixture's members are destroyed.
    previous_ = setLogger(logger);
  }
  void TearDown() override { setLogger(previous_); }

  std::ostringstream lines_;
  std::shared_ptr<spdlog::logger> previous_;
};

TEST_F(InstalledLogger, a_threshold_of_error_drops_info_records) {
  Info("dropped");
  Error("Error: Unable to read linux unique identifier");
  EXPECT_EQ(lines_.str(), "error Error: Unable to read linux unique identifier\n");
}

TEST_F(InstalledLogger, callers_on_several_threads_do_not_block_each_other) {
  std::thread a([] {
    for (int i = 0; i < 200; ++i) Info("info ", i);
  });
  std::thread b([] {
    for (int i = 0; i < 200; ++i) Error("error ", i);
  });
  a.join();
  b.join();
  // Read only after both joins. The first "error" is the level from the pattern, the second starts
  // the message; thread a's info records fall below the threshold.
  EXPECT_NE(lines_.str().find("error error 199\n"), std::string::npos);
}

TEST(DefaultLogger, writes_key_value_lines_on_standard_error) {
  const auto installed = setLogger(nullptr);  // the tests' own collector, if any
  testing::internal::CaptureStderr();
  Info("Busybox hostid returned 0");
  Error("plain");
  const std::string written = testing::internal::GetCapturedStderr();
  setLogger(installed);
  // The caret anchors at the start of the captured text, so the info record must come first.
  const RE2 infoLine(R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z level=info msg="Busybox hostid returned 0"\n)");
  EXPECT_TRUE(RE2::PartialMatch(written, infoLine)) << written;
  EXPECT_NE(written.find(" level=error msg=plain\n"), std::string::npos) << written;
}

}  // namespace
}  // namespace zelkctl::log
