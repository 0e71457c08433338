/*
 * Tests MQTTReceiver both by calling it directly and through a logger that makes it from a
 * configuration element. Direct tests that check its output pass a string stream; a receiver made
 * by the framework writes to standard output, so those tests capture that instead. The receiver
 * publishes on the runtime's platform connection, so a test either sets that record or relies on
 * its being empty, and TearDown clears it and the identity again.
 */
#include "pkg/mqtt/receiver.hpp"

#include <gtest/gtest.h>

#include <mqtt/async_client.h>

#include <sstream>
#include <string>

#include "pkg/mqtt/mqtt.hpp"
#include "pkg/mqtt/system_identifier.hpp"
#include "pkg/runtime/startup.hpp"
#include "tests/support/mosquitto.hpp"

namespace zelkctl::mqtt {
namespace {

using receiverlog::Level;
using namespace std::chrono_literals;

class Receiver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { runtime::startSharedRuntime(); }
  void TearDown() override {
    setSystemIdentifier({});
    setPlatformClient(nullptr);
  }
};

TEST_F(Receiver, takes_its_topic_from_the_topic_attribute_or_builds_the_logs_topic_of_this_system) {
  const struct {
    const char* name;
    // Presence decides, not content: an empty "topic" gives an empty Topic, while the unrelated
    // "other" leads to the built one.
    std::map<std::string, std::string> attributes;
    const char* topic;
  } cases[] = {
      {"topic given", {{"topic", "custom/logs"}}, "custom/logs"},
      {"empty topic given", {{"topic", ""}}, ""},
      {"no topic", {{"other", "x"}}, "u/c1/g1/logs"},
  };
  setSystemIdentifier({"c1", "g1"});
  for (const auto& c : cases) {
    MQTTReceiver receiver;
    EXPECT_TRUE(receiver.AfterParse({c.attributes}));
    EXPECT_EQ(receiver.Topic, c.topic) << c.name;
  }

  // The topic is fixed when the receiver is set up, not when it sends.
  setSystemIdentifier({});
  // Set up while the identity is empty, it keeps "u///logs" although c1 and g1 are set right
  // afterwards.
  MQTTReceiver receiver;
  EXPECT_TRUE(receiver.AfterParse({}));
  setSystemIdentifier({"c1", "g1"});
  EXPECT_EQ(receiver.Topic, "u///logs");
}

TEST_F(Receiver, records_below_error_are_not_sent_and_print_a_warning) {
  const struct {
    Level level;
    const char* printed;
  } cases[] = {
      {Level::trace, "WARN: logging via MQTT with level \"trace\" not supported\n"},
      {Level::debug, "WARN: logging via MQTT with level \"debug\" not supported\n"},
      {Level::info, "WARN: logging via MQTT with level \"info\" not supported\n"},
      {Level::warn, "WARN: logging via MQTT with level \"warn\" not supported\n"},
      {static_cast<Level>(42), "WARN: logging via MQTT with level \"\" not supported\n"},
  };
  for (const auto& c : cases) {
    // A stream per case, so each comparison sees just that level's line.
    std::ostringstream out;
    MQTTReceiver receiver(out);
    // A warning still counts as success. No platform connection is set, so an attempt to publish
    // would have returned an error here.
    EXPECT_TRUE(receiver.ReceiveMessage("low", c.level, {}));
    EXPECT_EQ(out.str(), c.printed);
  }
}

TEST_F(Receiver, a_record_that_cannot_be_sent_prints_and_returns_the_error) {
  for (const Level level : {Level::error, Level::critical}) {
    std::ostringstream out;
    MQTTReceiver receiver(out);
    // No platform record is set, so KLPublish fails before it reaches a broker, and Topic can stay
    // empty.
    const Status received = receiver.ReceiveMessage("boom", level, {});
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error().text(), "error sending log via MQTT: MQTT: No cached MQTT credentials");
    EXPECT_EQ(out.str(), "error sending log via MQTT: MQTT: No cached MQTT credentials\n");
  }
}

TEST_F(Receiver, error_and_critical_records_are_published_unchanged_with_quality_of_service_1_not_retained) {
  testsupport::MosquittoBroker broker;
  auto subscriber = std::make_shared<::mqtt::async_client>(broker.url(), "receiver-subscriber");
  subscriber->connect()->wait();
  subscriber->start_consuming();
  // Subscribed at 2 so that the quality of service seen below is the publisher's; a subscription
  // at 0 would lower it.
  subscriber->subscribe("logs/#", 2)->wait();
  auto client = std::make_shared<::mqtt::async_client>(broker.url(), "receiver-publisher");
  client->connect()->wait();
  MQTTCredentials creds;
  creds.BrokerUrl = broker.url();
  setPlatformClient(std::make_shared<MQTTClientWithCreds>(MQTTClientWithCreds{client, creds}));

  // Made by the framework from a configuration element, as the agent's configuration would.
  std::ostringstream errors;
  // The framework passes "data-topic" on as the attribute "topic", which AfterParse reads.
  // Level::trace lets the info record through to the receiver, where it must meet the warning.
  auto logger = receiverlog::Logger::create({{kReceiverName, {{"data-topic", "logs/device"}, {"type", "x"}}}},
                                            Level::trace, errors);
  ASSERT_TRUE(logger) << logger.error().text();
  ::testing::internal::CaptureStdout();
  (*logger)->log(Level::error, "error: disk full");
  (*logger)->log(Level::info, "just info");
  (*logger)->log(Level::critical, "critical: \"quoted\"\n");
  const std::string printed = ::testing::internal::GetCapturedStdout();

  // The info record alone prints a line; the two that were published print nothing.
  EXPECT_EQ(printed, "WARN: logging via MQTT with level \"info\" not supported\n");
  EXPECT_EQ(errors.str(), "");
  // Both went out on one connection, topic and quality of service, so they arrive in the order
  // logged. The final line break of the second must survive.
  for (const char* expected : {"error: disk full", "critical: \"quoted\"\n"}) {
    const ::mqtt::const_message_ptr message = subscriber->try_consume_message_for(testsupport::ChildProcess::kDeadline);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->get_topic(), "logs/device");
    EXPECT_EQ(message->to_string(), expected);
    EXPECT_EQ(message->get_qos(), 1);
  }
  EXPECT_TRUE(broker.waitForLog("Received PUBLISH from receiver-publisher (d0, q1, r0, m")) << broker.log();
  client->disconnect()->wait();
  subscriber->disconnect()->wait();
}

TEST_F(Receiver, a_broker_that_stops_answering_makes_the_record_fail_with_the_publish_timeout) {
  testsupport::MosquittoBroker broker;
  auto client = std::make_shared<::mqtt::async_client>(broker.url(), "receiver-stalled");
  client->connect()->wait();
  MQTTCredentials creds;
  creds.BrokerUrl = broker.url();
  setPlatformClient(std::make_shared<MQTTClientWithCreds>(MQTTClientWithCreds{client, creds}));
  std::ostringstream out;
  MQTTReceiver receiver(out, 300ms);  // instead of the 60 seconds the agent waits
  ASSERT_TRUE(receiver.AfterParse({{{"topic", "logs/device"}}}));

  // Paused after the connection is up, so the publish itself is accepted and just its confirmation
  // is missing.
  broker.pause();
  const Status received = receiver.ReceiveMessage("error: lost", Level::error, {});
  // Resumed before the checks, so a failed ASSERT can't leave the broker paused.
  broker.resume();

  const std::string expected =
      "error sending log via MQTT: MQTT: publish timeout on broker \"" + broker.url() + "\", topic \"logs/device\"";
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error().text(), expected);
  EXPECT_EQ(out.str(), expected + "\n");
  client->disconnect()->wait();
}

TEST_F(Receiver, the_framework_reports_a_failed_record_on_its_error_stream) {
  std::ostringstream errors;
  // The element gives no topic and no platform record is set, so the error record below can't be
  // published.
  auto logger = receiverlog::Logger::create({{kReceiverName, {}}}, Level::info, errors);
  ASSERT_TRUE(logger) << logger.error().text();
  ::testing::internal::CaptureStdout();
  (*logger)->log(Level::error, "lost");
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "error sending log via MQTT: MQTT: No cached MQTT credentials\n");
  // The failure shows twice: the receiver prints its text on standard output, and the framework
  // prints the returned error with its own prefix on the error stream.
  EXPECT_EQ(errors.str(), "receiverlog internal error: error sending log via MQTT: MQTT: No cached MQTT credentials\n");
}

}  // namespace
}  // namespace zelkctl::mqtt
