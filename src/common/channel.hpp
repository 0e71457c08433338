#pragma once

// An unbuffered channel between tasks: a send waits until a receiver has taken its value, and closing
// the channel wakes every waiting sender and receiver. A channel of `Unit` carries no values; closing it
// is the message ("stop").

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace zelkctl {

// The value of a channel that carries no values.
struct Unit {
  bool operator==(const Unit&) const = default;
};

template <class T>
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Hands `value` to one receiver and waits until it has taken it. False, and the value is dropped, when
  // the channel is closed before or while waiting.
  bool send(T value) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return closed_ || !slot_; });
    if (closed_) return false;
    slot_ = std::move(value);
    const unsigned long ticket = ++sent_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return taken_ >= ticket || closed_; });
    if (taken_ >= ticket) return true;
    slot_.reset();  // closed while nobody took it
    return false;
  }

  // Waits for a value; nothing once the channel is closed.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return closed_ || slot_; });
    if (!slot_) return std::nullopt;
    std::optional<T> value = std::move(slot_);
    slot_.reset();
    ++taken_;
    changed_.notify_all();
    return value;
  }

  // Closes the channel. True when this call closed it, false when it was closed already.
  bool close() {
    const std::lock_guard lock(mutex_);
    if (closed_) return false;
    closed_ = true;
    changed_.notify_all();
    return true;
  }

  bool closed() const {
    const std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<T> slot_;
  unsigned long sent_ = 0;
  unsigned long taken_ = 0;
  bool closed_ = false;
};

}  // namespace zelkctl
