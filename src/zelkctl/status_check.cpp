#include "zelkctl/status_check.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/path.hpp"
#include "common/text.hpp"
#include "pkg/httphelper/httphelper.hpp"
#include "zelkctl/layout.hpp"

namespace zelkctl {

namespace {

using json = nlohmann::json;

// Looks a member up the way the agent's decoder does: the exact key first, then any spelling that differs
// only in letter case (the last such member in the text wins over earlier ones).
const json* member(const json& object, std::string_view key) {
  if (const auto it = object.find(key); it != object.end()) return &*it;
  const json* found = nullptr;
  for (const auto& [name, value] : object.items()) {
    if (text::toLower(name) == key) found = &value;
  }
  return found;
}

std::string typeName(const json& value) {
  if (value.is_string()) return "string";
  if (value.is_boolean()) return "bool";
  if (value.is_array()) return "array";
  if (value.is_object()) return "object";
  return "number";
}

Error typeError(const json& value, std::string_view field, std::string_view type) {
  return Error(
      fmt::format("json: cannot unmarshal {} into Go struct field {} of type {}", typeName(value), field, type));
}

Status readText(const json& object, std::string_view key, std::string_view field, std::string& target) {
  const json* value = member(object, key);
  if (value == nullptr || value->is_null()) return {};
  if (!value->is_string()) return fail(typeError(*value, field, "string"));
  target = value->get<std::string>();
  return {};
}

Status readBool(const json& object, std::string_view key, std::string_view field, bool& target) {
  const json* value = member(object, key);
  if (value == nullptr || value->is_null()) return {};
  if (!value->is_boolean()) return fail(typeError(*value, field, "bool"));
  target = value->get<bool>();
  return {};
}

Status readInt(const json& object, std::string_view key, std::string_view field, long long& target) {
  const json* value = member(object, key);
  if (value == nullptr || value->is_null()) return {};
  if (value->is_number_integer()) {
    target = value->get<long long>();
    return {};
  }
  if (value->is_number())
    return fail(Error(
        fmt::format("json: cannot unmarshal number {} into Go struct field {} of type int", value->dump(), field)));
  return fail(typeError(*value, field, "int"));
}

// Objects may also be null; anything else is a type error.
Result<const json*> readObject(const json& object, std::string_view key, std::string_view field,
                               std::string_view type) {
  const json* value = member(object, key);
  if (value == nullptr || value->is_null()) return nullptr;
  if (!value->is_object()) return fail(typeError(*value, field, type));
  return value;
}

Result<json> parse(std::string_view text) {
  json document = json::parse(text.begin(), text.end(), nullptr, false);
  if (document.is_discarded()) return fail("invalid JSON");
  return document;
}

Result<MQTTStatus> decodeStatus(const json& object, const std::string& where) {
  MQTTStatus status;
  ZELK_TRY(readBool(object, "is_connected", where + ".is_connected", status.IsConnected));
  ZELK_TRY(readBool(object, "is_connection_open", where + ".is_connection_open", status.IsConnectionOpen));
  ZELK_TRY_ASSIGN(const json* credentials,
                  readObject(object, "credentials", where + ".credentials", "MQTTCredentials"));
  if (credentials != nullptr) {
    MQTTCredentials& c = status.Credentials;
    const std::string at = where + ".credentials.";
    ZELK_TRY(readText(*credentials, "broker_url", at + "broker_url", c.BrokerUrl));
    ZELK_TRY(readText(*credentials, "username", at + "username", c.Username));
    ZELK_TRY(readText(*credentials, "password", at + "password", c.Password));
    ZELK_TRY(readText(*credentials, "private_key", at + "private_key", c.PrivateKey));
    ZELK_TRY(readText(*credentials, "cert", at + "cert", c.Cert));
    ZELK_TRY(readText(*credentials, "resource_name", at + "resource_name", c.ResourceName));
    ZELK_TRY(readText(*credentials, "client_id", at + "client_id", c.ClientId));
    ZELK_TRY(readText(*credentials, "will_topic", at + "will_topic", c.WillTopic));
  }
  return status;
}

Result<std::optional<MQTTStatus>> decodeOptionalStatus(const json& object, std::string_view key,
                                                       const std::string& where) {
  ZELK_TRY_ASSIGN(const json* value, readObject(object, key, where, "MQTTStatus"));
  if (value == nullptr) return std::optional<MQTTStatus>();
  ZELK_TRY_ASSIGN(MQTTStatus status, decodeStatus(*value, where));
  return std::optional<MQTTStatus>(std::move(status));
}

Result<ConfFile> decodeConfFileUnguarded(std::string_view text) {
  ZELK_TRY_ASSIGN(const json document, parse(text));
  ConfFile conf;
  if (document.is_null()) return conf;
  if (!document.is_object())
    return fail(Error(fmt::format("json: cannot unmarshal {} into Go value of type ConfFile", typeName(document))));
  ZELK_TRY_ASSIGN(const json* zelk, readObject(document, "zelk", "ConfFile.zelk", "ZelkConf"));
  if (zelk != nullptr) {
    ZELK_TRY(readInt(*zelk, "api_port", "ConfFile.zelk.api_port", conf.Zelk.APIPort));
    ZELK_TRY(readText(*zelk, "log_level", "ConfFile.zelk.log_level", conf.Zelk.LogLevel));
    ZELK_TRY(readBool(*zelk, "bypass_and_relay", "ConfFile.zelk.bypass_and_relay", conf.Zelk.BypassAndRelay));
    ZELK_TRY(readInt(*zelk, "ui_port", "ConfFile.zelk.ui_port", conf.Zelk.UIPort));
  }
  return conf;
}

Result<MQTTDebugInfo> decodeMQTTDebugInfoUnguarded(std::string_view text) {
  ZELK_TRY_ASSIGN(const json document, parse(text));
  MQTTDebugInfo info;
  if (document.is_null()) return info;
  if (!document.is_object()) return fail("json: cannot unmarshal into MQTTDebugInfo");
  ZELK_TRY_ASSIGN(info.Nimbry, decodeOptionalStatus(document, "nimbry", "MQTTDebugInfo.nimbry"));
  ZELK_TRY_ASSIGN(info.Escrow, decodeOptionalStatus(document, "escrow", "MQTTDebugInfo.escrow"));
  ZELK_TRY_ASSIGN(const json* generic, readObject(document, "generic", "MQTTDebugInfo.generic", "map"));
  if (generic != nullptr) {
    for (const auto& [name, value] : generic->items()) {
      if (value.is_null()) {
        info.Generic[name] = std::nullopt;
        continue;
      }
      if (!value.is_object()) return fail(typeError(value, "MQTTDebugInfo.generic", "MQTTStatus"));
      ZELK_TRY_ASSIGN(info.Generic[name], decodeStatus(value, "MQTTDebugInfo.generic"));
    }
  }
  return info;
}

}  // namespace

// The texts come from a file and from the network: nothing nlohmann throws on them may end the run.
Result<ConfFile> decodeConfFile(std::string_view text) {
  try {
    return decodeConfFileUnguarded(text);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

Result<MQTTDebugInfo> decodeMQTTDebugInfo(std::string_view text) {
  try {
    return decodeMQTTDebugInfoUnguarded(text);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

Status checkZelkConnectionStatus(const Session& session) {
  const Error connectionError(
      fmt::format("Unable to connect to Nimbry, ensure you have the representative device data created in Nimbry for:\n"
                  "Company: '{}'\nUnique ID: '{}'\n",
                  session.currentIdentifier.CompanyID, session.currentIdentifier.UniqueID));
  const std::string path = zelkConfPath(session.currentBootstrap.InstallDir);
  const auto content = readFile(path);
  if (!content) return fail(fmt::format("Issue reading conf file '{}': {}\n", path, content.error().text()));
  const auto conf = decodeConfFile(*content);
  if (!conf) return fail(fmt::format("Issue reading conf file '{}': {}\n", path, conf.error().text()));

  const auto response = httphelper::Get(fmt::format("http://localhost:{}/api/v1/monitor/mqttDebug", conf->Zelk.APIPort),
                                        {"Accept: application/json"}, kMonitorLimit);
  if (!response) return fail(connectionError);
  const auto info = decodeMQTTDebugInfo(response->Body);
  if (!info) return fail(connectionError);
  const bool connected = (info->Nimbry && info->Nimbry->IsConnected) || (info->Escrow && info->Escrow->IsConnected);
  if (!connected) return fail(connectionError);
  return {};
}

}  // namespace zelkctl
