/*
 * Starts the shared packages once, in a fixed order, and keeps a trace of what each step did.
 * After each step, `ran` compares the cleanup and receiver registries with what it saw before and
 * records the differences, so a registration is listed under the step that made it.
 */
#include "pkg/runtime/startup.hpp"

#include <mutex>
#include <set>
#include <utility>

#include "datamodel/deepcopy/deepcopy.hpp"
#include "datamodel/proto/schema.hpp"
#include "datamodel/record_types.hpp"
#include "pkg/cleanup/cleanup.hpp"
#include "pkg/datetimehelper/datetimehelper.hpp"
#include "pkg/events/events.hpp"
#include "pkg/models/models.hpp"
#include "pkg/mqtt/mqtt.hpp"
#include "pkg/receiverlog/receiverlog.hpp"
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

// Records that `step` ran, then the cleanup handlers it registered, whether it started the signal task and
// the log receivers it registered.
void ran(const char* step) {
  // These statics carry over from step to step and need no lock, because only startAll calls this,
  // under the once flag.
  static std::size_t handlersSeen = 0;
  static bool signalTaskSeen = false;
  static std::set<std::string> receiversSeen;
  record(step);
  const std::vector<std::string> handlers = cleanup::handlerNames();
  for (; handlersSeen < handlers.size(); ++handlersSeen) record("handler " + handlers[handlersSeen]);
  if (!signalTaskSeen && cleanup::signalTaskStarted()) {
    signalTaskSeen = true;
    record("signal task");
  }
  // Names come back sorted, so a new one may land before older ones; a set finds it where a count
  // would not.
  for (const std::string& name : receiverlog::registeredReceivers()) {
    if (receiversSeen.insert(name).second) record("receiver " + name);
  }
}

void startAll() {
  deepcopy::init();  // the copier table, then the date-time type as immutable
  ran("datamodel/pkg/primitivehelper/deepcopy");
  ran("datamodel/pkg/primitivehelper");
  datetimehelper::init();
  ran("pkg/datetimehelper");
  ran("datamodel/pkg/dateparser");
  proto::registerSchema();
  ran("datamodel/generated/proto");
  datamodel::registerRecordTypes();
  ran("datamodel/pkg/models");
  events::init();
  ran("pkg/events");
  ran("pkg/log");
  store::init();
  ran("pkg/store");
  models::init();
  ran("pkg/models");
  mqtt::init();
  ran("pkg/mqtt");
}

}  // namespace

void startSharedRuntime() {
  static std::once_flag once;
  // Concurrent callers wait here until the start-up has finished; if it throws, the next call runs
  // it again from the first step.
  std::call_once(once, startAll);
}

std::vector<std::string> startupTrace() {
  const std::lock_guard lock(traceLock);
  return trace == nullptr ? std::vector<std::string>() : *trace;
}

}  // namespace zelkctl::runtime
