/*
 * Builds one process-wide set of lookup tables, topic and name patterns, word lists and a
 * ready-made error, and hands out const references to them. registerRecordTypes() runs
 * registerAll() once; that fills a static Vocabulary, publishes its address in `built` and adds
 * twelve link tables to the registry. The accessors all go through vocabulary(), which throws
 * while `built` is null, so registration must come first. A pattern accessor goes one step further
 * and calls get() on its LazyPattern.
 */
#include "datamodel/record_types.hpp"

#include <memory>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "datamodel/link_records.hpp"
#include "datamodel/table_registry.hpp"

namespace zelkctl::datamodel {
namespace {

// Everything registerRecordTypes() builds.
struct Vocabulary {
  std::set<std::string> configWords;
  std::unique_ptr<LazyPattern> upTopic, downTopic, devauthTopic, gatewayCommandsTopic, reportsTopic,
      heartbeatReportsTopic;
  std::unique_ptr<LazyPattern> name;
  std::map<ZelkFeature, SemanticVersion> featureMinVersions;
  std::unique_ptr<LazyPattern> colonName;
  std::set<DeviceDataUsageRecordType> dataUsageRecordTypes;
  std::set<DeviceHealthStatus> healthStatuses;
  std::string zeroHexByte;
  // Held by pointer so that it can stay empty until buildTables() makes it; the call stack it
  // records is therefore that of registration, not of the code that later returns the error.
  std::unique_ptr<TracedError> errInvalidModelType;
  std::map<RetryStrategyType, RetryStrategyType> retryStrategies;
  std::vector<std::string> reservedTypeNames;
  std::vector<std::string> statusTypeNames;
};

// Null until registerAll() sets it. It is a plain pointer, so a thread that reads it needs
// registration to have finished before, either by calling registerRecordTypes() itself or by being
// started afterwards.
Vocabulary* built = nullptr;

const Vocabulary& vocabulary() {
  if (built == nullptr) throw std::logic_error("record types are read before registerRecordTypes()");
  return *built;
}

// Patterns are fixed texts that compile (a test compiles each); they are compiled on first use, since
// the two identifier checks alone take milliseconds to compile and most runs never use them.
std::unique_ptr<LazyPattern> compile(std::string_view pattern) { return std::make_unique<LazyPattern>(pattern); }

// Unwraps the result without handling a failure, so pass only literals that parse() accepts:
// "3.2.0" works, "3.2" does not.
SemanticVersion version(std::string_view text) { return SemanticVersion::parse(text).value(); }

void buildTables(Vocabulary& v) {
  v.configWords = {"config"};
  // The dot stands for exactly one character: "x/u/c1" matches, while "u/c1" and "xy/u/c1" do not.
  v.upTopic = compile("^./u/");
  v.downTopic = compile("^./d/");
  v.devauthTopic = compile("^././devauth/");
  v.gatewayCommandsTopic = compile(".*/gateway_commands/");
  // There is no slash at the end, so this also matches heartbeat topics such as
  // "x/u/reports/hb/1".
  v.reportsTopic = compile(".*/u/reports");
  v.heartbeatReportsTopic = compile(".*/u/reports/hb/");
  v.name = compile("^[a-zA-Z0-9-_]{3,255}$");
  v.featureMinVersions = {
      {ZelkFeature(featureStringCommandPayload), version("3.2.0")},
      {ZelkFeature(featureSettingsV2), version("3.2.0")},
      {ZelkFeature(featureSecureSoftwareUpdate), version("3.1.1")},
      {ZelkFeature(featureSecureMqtt), version("3.0.0")},
  };
  v.colonName = compile("^[a-zA-Z0-9-:_]{3,255}$");
  v.dataUsageRecordTypes = {DeviceDataUsageRecordType(usageRecordDataUsage),
                            DeviceDataUsageRecordType(usageRecordSession)};
  v.healthStatuses = {DeviceHealthStatus(healthNormal), DeviceHealthStatus(healthNeedsAttention),
                      DeviceHealthStatus(healthCritical), DeviceHealthStatus("")};
  v.zeroHexByte = fmt::format("{:02X}", 0);
  v.errInvalidModelType = std::make_unique<TracedError>(traced(Error("invalid model type")));
  // Serves as both check and default: looking up "" gives "none", the three named strategies give
  // themselves, and "linear" is not found.
  v.retryStrategies = {
      {RetryStrategyType(""), RetryStrategyType(retryNone)},
      {RetryStrategyType(retryNone), RetryStrategyType(retryNone)},
      {RetryStrategyType(retryFixed), RetryStrategyType(retryFixed)},
      {RetryStrategyType(retryExponentialBackoff), RetryStrategyType(retryExponentialBackoff)},
  };
}

void registerAll() {
  // Static, so the references the accessors hand out outlive this call. If a step throws,
  // std::call_once lets the next call run everything again; the assignments overwrite and
  // registerLinkTable() replaces by table name, so nothing is doubled.
  static Vocabulary v;
  buildTables(v);
  built = &v;
  registerLinkTable(tableInfoOf<DeviceTypeConfiguration>());
  registerLinkTable(tableInfoOf<ConfigurationCommand>());
  registerLinkTable(tableInfoOf<DeploymentApplication>());
  registerLinkTable(tableInfoOf<DeviceRule>());
  v.reservedTypeNames.assign(kReservedTypeNames.begin(), kReservedTypeNames.end());
  registerLinkTable(tableInfoOf<DeviceTypeRule>());
  registerLinkTable(tableInfoOf<DefaultThingGroup>());
  v.statusTypeNames = {"info", "success", "error", "warn"};
  registerLinkTable(tableInfoOf<FleetDevice>());
  registerLinkTable(tableInfoOf<FleetCommand>());
  registerLinkTable(tableInfoOf<FleetRule>());
  registerLinkTable(tableInfoOf<FleetConfiguration>());
  registerLinkTable(tableInfoOf<DeviceTypeSetting>());
  registerLinkTable(tableInfoOf<DeviceSetting>());
}

}  // namespace

const std::map<ZelkFeature, SemanticVersion>& featureMinVersions() { return vocabulary().featureMinVersions; }
const std::set<DeviceHealthStatus>& healthStatuses() { return vocabulary().healthStatuses; }
const std::map<RetryStrategyType, RetryStrategyType>& retryStrategies() { return vocabulary().retryStrategies; }
const std::set<DeviceDataUsageRecordType>& dataUsageRecordTypes() { return vocabulary().dataUsageRecordTypes; }
const std::set<std::string>& configWords() { return vocabulary().configWords; }
const std::vector<std::string>& reservedTypeNames() { return vocabulary().reservedTypeNames; }
const std::vector<std::string>& statusTypeNames() { return vocabulary().statusTypeNames; }
const std::string& zeroHexByte() { return vocabulary().zeroHexByte; }
const TracedError& errInvalidModelType() { return *vocabulary().errInvalidModelType; }

const RE2& upTopicPattern() { return vocabulary().upTopic->get(); }
const RE2& downTopicPattern() { return vocabulary().downTopic->get(); }
const RE2& devauthTopicPattern() { return vocabulary().devauthTopic->get(); }
const RE2& gatewayCommandsTopicPattern() { return vocabulary().gatewayCommandsTopic->get(); }
const RE2& reportsTopicPattern() { return vocabulary().reportsTopic->get(); }
const RE2& heartbeatReportsTopicPattern() { return vocabulary().heartbeatReportsTopic->get(); }
const RE2& namePattern() { return vocabulary().name->get(); }
const RE2& colonNamePattern() { return vocabulary().colonName->get(); }

// PartialMatch searches for the pattern, so the two name checks cover the whole text only through
// their own ^ and $.
bool matches(const RE2& pattern, std::string_view text) { return RE2::PartialMatch(text, pattern); }

void registerRecordTypes() {
  static std::once_flag once;
  std::call_once(once, registerAll);
}

}  // namespace zelkctl::datamodel
