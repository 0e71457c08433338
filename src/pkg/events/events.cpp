/*
 * Keeps lists of listeners by event name and calls them in the order they were added. One mutex
 * guards the lists, the set of one-shot ids, the names already warned about and the limit. Foreign
 * code, meaning listeners and the logger, is called only after the mutex is released. The
 * process-wide emitter exists once init() has run.
 */
#include "pkg/events/events.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "common/text.hpp"
#include "pkg/log/log.hpp"

namespace zelkctl::events {

ListenerId EventEmitter::on(const std::string& event, Listener listener) {
  return add(event, std::move(listener), false);
}

ListenerId EventEmitter::once(const std::string& event, Listener listener) {
  return add(event, std::move(listener), true);
}

ListenerId EventEmitter::add(const std::string& event, Listener listener, bool oneShot) {
  std::string warning;
  ListenerId id = 0;
  {
    const std::lock_guard lock(mutex_);
    // One counter serves all events, so an id is unique within the emitter and oneShot_ can hold
    // ids without the event name.
    id = nextId_++;
    std::vector<Entry>& listeners = events_[event];
    listeners.push_back(Entry{id, std::move(listener)});
    if (oneShot) oneShot_.insert(id);
    // With a limit of 10 the eleventh listener triggers the warning, and a limit of 0 turns it
    // off. The insert comes last, so a name is marked only when the limit is really passed, and
    // each name is reported once.
    if (maxListeners_ > 0 && listeners.size() > maxListeners_ && warned_.insert(event).second) {
      warning = fmt::format("possible listener leak: event {} has {} listeners, more than its limit of {}",
                            text::quote(event), listeners.size(), maxListeners_);
    }
  }
  if (!warning.empty()) log::Error(warning);
  return id;
}

bool EventEmitter::off(const std::string& event, ListenerId id) {
  const std::lock_guard lock(mutex_);
  const auto found = events_.find(event);
  if (found == events_.end()) return false;
  std::vector<Entry>& listeners = found->second;
  const auto entry = std::find_if(listeners.begin(), listeners.end(), [id](const Entry& e) { return e.id == id; });
  if (entry == listeners.end()) return false;
  listeners.erase(entry);
  oneShot_.erase(id);
  // An event without listeners leaves the map, so eventNames() does not list it and emit() returns
  // false for it.
  if (listeners.empty()) events_.erase(found);
  return true;
}

void EventEmitter::removeAllListeners(const std::string& event) {
  const std::lock_guard lock(mutex_);
  const auto found = events_.find(event);
  if (found == events_.end()) return;
  // The ids must go first: once the list is erased, nothing tells which of them belonged to this
  // event.
  for (const Entry& entry : found->second) oneShot_.erase(entry.id);
  events_.erase(found);
}

// Runs the listeners on the calling thread and returns false if there were none. An exception from
// one listener reaches the caller, and the listeners after it are not called.
bool EventEmitter::emit(const std::string& event, const Arguments& arguments) {
  std::vector<Listener> calls;
  {
    const std::lock_guard lock(mutex_);
    const auto found = events_.find(event);
    if (found == events_.end()) return false;
    std::vector<Entry>& listeners = found->second;
    calls.reserve(listeners.size());
    // Works on copies, so listeners may add or remove others, or emit again, without upsetting
    // this loop. One removed meanwhile is still called this time; one added waits for the next
    // emit.
    for (const Entry& entry : listeners) calls.push_back(entry.listener);
    // One-shot listeners come off before any listener runs, so a listener that emits again does not
    // call them twice.
    std::erase_if(listeners, [this](const Entry& entry) { return oneShot_.erase(entry.id) > 0; });
    if (listeners.empty()) events_.erase(found);
  }
  for (const Listener& listener : calls) listener(arguments);
  return true;
}

std::size_t EventEmitter::listenerCount(const std::string& event) const {
  const std::lock_guard lock(mutex_);
  const auto found = events_.find(event);
  return found == events_.end() ? 0 : found->second.size();
}

std::vector<std::string> EventEmitter::eventNames() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  names.reserve(events_.size());
  for (const auto& [name, listeners] : events_) names.push_back(name);
  return names;
}

// Looks at no existing list; a list already over the new limit is noticed when its next listener
// is added.
void EventEmitter::setMaxListeners(std::size_t limit) {
  const std::lock_guard lock(mutex_);
  maxListeners_ = limit;
}

std::size_t EventEmitter::maxListeners() const {
  const std::lock_guard lock(mutex_);
  return maxListeners_;
}

namespace {

// Built once by init() and never destroyed.
EventEmitter* processEmitter = nullptr;

}  // namespace

EventEmitter& eventEmitter() {
  if (processEmitter == nullptr) throw std::logic_error("eventEmitter is used before events::init()");
  return *processEmitter;
}

void init() {
  static std::once_flag once;
  // Later calls keep the first emitter and the listeners on it.
  std::call_once(once, [] { processEmitter = new EventEmitter; });
}

}  // namespace zelkctl::events
