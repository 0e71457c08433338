#pragma once

// The shared runtime's broker connections and what it does with them: the topic builder, publishing on
// the platform connection, and the disconnects that run at shutdown. In this program nothing opens a
// connection: the records exist empty, and the cleanup handlers find nothing to disconnect.
//
// Connection records live for the whole process (never destroyed: the cleanup handlers run on the
// signal task while the main flow may be ending). The pointers to them are read and replaced under a
// short internal lock, never held while publishing or disconnecting, so a handler on the signal task
// and a publish on another task never touch the same pointer at once.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <mqtt/iasync_client.h>

#include "common/channel.hpp"
#include "common/traced_error.hpp"
#include "pkg/mqtt/records.hpp"

namespace zelkctl::mqtt {

// A broker connection; may be empty.
using ClientHandle = std::shared_ptr<::mqtt::iasync_client>;

// One broker connection and the credentials it was opened with (their BrokerUrl names the broker in
// messages).
struct MQTTClientWithCreds {
  ClientHandle Client;
  MQTTCredentials Creds;
};

// The agent's generic broker connections by name, built empty by init(). Hold clientCacheLock() while
// reading or changing it.
std::map<std::string, MQTTClientWithCreds>& clientCache();
std::mutex& clientCacheLock();

// The connection to the platform's own broker; empty at start.
std::shared_ptr<MQTTClientWithCreds> platformClient();
void setPlatformClient(std::shared_ptr<MQTTClientWithCreds> record);

// The escrow broker connection and the channel closed when it is disconnected; both empty at start and
// guarded by escrowLock().
std::shared_mutex& escrowLock();
std::shared_ptr<MQTTClientWithCreds>& escrowClient();
std::shared_ptr<Channel<Unit>>& escrowStop();

// The topic for `topicType` of the device `uniqueID`, for the direction "u"/"up"/"upstream" or
// "d"/"down"/"downstream" (any other word gives an empty direction letter and an empty topic type):
// "<letter>/<company ID>/<unique ID>/<topic type>", or for reports of a device other than this system,
// "<letter>/<company ID>/<system unique ID>/attached/<unique ID>/reports".
std::string mqttTopicBuilder(std::string_view direction, std::string_view topicType, std::string_view uniqueID);

// How long KLPublish waits for the broker to confirm a publish, unless told otherwise.
inline constexpr std::chrono::milliseconds kPublishWait = std::chrono::seconds(60);

// Publishes `payload` on the platform connection and waits up to `wait` for it to complete.
// Errors (each carrying the call stack where it was made):
//   "MQTT: No cached MQTT credentials" when there is no platform connection or its broker URL is empty;
//   "MQTT: publish error on broker %q, topic %q: <cause>" when the publish failed (also when the platform
//   record holds no client);
//   "MQTT: publish timeout on broker %q, topic %q" (": <cause>" when the client reported one) when the
//   wait ran out. A publish that timed out is not cancelled.
TracedStatus KLPublish(const std::string& topic, std::uint8_t qos, bool retained, std::string_view payload,
                       std::chrono::milliseconds wait = kPublishWait);

// Under escrowLock: disconnects the escrow client (quiesce 3000 ms) and clears it, closes escrowStop if
// it is still open, and clears escrowClient.
void KLEscrowDisconnect();

// Cleanup handler: logs "Disconnecting any cached MQTT clients..." and disconnects every client of
// clientCache (quiesce 0 ms); the entries stay.
void disconnectAllClients();

// Cleanup handler: logs "Disconnecting Kelvrane MQTT client...", calls KLEscrowDisconnect, disconnects the
// platform client (quiesce 3000 ms) and clears it and platformClient.
void klShutdown();

// Disconnects `client` allowing `quiesce` for work in flight; a client that is not connected is left as
// it is. Returns once the disconnect completed or quiesce plus a second passed.
void disconnect(const ClientHandle& client, std::chrono::milliseconds quiesce);

// The receiver name under which init() registers MQTTReceiver.
inline constexpr const char* kReceiverName = "mqtt-receiver";

// Start-up step: builds the empty clientCache, registers disconnectAllClients and then klShutdown with
// the cleanup registry, and registers MQTTReceiver under "mqtt-receiver" with the receiver-based logging
// framework. Later calls do nothing.
void init();

}  // namespace zelkctl::mqtt
