/*
 * Exercises the topic builder, publishing and the disconnects, the latter two against a real
 * mosquitto broker with real clients. The shared runtime is started once per suite, and since its
 * connection records belong to the whole process, SharedRuntime empties them after each test.
 * Publish adds a broker for each test; a test connects clients to it, places them in the platform,
 * escrow or cache records, calls the function under test and then checks the returned error, the
 * log lines, the broker's log or the quiesce times that RecordingClient noted.
 */
#include "pkg/mqtt/mqtt.hpp"

#include <gtest/gtest.h>

#include <mqtt/async_client.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/atomic_file.hpp"
#include "pkg/bootstrap/bootstrap.hpp"
#include "pkg/mqtt/system_identifier.hpp"
#include "pkg/runtime/startup.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/mosquitto.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelkctl::mqtt {
namespace {

using namespace std::chrono_literals;

// Fills the system identifier from a real identifier.json, as the agent does.
void loadIdentity(const std::string& companyID, const std::string& uniqueID) {
  // The identity goes through encodeIdentifier, a file and decodeIdentifier, so the topics are
  // tested with what a round trip through the file yields.
  testsupport::TempDir dir;
  dir.write("identifier.json", bootstrap::encodeIdentifier(bootstrap::Identifier{companyID, uniqueID}));
  const Result<bootstrap::Identifier> identifier =
      bootstrap::decodeIdentifier(readFile(dir / "identifier.json").value());
  // On failure this leaves just the helper, not the calling test, whose topic checks then fail on
  // the empty identity.
  ASSERT_TRUE(identifier) << identifier.error().text();
  setSystemIdentifier({identifier->CompanyID, identifier->UniqueID});
}

// A real client that also notes the quiesce time of every disconnect asked of it.
class RecordingClient final : public ::mqtt::async_client {
 public:
  using async_client::async_client;
  using async_client::disconnect;

  ::mqtt::token_ptr disconnect(::mqtt::disconnect_options options) override {
    {
      // The base class's disconnect(int) ends up in this overload, so the milliseconds passed by
      // mqtt::disconnect are seen here. They are noted before the base class acts, so a request on
      // an unconnected client counts as well.
      const std::lock_guard lock(mutex_);
      quiesces_.push_back(options.get_timeout());
    }
    return async_client::disconnect(std::move(options));
  }

  std::vector<std::chrono::milliseconds> quiesces() const {
    const std::lock_guard lock(mutex_);
    return quiesces_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> quiesces_;
};

std::shared_ptr<RecordingClient> connectedClient(const std::string& url, const std::string& id) {
  auto client = std::make_shared<RecordingClient>(url, id);
  // wait() throws if the connection fails, so a client that is returned did connect.
  client->connect(::mqtt::connect_options_builder().clean_session().finalize())->wait();
  return client;
}

using Quiesces = std::vector<std::chrono::milliseconds>;

// The shared runtime as the tool starts it, with its records put back to empty after each test.
class SharedRuntime : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { runtime::startSharedRuntime(); }
  void TearDown() override {
    setSystemIdentifier({});
    setPlatformClient(nullptr);
    {
      // The braces let go of the escrow lock before the cache lock is taken, so this thread
      // doesn't hold both together.
      const std::unique_lock lock(escrowLock());
      escrowClient().reset();
      escrowStop().reset();
    }
    const std::lock_guard lock(clientCacheLock());
    clientCache().clear();
  }
};

using Topics = SharedRuntime;

TEST_F(Topics, are_built_from_the_direction_the_type_and_the_identity_in_the_identifier_file) {
  loadIdentity("c1", "g1");
  EXPECT_EQ(GetSystemUniqueID(), "g1");
  const struct {
    const char* direction;
    const char* type;
    const char* uniqueID;
    const char* topic;
  } cases[] = {
      {"up", "logs", "g1", "u/c1/g1/logs"},
      {"upstream", "logs", "g1", "u/c1/g1/logs"},
      {"u", "logs", "s7", "u/c1/s7/logs"},
      {"downstream", "commands", "g1", "d/c1/g1/commands"},
      {"down", "commands", "g1", "d/c1/g1/commands"},
      {"d", "commands", "g1", "d/c1/g1/commands"},
      {"Up", "logs", "g1", "/c1/g1/"},                        // not a direction word: no letter, no type
      {"sideways", "reports", "s7", "/c1/s7/"},               // ... and so never the attached form
      {"u", "reports", "s7", "u/c1/g1/attached/s7/reports"},  // a device attached to this gateway
      {"u", "reports", "g1", "u/c1/g1/reports"},              // the gateway's own reports
      {"d", "reports", "s7", "d/c1/g1/attached/s7/reports"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mqttTopicBuilder(c.direction, c.type, c.uniqueID), c.topic) << c.direction << " " << c.type;
  }
}

TEST_F(Topics, an_empty_identity_leaves_the_places_empty) {
  EXPECT_EQ(GetSystemUniqueID(), "");
  // Empty parts keep their slashes: "u", "", "" and "logs" joined by "/" give "u///logs".
  EXPECT_EQ(mqttTopicBuilder("u", "logs", GetSystemUniqueID()), "u///logs");
  // The device s7 differs from the empty system ID, so it counts as attached.
  EXPECT_EQ(mqttTopicBuilder("u", "reports", "s7"), "u///attached/s7/reports");
}

class Publish : public SharedRuntime {
 protected:
  // Made anew for each test and destroyed after TearDown, so the records are emptied while the
  // broker still exists.
  testsupport::MosquittoBroker broker_;
};

TEST_F(Publish, without_a_platform_connection_or_broker_address_fails_before_publishing) {
  TracedStatus published = KLPublish("u/c1/g1/logs", 1, false, "x");
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().text(), "MQTT: No cached MQTT credentials");
  EXPECT_FALSE(published.error().stack.empty());  // made with the call stack

  // A connected client, but no broker address in its credentials: still nothing is sent.
  auto client = connectedClient(broker_.url(), "kl-empty-url");
  setPlatformClient(std::make_shared<MQTTClientWithCreds>(MQTTClientWithCreds{client, {}}));
  published = KLPublish("u/c1/g1/logs", 1, false, "x");
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().text(), "MQTT: No cached MQTT credentials");
  client->disconnect()->wait();
  EXPECT_EQ(broker_.log().find("Received PUBLISH"), std::string::npos);
}

TEST_F(Publish, is_confirmed_by_the_broker_with_quality_of_service_1_and_no_retained_flag) {
  auto subscriber = connectedClient(broker_.url(), "kl-subscriber");
  // Consuming starts before the subscription, so a message that arrives at once is already queued.
  subscriber->start_consuming();
  // A broker delivers at the lower of the two qualities of service. Subscribed at 2, a publish at
  // 1 arrives as min(1, 2) = 1, so the check below sees the publisher's choice.
  subscriber->subscribe("u/#", 2)->wait();
  auto client = connectedClient(broker_.url(), "kl-publisher");
  MQTTCredentials creds;
  creds.BrokerUrl = broker_.url();
  setPlatformClient(std::make_shared<MQTTClientWithCreds>(MQTTClientWithCreds{client, creds}));

  const TracedStatus published = KLPublish("u/c1/g1/logs", 1, false, "disk full");
  ASSERT_TRUE(published) << published.error().text();

  const ::mqtt::const_message_ptr message = subscriber->try_consume_message_for(testsupport::ChildProcess::kDeadline);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->get_topic(), "u/c1/g1/logs");
  EXPECT_EQ(message->to_string(), "disk full");
  EXPECT_EQ(message->get_qos(), 1);
  // Retained is checked in the broker's log (r0) because a broker clears that flag when it
  // forwards to an existing subscriber.
  EXPECT_TRUE(broker_.waitForLog("Received PUBLISH from kl-publisher (d0, q1, r0, m")) << broker_.log();
  client->disconnect()->wait();
  subscriber->disconnect()->wait();
}

TEST_F(Publish, errors_name_the_broker_and_topic_in_quotes) {
  // The broker address of the credentials only names the broker in messages.
  MQTTCredentials creds;
  creds.BrokerUrl = "tcp://broker \"primary\"\t:1883";
  // A raw string, so the backslashes are part of the expected text: the quotes and the tab in the
  // names come out escaped.
  const std::string where = R"(on broker "tcp://broker \"primary\"\t:1883", topic "u/c1/\"g1\"/logs")";

  // A client that is not connected refuses the publish at once.
  auto disconnected = std::make_shared<::mqtt::async_client>(broker_.url(), "kl-disconnected");
  setPlatformClient(std::make_shared<MQTTClientWithCreds>(MQTTClientWithCreds{disconnected, creds}));
  TracedStatus published = KLPublish("u/c1/\"g1\"/logs", 1, false, "x");
  ASSERT_FALSE(published);
  // The client throws from publish itself, and the exception's text becomes the cause after the
  // broker and topic.
  EXPECT_EQ(published.error().text(), "MQTT: publish error " + where + ": MQTT error [-3]: Disconnected");
  EXPECT_FALSE(published.error().stack.empty());

  // A broker that does not answer: the wait runs out (shortened here from its 60 seconds).
  auto client = connectedClient(broker_.url(), "kl-timeout");
  setPlatformClient(std::make_shared<MQTTClientWithCreds>(MQTTClientWithCreds{client, creds}));
  // The client connected before the pause, so it accepts the publish and just gets no confirmation
  // in time. No cause follows the timeout text because the client has reported no error.
  broker_.pause();
  published = KLPublish("u/c1/\"g1\"/logs", 1, false, "x", 300ms);
  // Resumed before the first ASSERT, which could end the test, and before the closing disconnect,
  // whose wait() has no time limit.
  broker_.resume();
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().text(), "MQTT: publish timeout " + where);
  client->disconnect()->wait();
}

using Disconnects = Publish;

TEST_F(Disconnects, klShutdown_disconnects_escrow_and_platform_clients_and_a_second_run_finds_nothing) {
  testsupport::LogCapture logged;
  auto escrow = connectedClient(broker_.url(), "kl-escrow");
  auto platform = connectedClient(broker_.url(), "kl-platform");
  // The test keeps its own pointers to the records to see, once the runtime has dropped them, that
  // their clients were cleared.
  const auto escrowRecord = std::make_shared<MQTTClientWithCreds>(MQTTClientWithCreds{escrow, {}});
  const auto stop = std::make_shared<Channel<Unit>>();
  {
    // Released before klShutdown, which takes the same lock and would otherwise never return.
    const std::unique_lock lock(escrowLock());
    escrowClient() = escrowRecord;
    escrowStop() = stop;
  }
  MQTTCredentials creds;
  creds.BrokerUrl = broker_.url();
  const auto platformRecord = std::make_shared<MQTTClientWithCreds>(MQTTClientWithCreds{platform, creds});
  setPlatformClient(platformRecord);

  klShutdown();

  EXPECT_FALSE(escrow->is_connected());
  EXPECT_FALSE(platform->is_connected());
  EXPECT_EQ(escrow->quiesces(), Quiesces{3000ms});
  EXPECT_EQ(platform->quiesces(), Quiesces{3000ms});
  // Orderly disconnects the broker was told about, not dropped connections.
  EXPECT_TRUE(broker_.waitForLog("Received DISCONNECT from kl-escrow")) << broker_.log();
  EXPECT_TRUE(broker_.waitForLog("Received DISCONNECT from kl-platform")) << broker_.log();
  EXPECT_EQ(escrowRecord->Client, nullptr);
  EXPECT_EQ(platformRecord->Client, nullptr);
  EXPECT_TRUE(stop->closed());
  EXPECT_EQ(escrowClient(), nullptr);
  EXPECT_EQ(platformClient(), nullptr);
  EXPECT_EQ(KLPublish("u/c1/g1/logs", 1, false, "x").error().text(), "MQTT: No cached MQTT credentials");

  // These runs find no client, but escrowStop is still set, so close() is called again on a closed
  // channel. The three calls in this test leave two log lines, since KLEscrowDisconnect logs
  // nothing itself.
  klShutdown();
  KLEscrowDisconnect();
  EXPECT_EQ(escrow->quiesces(), Quiesces{3000ms});  // nothing left to disconnect
  EXPECT_EQ(platform->quiesces(), Quiesces{3000ms});
  EXPECT_EQ(logged.text(),
            "info Disconnecting Kelvrane MQTT client...\n"
            "info Disconnecting Kelvrane MQTT client...\n");
}

TEST_F(Disconnects, disconnectAllClients_disconnects_every_cached_client_and_keeps_the_entries) {
  testsupport::LogCapture logged;
  auto first = connectedClient(broker_.url(), "kl-generic-1");
  auto second = connectedClient(broker_.url(), "kl-generic-2");
  {
    // The mutex is not recursive, so it has to be free again before disconnectAllClients locks it.
    const std::lock_guard lock(clientCacheLock());
    clientCache()["first"] = MQTTClientWithCreds{first, {}};
    clientCache()["second"] = MQTTClientWithCreds{second, {}};
    // A record without a client is skipped by the disconnect yet still counts among the 3 entries.
    clientCache()["empty"] = MQTTClientWithCreds{};
  }

  disconnectAllClients();

  EXPECT_FALSE(first->is_connected());
  EXPECT_FALSE(second->is_connected());
  // Checked before the second run below, which asks each client again and would add another 0 ms
  // entry.
  EXPECT_EQ(first->quiesces(), Quiesces{0ms});
  EXPECT_EQ(second->quiesces(), Quiesces{0ms});
  EXPECT_TRUE(broker_.waitForLog("Received DISCONNECT from kl-generic-1")) << broker_.log();
  EXPECT_TRUE(broker_.waitForLog("Received DISCONNECT from kl-generic-2")) << broker_.log();
  EXPECT_EQ(clientCache().size(), 3u);
  EXPECT_EQ(clientCache().at("first").Client, first);
  EXPECT_EQ(logged.text(), "info Disconnecting any cached MQTT clients...\n");
  disconnectAllClients();  // asked again; the entries and their clients stay
  EXPECT_EQ(clientCache().size(), 3u);
}

}  // namespace
}  // namespace zelkctl::mqtt
