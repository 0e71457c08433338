#pragma once

// Waiting, behind a seam: workflows wait seconds between attempts, and a fake makes those waits instant
// in unit tests while recording them.

#include <chrono>

#include "common/cancellation.hpp"

namespace zelkctl {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep(std::chrono::milliseconds duration) = 0;
};

class RealSleeper final : public Sleeper {
 public:
  // Wakes early when cancellation is requested (see common/cancellation.hpp).
  void sleep(std::chrono::milliseconds duration) override { (void)cancellation::sleepFor(duration); }
};

}  // namespace zelkctl
