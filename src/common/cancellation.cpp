#include "common/cancellation.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zelkctl::cancellation {
namespace {

// Never destroyed: the signal task may request cancellation while the main flow ends the process.
struct State {
  std::atomic<bool> requested{false};
  std::mutex mutex;
  std::condition_variable changed;
  // Threads in an unshielded sleepFor, and its signal (for waitForSleeperForTesting).
  int sleepers = 0;
  std::condition_variable sleeping;
  int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
};

State& state() {
  static State* const instance = new State;
  return *instance;
}

thread_local int shieldDepth = 0;

}  // namespace

void request() {
  State& s = state();
  {
    const std::lock_guard lock(s.mutex);
    if (s.requested.exchange(true)) return;
  }
  s.changed.notify_all();
  if (s.wakeFd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(s.wakeFd, &one, sizeof one);
  }
}

bool requested() { return shieldDepth == 0 && state().requested.load(); }

bool everRequested() { return state().requested.load(); }

int wakeDescriptor() { return shieldDepth == 0 ? state().wakeFd : -1; }

bool sleepFor(std::chrono::milliseconds duration) {
  State& s = state();
  std::unique_lock lock(s.mutex);
  if (shieldDepth > 0) {
    // Not woken by a request: sleep the whole time (spurious wake-ups are waited out).
    const auto until = std::chrono::steady_clock::now() + duration;
    while (s.changed.wait_until(lock, until) != std::cv_status::timeout) {
    }
    return true;
  }
  ++s.sleepers;
  s.sleeping.notify_all();
  const bool woken = s.changed.wait_for(lock, duration, [&] { return s.requested.load(); });
  --s.sleepers;
  return !woken;
}

Error cancelledError() { return Error("interrupted"); }

Shield::Shield() { ++shieldDepth; }
Shield::~Shield() { --shieldDepth; }

void resetForTesting() {
  State& s = state();
  const std::lock_guard lock(s.mutex);
  s.requested = false;
  std::uint64_t value = 0;
  while (s.wakeFd >= 0 && ::read(s.wakeFd, &value, sizeof value) > 0) {
  }
}

bool waitForSleeperForTesting(std::chrono::milliseconds timeout) {
  State& s = state();
  std::unique_lock lock(s.mutex);
  // A sleeper holds the mutex until its wait has begun, so once it is seen here a request wakes it.
  return s.sleeping.wait_for(lock, timeout, [&] { return s.sleepers > 0; });
}

}  // namespace zelkctl::cancellation
