/*
 * Owns the single state object behind the package's accessors and derives the key list of a report
 * from a table. init() runs build() once; the accessors reach the state through built(), which
 * throws while the pointer is still null. The shutdown handler uses the same path to close the
 * monitor's stop channel.
 */
#include "pkg/models/models.hpp"

#include <array>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "pkg/cleanup/cleanup.hpp"
#include "pkg/log/log.hpp"

namespace zelkctl::models {
namespace {

// Everything init() builds, in build order.
struct State {
  std::map<std::string, bool> statusSet;
  std::array<AgentMap, 3> maps;
  Channel<Unit> reportMonitorStop;
  Channel<const Report*> reportQueue;
  std::unique_ptr<LazyPattern> emailPattern;
  std::unique_ptr<Cache> longLivedCache;
  // Still null between the moment build() publishes the state and its last step, which is why
  // shortLivedCache() has a check of its own.
  std::unique_ptr<Cache> shortLivedCache;
};

// Built once by init() and never destroyed (see the header).
State* state = nullptr;

State& built() {
  if (state == nullptr) throw std::logic_error("the agent models are used before models::init()");
  return *state;
}

std::unique_ptr<Cache> startCache(const CacheSettings& settings) {
  auto cache = std::make_unique<Cache>(settings.capacity, settings.maxAge);
  cache->startReaping(settings.reapInterval);
  return cache;
}

void build() {
  auto* s = new State;
  s->statusSet = {{"active", true}, {"inactive", true}, {"as_scheduled", true}};
  s->emailPattern = std::make_unique<LazyPattern>(kEmailPattern);
  s->longLivedCache = startCache(kLongLivedCache);
  // Published before the handler is registered, because shutdown() reaches the stop channel
  // through built() and would throw on a null state.
  state = s;
  cleanup::registerHandler("models shutdown", shutdown);
  s->shortLivedCache = startCache(kShortLivedCache);
}

struct KeyRule {
  std::string_view key;
  bool omitEmpty;
};

// One row per report field: a test for emptiness, shared by both encodings, and the key rule of
// each. The captureless lambdas in the table convert to the plain function pointer.
struct FieldKeys {
  bool (*empty)(const Report&);
  KeyRule json;
  std::optional<KeyRule> bson;  // absent: never written
};

// Row order is the order of the returned keys. With Seq at 0, JSON still lists "seq" but BSON
// drops "s"; DeviceUniqueId is listed in both even when empty.
const std::array<FieldKeys, 9> kReportFields = {{
    {[](const Report& r) { return r.Id.empty(); }, {"id", false}, KeyRule{"i", true}},
    {[](const Report& r) { return !r.DeviceDateTime; }, {"device_datetime", true}, KeyRule{"d", true}},
    {[](const Report& r) { return !r.CreatedAt; }, {"created_at", true}, KeyRule{"c", true}},
    {[](const Report& r) { return r.Payload.empty(); }, {"payload", true}, KeyRule{"p", true}},
    {[](const Report& r) { return r.DeviceId.empty(); }, {"device_id", false}, KeyRule{"di", true}},
    {[](const Report& r) { return r.RawData.empty(); }, {"raw_data", true}, KeyRule{"r", true}},
    {[](const Report& r) { return r.Seq == 0; }, {"seq", false}, KeyRule{"s", true}},
    {[](const Report& r) { return r.SourceId.empty(); }, {"source_id", true}, std::nullopt},
    {[](const Report& r) { return r.DeviceUniqueId.empty(); },
     {"DeviceUniqueId", false},
     KeyRule{"deviceuniqueid", false}},
}};

}  // namespace

std::vector<std::string> reportKeys(const Report& report, Encoding encoding) {
  std::vector<std::string> keys;
  for (const FieldKeys& field : kReportFields) {
    const std::optional<KeyRule> rule = encoding == Encoding::json ? std::optional<KeyRule>(field.json) : field.bson;
    // A missing rule drops the field whatever its value; otherwise emptiness matters only if the
    // rule says so.
    if (!rule || (rule->omitEmpty && field.empty(report))) continue;
    keys.emplace_back(rule->key);
  }
  return keys;
}

const std::map<std::string, bool>& statusSet() { return built().statusSet; }

// Valid indexes are 0 to 2. A negative one turns into a huge unsigned value, so at() throws
// std::out_of_range for it as well.
AgentMap& agentMap(int index) { return built().maps.at(static_cast<std::size_t>(index)); }

Channel<Unit>& reportMonitorStop() { return built().reportMonitorStop; }

Channel<const Report*>& reportQueue() { return built().reportQueue; }

const RE2& emailPattern() { return built().emailPattern->get(); }

Cache& longLivedCache() { return *built().longLivedCache; }

Cache& shortLivedCache() {
  State& s = built();
  if (!s.shortLivedCache) throw std::logic_error("shortLivedCache is used before models::init() built it");
  return *s.shortLivedCache;
}

// Needs the state that build() publishes; without it the line is logged and built() then throws.
void shutdown() {
  log::Info("Shutting down report monitor timer...");
  reportMonitorStop().close();
}

void init() {
  static std::once_flag once;
  // Threads that call init() while build() is running wait here until it has finished.
  std::call_once(once, build);
}

}  // namespace zelkctl::models
