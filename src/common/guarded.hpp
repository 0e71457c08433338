#pragma once

// A value that threads set and read whole, each time under a lock: process-wide settings that the program
// hands to a package as it starts and that tests may change between cases.

#include <mutex>
#include <utility>

namespace zelkctl {

template <class T>
class Guarded {
 public:
  void set(T value) {
    const std::scoped_lock lock(mutex_);
    value_ = std::move(value);
  }

  T get() const {
    const std::scoped_lock lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace zelkctl
