/*
 * Drives the identifier search with scripted command answers, a sleeper that records waits and a
 * hand-made interface list, so the order of sources can be checked without the real hardware.
 * Answers are keyed by the full command text, and a command without one fails, which pushes the
 * search on to the next source. The log is captured as text and compared whole, so an extra line
 * also fails a test. Only the last test asks the real system for its interfaces.
 */
#include "pkg/bootstrap/identifier.hpp"

#include <gtest/gtest.h>

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "pkg/log/log.hpp"
#include "tests/support/fake_command_runner.hpp"
#include "tests/support/test_context.hpp"

namespace zelkctl::bootstrap {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeCommandRunner;
using testsupport::RecordingSleeper;

// These must equal the command built in getIfconfigMacAddr character for character, or the
// scripted answer is not found.
const std::string kIfconfigEth0 = "ifconfig eth0 | grep -o -E '([[:xdigit:]]{1,2}:){5}[[:xdigit:]]{1,2}'";
const std::string kIfconfigWlan0 = "ifconfig wlan0 | grep -o -E '([[:xdigit:]]{1,2}:){5}[[:xdigit:]]{1,2}'";
const std::string kIfconfigWwan0 = "ifconfig wwan0 | grep -o -E '([[:xdigit:]]{1,2}:){5}[[:xdigit:]]{1,2}'";

// Captures what the search reports through the logging facade.
class IdentifierSearch : public testing::Test {
 protected:
  void SetUp() override {
    auto logger = std::make_shared<spdlog::logger>("test", std::make_shared<spdlog::sinks::ostream_sink_mt>(logged_));
    // Level and message only; a time stamp would make the text impossible to compare.
    logger->set_pattern("%l %v");
    previous_ = log::setLogger(logger);
    // Every probe fails unless a test says otherwise.
    runner_.setDefaultAnswer({"", Error("exit status 1")});
  }
  // The logger is process-wide and writes into logged_, which ends with the fixture, so the
  // previous one has to be put back.
  void TearDown() override { log::setLogger(previous_); }

  std::string search() {
    // The lambda reads interfaces_ when it is called, so a test can fill the list at any point
    // before search().
    IdentitySources sources{runner_, sleeper_, [this] { return Result<std::vector<NetInterface>>(interfaces_); }};
    return GetOSUniqueID(sources);
  }

  FakeCommandRunner runner_;
  RecordingSleeper sleeper_;
  std::vector<NetInterface> interfaces_;
  std::ostringstream logged_;
  std::shared_ptr<spdlog::logger> previous_;
};

TEST_F(IdentifierSearch, ifconfig_mac_address_comes_first_without_waiting) {
  runner_.succeed("sh -c " + kIfconfigEth0, "AA:BB:CC:DD:EE:FF\n");
  EXPECT_EQ(search(), "aa:bb:cc:dd:ee:ff");
  // The uname probe fails by default, so the device does not count as a router and the IMEI waits
  // are skipped.
  EXPECT_TRUE(sleeper_.slept.empty());
  EXPECT_EQ(runner_.calls().at(0).text, "run: sh -c uname -a | grep ntc");
  EXPECT_EQ(runner_.calls().at(0).timeout, 3s);
  EXPECT_EQ(runner_.calls().at(1).timeout, 10s);
  EXPECT_EQ(runner_.calls().at(1).capture, shell::Capture::stdoutOnly);
}

TEST_F(IdentifierSearch, a_router_without_imei_waits_five_times_then_uses_the_interface_list) {
  runner_.succeed("sh -c uname -a | grep ntc", "Linux ntc-6200 4.4\n");
  // eth0 is down and listed after lo, yet it is chosen by name. Its bytes 0 and 0x0b check that
  // each byte is padded to two digits.
  interfaces_ = {{"lo", true, true, {0, 0, 0, 0, 0, 0}}, {"eth0", false, false, {0x02, 0x42, 0xac, 0x11, 0, 0x0b}}};
  EXPECT_EQ(search(), "02:42:ac:11:00:0b");
  EXPECT_EQ(sleeper_.slept, std::vector<std::chrono::milliseconds>(5, 3s));
  std::string expected;
  // Each of the five attempts logs its own failure; the failed ifconfig probes that follow add
  // nothing.
  for (int i = 0; i < 5; ++i) expected += "info Could not execute 'rdb' command: rdb get wwan.0.imei\n";
  EXPECT_EQ(logged_.str(), expected);
}

TEST_F(IdentifierSearch, an_imei_is_returned_unformatted_and_not_found_is_not_an_imei) {
  runner_.succeed("sh -c uname -a | grep ntc", "ntc");
  // Two answers for one command are used up in order: the first attempt sees "not found", the
  // second gets the number, which makes two waits.
  runner_.succeed("rdb get wwan.0.imei", "rdb: command not found\n");
  runner_.succeed("rdb get wwan.0.imei", "35 1234 5678\n");
  EXPECT_EQ(search(), "35 1234 5678");
  EXPECT_EQ(sleeper_.slept.size(), 2u);
  // The double line break at the end is the one in the untrimmed output plus the one the logger
  // adds.
  EXPECT_EQ(logged_.str(), "info Command 'rdb' not found\ninfo IMEI found via RDB: 35 1234 5678\n\n");
}

TEST_F(IdentifierSearch, interface_list_order_is_eth0_eth1_wlan0_then_first_up_non_loopback) {
  using List = std::vector<NetInterface>;
  const struct {
    List list;
    const char* expected;
  } cases[] = {
      {{{"wlan0", true, false, {1, 1, 1, 1, 1, 1}}, {"eth1", true, false, {2, 2, 2, 2, 2, 2}}}, "02:02:02:02:02:02"},
      {{{"lo", true, true, {}},
        {"enp1s0", false, false, {3, 3, 3, 3, 3, 3}},
        {"enp2s0", true, false, {4, 4, 4, 4, 4, 4}}},
       "04:04:04:04:04:04"},
      {{{"lo", true, true, {}}}, ""},
  };
  for (const auto& c : cases) {
    const auto mac = getActiveMacAddr([&] { return Result<List>(c.list); });
    ASSERT_TRUE(mac);
    EXPECT_EQ(*mac, c.expected);
  }
  // An eth0 without a hardware address decides: the search moves on to the serial number.
  interfaces_ = {{"eth0", true, false, {}}, {"eth1", true, false, {5, 5, 5, 5, 5, 5}}};
  runner_.succeed("sh -c dmidecode -s system-serial-number", " ABC 123\n");
  // The leading space of the serial number becomes an underscore, as formatId replaces before it
  // trims.
  EXPECT_EQ(search(), "_ABC_123");
  EXPECT_EQ(getActiveMacAddr([] { return Result<List>(fail("netlink down")); }).error().text(),
            "error retrieving network interfaces: netlink down");
}

TEST_F(IdentifierSearch, serial_number_and_host_id_have_their_own_rules) {
  // Both answers are queued for the same command, one on each side of the limit: 3 and 4
  // characters with the line break.
  runner_.succeed("sh -c dmidecode -s system-serial-number", "ab\n");
  runner_.succeed("sh -c dmidecode -s system-serial-number", "abc\n");
  EXPECT_EQ(getDmidecodeSerialNumber(runner_).error().text(), "dmidecode value too short: 3");
  EXPECT_EQ(*getDmidecodeSerialNumber(runner_), "abc\n");

  const struct {
    const char* output;
    const char* error;
  } hostids[] = {
      {"007f0101\n", nullptr},
      {"00000000\n", "Busybox hostid returned 0"},
      {"xyz\n", "Error parsing hostid output: strconv.ParseUint: parsing \"xyz\": invalid syntax"},
  };
  // All answers are queued before the first call, so the second loop must walk the cases in the
  // same order.
  for (const auto& c : hostids) runner_.succeed("sh -c hostid", c.output);
  for (const auto& c : hostids) {
    const auto id = getBusyboxHostid(runner_);
    if (c.error == nullptr) {
      // The id comes back as printed, with leading zeros and line break.
      EXPECT_EQ(*id, c.output);
    } else {
      EXPECT_EQ(id.error().text(), c.error);
    }
  }
  EXPECT_EQ(logged_.str(), "info Busybox hostid returned 0\n");
}

// A host id of zero counts as no answer, so even the last source fails here. The interface list is
// empty as well, which yields empty text and logs nothing.
TEST_F(IdentifierSearch, nothing_found_gives_empty_text_and_one_error_line) {
  runner_.succeed("sh -c hostid", "00000000\n");
  EXPECT_EQ(search(), "");
  EXPECT_EQ(logged_.str(), "info Busybox hostid returned 0\nerror Error: Unable to read linux unique identifier\n");
}

TEST_F(IdentifierSearch, an_ifconfig_probe_that_hangs_is_killed_and_logged) {
  runner_.timeOut("sh -c " + kIfconfigEth0);
  runner_.succeed("sh -c " + kIfconfigWlan0, "00:11:22:33:44:55");
  // The hang on eth0 costs one log line and the search goes on to wlan0.
  EXPECT_EQ(search(), "00:11:22:33:44:55");
  EXPECT_EQ(logged_.str(), "error Timeout executing command: " + kIfconfigEth0 + "\n");
  // A successful run with no output has its own error, unlike a failed one.
  runner_.succeed("sh -c " + kIfconfigWwan0, "");
  EXPECT_EQ(getIfconfigMacAddr(runner_, "wwan0").error().text(), "interface does not exist");
}

// In the second case the outer white space holds no space character, so nothing turns into an
// underscore.
TEST(FormatId, blanks_become_underscores_before_white_space_is_trimmed) {
  EXPECT_EQ(formatId(" ABC 123\n"), "_ABC_123");
  EXPECT_EQ(formatId("\tAA:BB\r\n"), "AA:BB");
  EXPECT_EQ(formatId(""), "");
}

// Runs against the machine's own interfaces and needs a loopback named "lo".
TEST(SystemInterfaces, lists_the_loopback_interface) {
  const auto list = systemInterfaces();
  ASSERT_TRUE(list) << list.error().text();
  const auto lo = std::find_if(list->begin(), list->end(), [](const NetInterface& i) { return i.Name == "lo"; });
  ASSERT_NE(lo, list->end());
  EXPECT_TRUE(lo->Loopback);
}

}  // namespace
}  // namespace zelkctl::bootstrap
