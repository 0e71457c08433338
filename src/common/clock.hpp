#pragma once

// Reading the time, behind a seam: code that ages entries asks a `Clock`, and a fake one lets tests move
// time forward without waiting.

#include <chrono>

namespace zelkctl {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // A monotonic instant: never goes backwards, unrelated to the wall clock.
  virtual time_point now() const = 0;
};

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
};

// The process-wide real clock. Never destroyed, so tasks that outlive `main` may still read it.
inline const Clock& steadyClock() {
  static const SteadyClock* const clock = new SteadyClock;
  return *clock;
}

}  // namespace zelkctl
