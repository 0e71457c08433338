/*
 * Reads the API port from conf.json, asks the agent's monitor endpoint on localhost for its
 * connection state and turns the answer into success or an error. Both decoders hand the JSON
 * reader a table of keys tied to members of a local record, and return that record only when the
 * whole decode succeeded. A configuration failure returns before any request is made, while a
 * later failure is wrapped as the cause of one shared connection error.
 */
#include "zelkctl/status_check.hpp"

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/json_record.hpp"
#include "pkg/bootstrap/config_password.hpp"
#include "pkg/httphelper/httphelper.hpp"
#include "zelkctl/layout.hpp"

namespace zelkctl {

namespace {

using json::boolField;
using json::integerField;
using json::RecordFields;
using json::textField;

// The keys of the monitor answer.
constexpr const char* kNimbry = "nimbry";
constexpr const char* kEscrow = "escrow";
constexpr const char* kGeneric = "generic";
constexpr const char* kIsConnected = "is_connected";
constexpr const char* kIsConnectionOpen = "is_connection_open";
constexpr const char* kCredentials = "credentials";
constexpr const char* kBrokerUrl = "broker_url";
constexpr const char* kUsername = "username";
constexpr const char* kPassword = "password";
constexpr const char* kPrivateKey = "private_key";
constexpr const char* kCert = "cert";
constexpr const char* kResourceName = "resource_name";
constexpr const char* kClientId = "client_id";
constexpr const char* kWillTopic = "will_topic";

// The keys of conf.json that the check reads.
constexpr const char* kZelk = "zelk";
constexpr const char* kAPIPort = "api_port";
constexpr const char* kLogLevel = "log_level";
constexpr const char* kBypassAndRelay = "bypass_and_relay";
constexpr const char* kUIPort = "ui_port";

// Builds the key table for one status object. The fields write through to `status` and its nested
// credentials, so `status` has to stay alive until the decode is over. The same function serves
// "nimbry", "escrow" and the entries of "generic".
RecordFields statusFields(MQTTStatus& status) {
  MQTTCredentials& c = status.Credentials;
  return {
      boolField(kIsConnected, status.IsConnected),
      boolField(kIsConnectionOpen, status.IsConnectionOpen),
      json::recordField(kCredentials, "MQTTCredentials",
                        {
                            textField(kBrokerUrl, c.BrokerUrl),
                            textField(kUsername, c.Username),
                            textField(kPassword, c.Password),
                            textField(kPrivateKey, c.PrivateKey),
                            textField(kCert, c.Cert),
                            textField(kResourceName, c.ResourceName),
                            textField(kClientId, c.ClientId),
                            textField(kWillTopic, c.WillTopic),
                        }),
  };
}

}  // namespace

// Works in two passes: a syntax scan, then a typed decode. Members left out keep the defaults of
// ZelkConf, so "{}" succeeds with APIPort 0.
Result<ConfFile> decodeConfFile(std::string_view text) {
  // The check has always named a configuration that is no JSON text this way, and its message shows it.
  if (!json::scanTopLevel(text)) return fail("invalid JSON");
  ConfFile conf;
  ZelkConf& zelk = conf.Zelk;
  // A listed key with the wrong type fails the decode even if the check never uses its value:
  // "bypass_and_relay": 1 is refused. Keys not listed, such as a top-level "mqtt", are passed
  // over.
  ZELK_TRY(json::decodeRecord(text, "ConfFile",
                              {json::recordField(kZelk, "ZelkConf",
                                                 {
                                                     integerField(kAPIPort, zelk.APIPort),
                                                     textField(kLogLevel, zelk.LogLevel),
                                                     boolField(kBypassAndRelay, zelk.BypassAndRelay),
                                                     integerField(kUIPort, zelk.UIPort),
                                                 })}));
  return conf;
}

// There is no separate syntax scan here, so the decoder's own message about malformed text reaches
// the caller. A status that is absent or null leaves its optional empty.
Result<MQTTDebugInfo> decodeMQTTDebugInfo(std::string_view text) {
  MQTTDebugInfo info;
  ZELK_TRY(json::decodeRecord(
      text, "MQTTDebugInfo",
      {
          json::optionalRecordField<MQTTStatus>(kNimbry, "MQTTStatus", info.Nimbry, statusFields),
          json::optionalRecordField<MQTTStatus>(kEscrow, "MQTTStatus", info.Escrow, statusFields),
          json::optionalRecordMapField<MQTTStatus>(kGeneric, "map", "MQTTStatus", info.Generic, statusFields),
      }));
  return info;
}

Status checkZelkConnectionStatus(const Session& session) {
  // Built once up front because three later failures return it, each with its own cause attached.
  const Error connectionError(
      fmt::format("Unable to connect to Nimbry, ensure you have the representative device data created in Nimbry for:\n"
                  "Company: '{}'\nUnique ID: '{}'",
                  session.currentIdentifier.CompanyID, session.currentIdentifier.UniqueID));
  const std::string path = zelkConfPath(session.currentBootstrap.InstallDir);
  const auto content = readFile(path);
  if (!content) return fail(bootstrap::confReadError(path, content.error()));
  const auto conf = decodeConfFile(*content);
  if (!conf) return fail(bootstrap::confReadError(path, conf.error()));

  // Without an api_port the URL gets port 0, and the failed request ends as the connection error.
  // The HTTP status is not examined: a 500 whose body reports a connection still counts.
  const auto response = httphelper::get(fmt::format("http://localhost:{}/api/v1/monitor/mqttDebug", conf->Zelk.APIPort),
                                        {"Accept: application/json"}, kMonitorLimit);
  // Every problem with the agent or its answer reads as the connection error, which tells the user which
  // identity the platform must know; the problem itself stays with it as its cause.
  if (!response) return fail(connectionError.causedBy(response.error()));
  const auto info = decodeMQTTDebugInfo(response->Body);
  if (!info) return fail(connectionError.causedBy(info.error()));
  // Either broker is enough. An open connection alone (is_connection_open) does not count, nor
  // does a connected entry under "generic". Each optional is tested before it is dereferenced.
  const bool connected = (info->Nimbry && info->Nimbry->IsConnected) || (info->Escrow && info->Escrow->IsConnected);
  if (!connected) return fail(connectionError.causedBy(Error("the agent reports no connection to the broker")));
  return {};
}

}  // namespace zelkctl
