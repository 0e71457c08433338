#pragma once

// Asks the running agent, through its local monitor API, whether it reached the platform's broker.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "pkg/mqtt/records.hpp"
#include "zelkctl/session.hpp"

namespace zelkctl {

// The monitor API's answer and its parts.
using mqtt::MQTTCredentials;
using mqtt::MQTTDebugInfo;
using mqtt::MQTTStatus;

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

// No error when the agent reports a connection to the platform or escrow broker. Otherwise the failure to
// read conf.json, or else the connection error, which names the company and unique ID the platform must know
// and keeps the agent's own problem as its cause. Neither text ends with a line break (printFailure adds it).
Status checkZelkConnectionStatus(const Session& session);

}  // namespace zelkctl
