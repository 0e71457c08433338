#pragma once

// While an upgrade changes the device, an interrupt must not end the process half-way: it asks the run to
// stop, and the run puts back what it changed before it ends.

namespace zelkctl {

// Turns the interrupt takeover of the cleanup registry on for this process: from here until
// `releaseInterrupts`, SIGINT, SIGTERM and SIGHUP request cancellation and give the main flow a bounded time
// to roll back and end.
void takeOverInterrupts();
// Turns it off again: an interrupt ends the process once the cleanup handlers have run.
void releaseInterrupts();

}  // namespace zelkctl
