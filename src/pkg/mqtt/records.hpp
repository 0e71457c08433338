#pragma once

// The records of the agent's broker connections, as its monitor API reports them and as the shared
// runtime keeps them.

#include <map>
#include <optional>
#include <string>

namespace zelkctl::mqtt {

// The settings and credentials of one broker connection.
struct MQTTCredentials {
  std::string BrokerUrl;
  std::string Username;
  std::string Password;
  std::string PrivateKey;
  std::string Cert;
  std::string ResourceName;
  std::string ClientId;
  std::string WillTopic;
};

// One broker connection.
struct MQTTStatus {
  bool IsConnected = false;
  bool IsConnectionOpen = false;
  MQTTCredentials Credentials;
};

// The agent's report of its broker connections.
struct MQTTDebugInfo {
  std::optional<MQTTStatus> Nimbry;
  std::optional<MQTTStatus> Escrow;
  std::map<std::string, std::optional<MQTTStatus>> Generic;
};

}  // namespace zelkctl::mqtt
