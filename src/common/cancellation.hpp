#pragma once

// A process-wide request to stop what the main flow is doing, such as an interrupt during an upgrade. Long
// steps look at it: downloads, archive loops, outside commands (their program is killed) and waits (they
// wake early). A step that notices it fails with `cancelledError()`, and the caller takes its normal
// failure path. Work that puts things back runs under a `Shield`: on that thread the request is not seen,
// so an undo is never cut short.

#include <chrono>

#include "common/error.hpp"

namespace zelkctl::cancellation {

// Asks every later check to fail. Safe from any thread; repeated requests change nothing.
void request();

// Whether cancellation has been requested and the calling thread is not shielded.
bool requested();

// Whether cancellation has been requested, shielded or not (for the run's exit status).
bool everRequested();

// A descriptor that becomes readable once cancellation is requested, for poll loops; -1 on a shielded
// thread (nothing to wait for there). Never closed.
int wakeDescriptor();

// Waits `duration`; returns false when a cancellation request (not shielded) ended the wait early.
bool sleepFor(std::chrono::milliseconds duration);

// The error of a step that stopped because of a cancellation request.
Error cancelledError();

// Hides cancellation from the calling thread while it lives. Nests.
class Shield {
 public:
  Shield();
  ~Shield();
  Shield(const Shield&) = delete;
  Shield& operator=(const Shield&) = delete;
};

// Forgets a request; for tests, which run many cases in one process.
void resetForTesting();

// Waits until a thread sleeps in `sleepFor` where a request would wake it, or until `timeout` passes;
// returns whether one does. For tests that must interrupt a pause once it has begun, not before.
bool waitForSleeperForTesting(std::chrono::milliseconds timeout);

}  // namespace zelkctl::cancellation
