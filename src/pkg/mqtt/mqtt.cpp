/*
 * Holds the process's broker connections and does the topic building, publishing and disconnecting
 * on them. One Connections object carries the state, with a separate lock each for the cache, the
 * platform record and the escrow record. init() has to run before the cache is used; it also hands
 * the two shutdown handlers to the cleanup registry and the receiver's maker to the logging
 * framework. Publishing and the platform and cache disconnects copy client handles under a lock
 * and do the slow broker work after letting it go, whereas the escrow disconnect keeps its lock
 * throughout.
 */
#include "pkg/mqtt/mqtt.hpp"

#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <mqtt/exception.h>

#include "common/text.hpp"
#include "pkg/cleanup/cleanup.hpp"
#include "pkg/log/log.hpp"
#include "pkg/mqtt/receiver.hpp"
#include "pkg/mqtt/system_identifier.hpp"
#include "pkg/receiverlog/receiverlog.hpp"

namespace zelkctl::mqtt {
namespace {

// With the grace below, klShutdown may wait 3000 + 1000 ms for the escrow client and as long again
// for the platform client, about 8 seconds together.
constexpr std::chrono::milliseconds kShutdownQuiesce{3000};
constexpr std::chrono::milliseconds kCacheQuiesce{0};
// How much longer than the quiesce time a disconnect may take before we stop waiting for it.
constexpr std::chrono::seconds kDisconnectGrace{1};

struct Connections {
  std::mutex cacheLock;
  std::map<std::string, MQTTClientWithCreds>* cache = nullptr;  // built by init()

  std::mutex platformLock;  // guards the platform pointer and its record's Client, held only to copy them
  std::shared_ptr<MQTTClientWithCreds> platform;

  std::shared_mutex escrowLock;
  std::shared_ptr<MQTTClientWithCreds> escrow;
  std::shared_ptr<Channel<Unit>> escrowStop;
};

// Never destroyed (see the header).
Connections& connections() {
  static Connections* const instance = new Connections;
  return *instance;
}

std::string directionLetter(std::string_view direction) {
  if (direction == "u" || direction == "up" || direction == "upstream") return "u";
  if (direction == "d" || direction == "down" || direction == "downstream") return "d";
  return "";
}

TracedStatus failure(Error error) { return std::unexpected(traced(std::move(error))); }

}  // namespace

std::map<std::string, MQTTClientWithCreds>& clientCache() {
  Connections& c = connections();
  if (c.cache == nullptr) throw std::logic_error("clientCache is used before mqtt::init()");
  return *c.cache;
}

std::mutex& clientCacheLock() { return connections().cacheLock; }

std::shared_ptr<MQTTClientWithCreds> platformClient() {
  Connections& c = connections();
  const std::lock_guard lock(c.platformLock);
  return c.platform;
}

void setPlatformClient(std::shared_ptr<MQTTClientWithCreds> record) {
  Connections& c = connections();
  const std::lock_guard lock(c.platformLock);
  c.platform = std::move(record);
}

std::shared_mutex& escrowLock() { return connections().escrowLock; }
std::shared_ptr<MQTTClientWithCreds>& escrowClient() { return connections().escrow; }
std::shared_ptr<Channel<Unit>>& escrowStop() { return connections().escrowStop; }

std::string mqttTopicBuilder(std::string_view direction, std::string_view topicType, std::string_view uniqueID) {
  const std::string letter = directionLetter(direction);
  // Clearing the type also keeps an unknown direction out of the reports branch: "sideways",
  // "reports", "s7" under company c1 gives "/c1/s7/".
  if (letter.empty()) topicType = "";
  const std::string companyID = systemCompanyID();
  if (topicType == "reports") {
    const std::string systemUniqueID = GetSystemUniqueID();
    if (uniqueID != systemUniqueID) {
      return fmt::format("{}/{}/{}/attached/{}/{}", letter, companyID, systemUniqueID, uniqueID, topicType);
    }
  }
  return fmt::format("{}/{}/{}/{}", letter, companyID, uniqueID, topicType);
}

TracedStatus KLPublish(const std::string& topic, std::uint8_t qos, bool retained, std::string_view payload,
                       std::chrono::milliseconds wait) {
  ClientHandle client;
  std::string broker;
  {
    Connections& c = connections();
    const std::lock_guard lock(c.platformLock);
    if (!c.platform || c.platform->Creds.BrokerUrl.empty()) return failure(Error("MQTT: No cached MQTT credentials"));
    // The copied handle keeps the client alive for the whole wait, even if klShutdown clears the
    // record meanwhile.
    client = c.platform->Client;
    broker = c.platform->Creds.BrokerUrl;
  }
  const std::string where = fmt::format("on broker {}, topic {}", text::quote(broker), text::quote(topic));
  const std::string publishError = "MQTT: publish error " + where;
  if (!client) return failure(Error::wrap(publishError, Error("no MQTT client")));

  ::mqtt::delivery_token_ptr token;
  try {
    token = client->publish(topic, payload.data(), payload.size(), qos, retained);
  } catch (const ::mqtt::exception& e) {
    // Refused at once (not connected, queue full): the publish completed with an error.
    return failure(Error::wrap(publishError, Error(e.what())));
  }
  try {
    // True means the publish completed; one that completed with an error throws instead, and false
    // means the time ran out.
    if (token->wait_for(wait)) return {};
  } catch (const ::mqtt::exception& e) {
    return failure(Error::wrap(publishError, Error(e.what())));
  }
  const std::string timeoutError = "MQTT: publish timeout " + where;
  try {
    // Called for its exception: an error the client has noted by now becomes the cause in the
    // message. A publish that succeeds just after the wait ended is still reported as a timeout.
    static_cast<void>(token->try_wait());
  } catch (const ::mqtt::exception& e) {
    return failure(Error::wrap(timeoutError, Error(e.what())));
  }
  return failure(Error(timeoutError));
}

void disconnect(const ClientHandle& client, std::chrono::milliseconds quiesce) {
  if (!client) return;
  try {
    const ::mqtt::token_ptr token = client->disconnect(static_cast<int>(quiesce.count()));
    // The result is dropped because the caller goes on either way, whether the disconnect finished
    // or the time ran out.
    static_cast<void>(token->wait_for(quiesce + kDisconnectGrace));
  } catch (const ::mqtt::exception&) {
    // Not connected, or the disconnect failed: either way nothing is left to close.
  }
}

void KLEscrowDisconnect() {
  Connections& c = connections();
  // Taken here, so a caller that already holds escrowLock would deadlock.
  const std::unique_lock lock(c.escrowLock);
  if (c.escrow && c.escrow->Client) {
    disconnect(c.escrow->Client, kShutdownQuiesce);
    // Someone else may still share the record, so its client is cleared too, not just the pointer
    // to the record.
    c.escrow->Client.reset();
  }
  if (c.escrowStop) c.escrowStop->close();
  c.escrow.reset();
}

void disconnectAllClients() {
  log::Info("Disconnecting any cached MQTT clients...");
  std::vector<ClientHandle> clients;
  {
    const std::lock_guard lock(clientCacheLock());
    for (const auto& [name, entry] : clientCache()) {
      if (entry.Client) clients.push_back(entry.Client);
    }
  }
  for (const ClientHandle& client : clients) disconnect(client, kCacheQuiesce);
}

void klShutdown() {
  log::Info("Disconnecting Kelvrane MQTT client...");
  KLEscrowDisconnect();
  Connections& c = connections();
  std::shared_ptr<MQTTClientWithCreds> platform;
  ClientHandle client;
  {
    const std::lock_guard lock(c.platformLock);
    // The record is kept along with the handle so that the step after the disconnect clears the
    // client of this same record.
    platform = c.platform;
    if (platform) client = platform->Client;
  }
  if (client) disconnect(client, kShutdownQuiesce);
  const std::lock_guard lock(c.platformLock);
  if (platform) platform->Client.reset();
  c.platform.reset();
}

void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The cache must exist before disconnectAllClients is registered, since clientCache() throws
    // while the pointer is null.
    connections().cache = new std::map<std::string, MQTTClientWithCreds>;
    cleanup::registerHandler("disconnectAllClients", disconnectAllClients);
    cleanup::registerHandler("klShutdown", klShutdown);
    // The maker builds a new receiver with the default arguments, so it prints to standard output
    // and waits up to 60 seconds per publish.
    if (const Status registered =
            receiverlog::registerReceiver(kReceiverName, [] { return std::make_unique<MQTTReceiver>(); });
        !registered) {
      throw std::logic_error(registered.error().text());
    }
  });
}

}  // namespace zelkctl::mqtt
