#include "zelkctl/interrupt_takeover.hpp"

#include <chrono>
#include <thread>

#include "common/cancellation.hpp"
#include "pkg/cleanup/cleanup.hpp"

namespace zelkctl {

namespace {

// How long an interrupted run gets to put the previous installation back before the process ends anyway
// (leaving its state file for the next run): a restore unpacks the tree and runs a few systemctl commands
// of 5 seconds each.
constexpr std::chrono::seconds kRollbackBound{90};

void takeOver() {
  cancellation::request();
  // The main flow rolls back and ends the process itself; this returns only when it did not in time.
  std::this_thread::sleep_for(kRollbackBound);
}

}  // namespace

void takeOverInterrupts() { cleanup::setInterruptTakeover(&takeOver); }

void releaseInterrupts() { cleanup::setInterruptTakeover(nullptr); }

}  // namespace zelkctl
