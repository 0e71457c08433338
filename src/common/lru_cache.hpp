#pragma once

// A least-recently-used cache whose entries also expire: it holds at most `capacity` entries (adding one
// more evicts the least recently used), and an entry not used for longer than `maxAge` is gone. Expired
// entries are never returned; a reaping task, once asked for, removes them every interval so they do not
// hold memory. Every operation takes the cache's own lock, so any task may use the cache.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/clock.hpp"

namespace zelkctl {

template <class K, class V>
class ExpiringLruCache {
 public:
  // `clock` must outlive the cache (and its reaping task).
  ExpiringLruCache(std::size_t capacity, Clock::time_point::duration maxAge, const Clock& clock = steadyClock())
      : capacity_(capacity), maxAge_(maxAge), clock_(clock) {}
  ExpiringLruCache(const ExpiringLruCache&) = delete;
  ExpiringLruCache& operator=(const ExpiringLruCache&) = delete;
  // Stops the reaping task, if any, and waits for it.
  ~ExpiringLruCache() = default;

  std::size_t capacity() const { return capacity_; }
  Clock::time_point::duration maxAge() const { return maxAge_; }

  // Adds or replaces the entry for `key`, which becomes the most recently used. True when the least
  // recently used entry was evicted to make room.
  bool add(const K& key, V value) {
    const std::lock_guard lock(mutex_);
    const auto now = clock_.now();
    if (const auto found = index_.find(key); found != index_.end()) {
      found->second->value = std::move(value);
      found->second->lastUsed = now;
      entries_.splice(entries_.begin(), entries_, found->second);
      return false;
    }
    entries_.push_front(Entry{key, std::move(value), now});
    index_.emplace(key, entries_.begin());
    if (reapInterval_ && !reaper_.joinable()) startReaper(*reapInterval_);
    if (entries_.size() <= capacity_) return false;
    index_.erase(entries_.back().key);
    entries_.pop_back();
    return true;
  }

  // The value for `key`, which becomes the most recently used; nothing when absent or expired.
  std::optional<V> get(const K& key) {
    const std::lock_guard lock(mutex_);
    const auto now = clock_.now();
    const auto found = liveEntry(key, now);
    if (found == entries_.end()) return std::nullopt;
    found->lastUsed = now;
    entries_.splice(entries_.begin(), entries_, found);
    return found->value;
  }

  // The value for `key` without counting as a use; nothing when absent or expired.
  std::optional<V> peek(const K& key) {
    const std::lock_guard lock(mutex_);
    const auto found = liveEntry(key, clock_.now());
    if (found == entries_.end()) return std::nullopt;
    return found->value;
  }

  // True when an entry was removed.
  bool remove(const K& key) {
    const std::lock_guard lock(mutex_);
    const auto found = index_.find(key);
    if (found == index_.end()) return false;
    entries_.erase(found->second);
    index_.erase(found);
    return true;
  }

  // The number of entries held, expired ones not yet reaped included.
  std::size_t size() const {
    const std::lock_guard lock(mutex_);
    return entries_.size();
  }

  // The keys held, least recently used first.
  std::vector<K> keys() const {
    const std::lock_guard lock(mutex_);
    std::vector<K> out;
    out.reserve(entries_.size());
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) out.push_back(it->key);
    return out;
  }

  // One reaping pass: walks from the least recently used end, removes each entry whose last use lies
  // further back than the maximum age, and stops at the first one young enough. Returns how many it removed.
  std::size_t reap() {
    const std::lock_guard lock(mutex_);
    const auto now = clock_.now();
    std::size_t removed = 0;
    while (!entries_.empty() && expired(entries_.back(), now)) {
      index_.erase(entries_.back().key);
      entries_.pop_back();
      ++removed;
    }
    return removed;
  }

  // Asks for the reaping task: a pass every `interval` for as long as the cache exists. The task starts
  // with the first entry, since there is nothing to reap before: a process that never fills the cache
  // runs no thread for it. Call once.
  void startReaping(std::chrono::milliseconds interval) {
    const std::lock_guard lock(mutex_);
    reapInterval_ = interval;
    if (!entries_.empty()) startReaper(interval);
  }

  // True once the reaping task runs.
  bool reaping() const {
    const std::lock_guard lock(mutex_);
    return reaper_.joinable();
  }

 private:
  struct Entry {
    K key;
    V value;
    Clock::time_point lastUsed;
  };
  using Iterator = typename std::list<Entry>::iterator;

  // With the lock held.
  void startReaper(std::chrono::milliseconds interval) {
    reaper_ = std::jthread([this, interval](std::stop_token stop) {
      std::mutex idle;
      std::unique_lock lock(idle);
      std::condition_variable_any tick;
      while (!tick.wait_for(lock, stop, interval, [] { return false; }) && !stop.stop_requested()) reap();
    });
  }

  bool expired(const Entry& entry, Clock::time_point now) const { return now - entry.lastUsed > maxAge_; }

  // The entry for `key` when it is held and alive; an expired one is dropped on the way.
  Iterator liveEntry(const K& key, Clock::time_point now) {
    const auto found = index_.find(key);
    if (found == index_.end()) return entries_.end();
    if (!expired(*found->second, now)) return found->second;
    entries_.erase(found->second);
    index_.erase(found);
    return entries_.end();
  }

  const std::size_t capacity_;
  const Clock::time_point::duration maxAge_;
  const Clock& clock_;
  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<K, Iterator> index_;
  std::optional<std::chrono::milliseconds> reapInterval_;  // set once the reaping task is asked for
  std::jthread reaper_;                                    // last: stopped and joined before the entries go
};

}  // namespace zelkctl
