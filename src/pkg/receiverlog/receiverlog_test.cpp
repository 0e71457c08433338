/*
 * Tests the level names, the attribute filter, the registry and the logger's routing and closing.
 * A recording receiver is registered under one name for the fixture's tests; loggers create
 * instances of it, and each instance appends to one shared event list. The tests compare that list
 * as a whole, so they pin down the order of calls as well as their number.
 */
#include "pkg/receiverlog/receiverlog.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace zelkctl::receiverlog {
namespace {

// Records what the framework hands it; fails records whose text starts with "fail".
struct Recorder final : CustomReceiver {
  // Static because the logger owns the instances it makes and gives no access to them; SetUp
  // empties the list before each fixture test.
  static inline std::vector<std::string> events;

  Status AfterParse(const ReceiverInitArgs& args) override {
    std::string text = "parse";
    for (const auto& [name, value] : args.customAttributes) text += " " + name + "=" + value;
    events.push_back(text);
    if (args.customAttributes.contains("broken")) return fail("broken attribute");
    return {};
  }
  Status ReceiveMessage(const std::string& message, Level level, const LogContext&) override {
    events.push_back(std::string(levelName(level)) + " " + message);
    if (message.starts_with("fail")) return fail("cannot take " + message);
    return {};
  }
  void Flush() override { events.emplace_back("flush"); }
  Status Close() override {
    events.emplace_back("close");
    return {};
  }
};

class Framework : public ::testing::Test {
 protected:
  // Once per suite, since the registry refuses a repeated name and offers no removal; in SetUp
  // this would fail from the second test on.
  static void SetUpTestSuite() {
    ASSERT_TRUE(registerReceiver("recorder", [] { return std::make_unique<Recorder>(); }));
  }
  void SetUp() override { Recorder::events.clear(); }
};

TEST(Levels, have_their_names_from_trace_to_off) {
  const std::vector<std::string> names = {"trace", "debug", "info", "warn", "error", "critical", "off"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(levelName(static_cast<Level>(i)), names[i]);
    EXPECT_EQ(levelFromName(names[i]), static_cast<Level>(i));
  }
  // 7 is one past `off`, the first value without a name.
  EXPECT_EQ(levelName(static_cast<Level>(7)), "");
  EXPECT_EQ(levelFromName("Error"), std::nullopt);
  EXPECT_LT(Level::warn, Level::error);
}

TEST(CustomAttributes, are_the_data_attributes_with_the_prefix_removed) {
  // A bare "data-" passes the prefix test and leaves an empty name, while "Data-topic" is dropped
  // because the match is case-sensitive.
  EXPECT_EQ(
      customAttributes(
          {{"data-topic", "t"}, {"data-", "empty name"}, {"type", "x"}, {"topic", "plain"}, {"Data-topic", "case"}}),
      (std::map<std::string, std::string>{{"topic", "t"}, {"", "empty name"}}));
}

TEST_F(Framework, a_name_registers_once_and_unknown_names_are_refused) {
  const Status again = registerReceiver("recorder", [] { return std::make_unique<Recorder>(); });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "receiver \"recorder\" is already registered");
  const auto logger = Logger::create({{"nobody", {}}}, Level::info);
  ASSERT_FALSE(logger);
  EXPECT_EQ(logger.error().text(), "unknown receiver \"nobody\"");
}

TEST_F(Framework, records_at_or_above_the_minimum_level_reach_every_receiver) {
  std::ostringstream errors;
  // The second element's "id" lacks the prefix, so its receiver logs a plain "parse".
  auto logger = Logger::create({{"recorder", {{"data-topic", "a"}}}, {"recorder", {{"id", "2"}}}}, Level::warn, errors);
  ASSERT_TRUE(logger) << logger.error().text();
  for (const Level level :
       {Level::trace, Level::debug, Level::info, Level::warn, Level::error, Level::critical, Level::off}) {
    (*logger)->log(level, "m");
  }
  (*logger)->log(Level::error, "fail me");
  (*logger)->flush();
  // close flushes each receiver right before closing it, so the two events of the explicit flush
  // are followed by flush, close, flush, close.
  ASSERT_TRUE((*logger)->close());
  (*logger)->log(Level::critical, "after close");

  EXPECT_EQ(Recorder::events,
            (std::vector<std::string>{"parse topic=a", "parse", "warn m", "warn m", "error m", "error m", "critical m",
                                      "critical m", "error fail me", "error fail me", "flush", "flush", "flush",
                                      "close", "flush", "close"}));
  EXPECT_EQ(errors.str(),
            "receiverlog internal error: cannot take fail me\n"
            "receiverlog internal error: cannot take fail me\n");
}

TEST_F(Framework, a_receiver_that_rejects_its_attributes_fails_the_logger_and_closes_the_others) {
  // The first receiver is already accepted when the second rejects its attributes, so exactly one
  // "close" is expected, and no flush.
  const auto logger = Logger::create({{"recorder", {}}, {"recorder", {{"data-broken", "1"}}}}, Level::info);
  ASSERT_FALSE(logger);
  EXPECT_EQ(logger.error().text(), "receiver \"recorder\": broken attribute");
  EXPECT_EQ(Recorder::events, (std::vector<std::string>{"parse", "parse broken=1", "close"}));
}

}  // namespace
}  // namespace zelkctl::receiverlog
