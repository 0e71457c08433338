#pragma once

// Waiting, behind a seam: workflows wait seconds between attempts, and a fake makes those waits instant
// in unit tests while recording them.

#include <chrono>
#include <thread>

namespace zelkctl {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep(std::chrono::milliseconds duration) = 0;
};

class RealSleeper final : public Sleeper {
 public:
  void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace zelkctl
