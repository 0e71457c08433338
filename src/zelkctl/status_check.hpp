#pragma once

// Asks the running agent, through its local monitor API, whether it reached the platform's broker.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "zelkctl/session.hpp"

namespace zelkctl {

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

struct MQTTStatus {
  bool IsConnected = false;
  bool IsConnectionOpen = false;
  MQTTCredentials Credentials;
};

// The monitor API's answer.
struct MQTTDebugInfo {
  std::optional<MQTTStatus> Nimbry;
  std::optional<MQTTStatus> Escrow;
  std::map<std::string, std::optional<MQTTStatus>> Generic;
};

// The part of conf.json the check reads.
struct ZelkConf {
  long long APIPort = 0;
  std::string LogLevel;
  bool BypassAndRelay = false;
  long long UIPort = 0;
};
struct ConfFile {
  ZelkConf Zelk;
};

Result<ConfFile> decodeConfFile(std::string_view text);
Result<MQTTDebugInfo> decodeMQTTDebugInfo(std::string_view text);

inline constexpr std::chrono::seconds kMonitorLimit{5};

// No error when the agent reports a connection to the platform or escrow broker; otherwise an error
// whose text ends with a line break.
Status checkZelkConnectionStatus(const Session& session);

}  // namespace zelkctl
