#pragma once

// A clock that stands still until a test moves it.

#include <atomic>
#include <chrono>

#include "common/clock.hpp"

namespace zelkctl::testsupport {

class FakeClock final : public Clock {
 public:
  time_point now() const override { return time_point(std::chrono::nanoseconds(nanos_.load())); }
  void advance(std::chrono::nanoseconds by) { nanos_ += by.count(); }

 private:
  std::atomic<std::int64_t> nanos_{1'000'000'000};
};

}  // namespace zelkctl::testsupport
