#pragma once

// The cleanup registry: handlers that run when the process is interrupted (SIGINT) or terminated
// (SIGTERM), after which the process ends with status 1. A hang-up (SIGHUP) ends the process by its
// default action, unless an interrupt takeover is set (see below): then it is handled like the other two.
// A signal of the three that the process was started ignoring (nohup ignores SIGHUP) stays ignored for the
// whole run: it is neither waited for nor acted on, and the kernel drops it.
//
// The first registration blocks the three signals, but for those ignored from the start, on the calling
// thread and starts the signal task, which inherits the block and waits for one of them with sigwait (no
// task starts when all three are ignored). It must therefore happen on the start-up thread before any other
// thread exists: every thread started later inherits the block, so no thread ever takes the signals'
// default action. On the first signal the task runs every handler once, in registration order, while the
// main flow keeps running; signals that arrive meanwhile stay blocked and are ignored. Then it calls the
// exit hook, flushes standard output, standard error and the log, and ends the process with _exit(1):
// static destructors and atexit functions do not run, so nothing tears down state that other tasks are
// still using. A process that ends normally runs no handler.

#include <functional>
#include <string>
#include <vector>

namespace zelkctl::cleanup {

using Handler = std::function<void()>;

// Appends `handler` under `name` (names are for diagnostics and tests). The first call starts the
// signal task (see above).
void registerHandler(std::string name, Handler handler);

// The names of the registered handlers, in registration order.
std::vector<std::string> handlerNames();

// Whether the first registration has set up the signal path: the signal task runs, unless the process was
// started ignoring all three signals and there is nothing for it to wait for.
bool signalTaskStarted();

// A function the signal task calls before it flushes the output and ends the process, such as one that
// puts the terminal back into its normal mode. It runs on the signal task, beside the main flow. Null
// (the default) calls nothing.
using ExitHook = void (*)();
void setExitHook(ExitHook hook);

// While work is under way that has to be undone before the process may end (an upgrade), the tool sets a
// takeover. On SIGINT, SIGTERM or SIGHUP (any of them it waits for) the signal task then runs the handlers
// and the exit hook as always, and calls the takeover instead of ending the process at once. The takeover
// asks the main flow to stop and waits for it to put things back and end the process itself; if the
// takeover returns, the signal task flushes the output and ends the process with status 1. Null (the
// default) sets none.
using InterruptTakeover = void (*)();
void setInterruptTakeover(InterruptTakeover takeover);

}  // namespace zelkctl::cleanup
