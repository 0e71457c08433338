#pragma once

// Named events with listener lists. A listener is added to an event's list (`on`) or added to run only
// once (`once`: it is taken off before it is called); `emit` calls the event's listeners in the order they
// were added, with the emitted arguments. Each event has a listener limit (10 unless set): adding a
// listener beyond it still adds it, and logs one warning per event through the logging facade, since so
// many listeners usually means listeners that are never taken off.
//
// Every operation takes the emitter's own lock; listeners are called without it, so a listener may add
// or remove listeners, or emit.

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace zelkctl::events {

using Arguments = std::vector<std::any>;
using Listener = std::function<void(const Arguments&)>;
// Names one added listener, to take it off again.
using ListenerId = std::uint64_t;

inline constexpr std::size_t kDefaultMaxListeners = 10;

class EventEmitter {
 public:
  EventEmitter() = default;
  EventEmitter(const EventEmitter&) = delete;
  EventEmitter& operator=(const EventEmitter&) = delete;

  // Appends `listener` to the list of `event`.
  ListenerId on(const std::string& event, Listener listener);
  // Appends `listener` to the list of `event`; the next emit takes it off before calling it.
  ListenerId once(const std::string& event, Listener listener);
  // Takes the listener off; false when `event` has no such listener.
  bool off(const std::string& event, ListenerId id);
  // Takes every listener of `event` off.
  void removeAllListeners(const std::string& event);

  // Calls the listeners of `event` in the order they were added. False when it had none.
  bool emit(const std::string& event, const Arguments& arguments = {});

  std::size_t listenerCount(const std::string& event) const;
  // The events that have listeners, in name order.
  std::vector<std::string> eventNames() const;

  // The listener limit of every event; 0 means no limit.
  void setMaxListeners(std::size_t limit);
  std::size_t maxListeners() const;

 private:
  struct Entry {
    ListenerId id;
    Listener listener;
  };

  ListenerId add(const std::string& event, Listener listener, bool oneShot);

  mutable std::mutex mutex_;
  std::map<std::string, std::vector<Entry>> events_;
  std::set<ListenerId> oneShot_;  // listeners added by once() that have not run yet
  std::set<std::string> warned_;  // events whose limit was passed (warned once)
  std::size_t maxListeners_ = kDefaultMaxListeners;
  ListenerId nextId_ = 1;
};

// The process-wide emitter, built by init(); reading it before is a programming error (std::logic_error).
EventEmitter& eventEmitter();

// Start-up step: builds eventEmitter(). Later calls do nothing.
void init();

}  // namespace zelkctl::events
