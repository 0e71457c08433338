#include "pkg/runtime/startup.hpp"

#include <mutex>
#include <utility>

#include "models/deepcopy/deepcopy.hpp"
#include "models/proto/schema.hpp"
#include "models/record_types.hpp"
#include "pkg/agentmodels/agentmodels.hpp"
#include "pkg/cleanup/cleanup.hpp"
#include "pkg/datetimehelper/datetimehelper.hpp"
#include "pkg/events/events.hpp"
#include "pkg/mqtt/mqtt.hpp"
#include "pkg/store/store.hpp"

namespace zelkctl::runtime {
namespace {

std::mutex traceLock;
std::vector<std::string>* trace = nullptr;  // never destroyed

void record(std::string entry) {
  const std::lock_guard lock(traceLock);
  if (trace == nullptr) trace = new std::vector<std::string>;
  trace->push_back(std::move(entry));
}

// Records that `step` ran, then the cleanup handlers it registered and whether it started the signal task.
void ran(const char* step) {
  static std::size_t handlersSeen = 0;
  static bool signalTaskSeen = false;
  record(step);
  const std::vector<std::string> handlers = cleanup::handlerNames();
  for (; handlersSeen < handlers.size(); ++handlersSeen) record("handler " + handlers[handlersSeen]);
  if (!signalTaskSeen && cleanup::signalTaskStarted()) {
    signalTaskSeen = true;
    record("signal task");
  }
}

void startAll() {
  deepcopy::init();  // the copier table, then the date-time type as immutable
  ran("deepcopy");
  ran("primitivehelper");
  datetimehelper::init();
  ran("datetimehelper");
  ran("dateparser");
  proto::registerSchema();
  ran("proto");
  models::registerRecordTypes();
  ran("models");
  events::init();
  ran("events");
  ran("log");
  store::init();
  ran("store");
  agentmodels::init();
  ran("agentmodels");
  mqtt::init();
  ran("mqtt");
}

}  // namespace

void startSharedRuntime() {
  static std::once_flag once;
  std::call_once(once, startAll);
}

std::vector<std::string> startupTrace() {
  const std::lock_guard lock(traceLock);
  return trace == nullptr ? std::vector<std::string>() : *trace;
}

}  // namespace zelkctl::runtime
