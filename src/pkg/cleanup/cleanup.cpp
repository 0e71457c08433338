#include "pkg/cleanup/cleanup.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "common/signals.hpp"
#include "pkg/log/log.hpp"

namespace zelkctl::cleanup {
namespace {

struct Entry {
  std::string name;
  Handler handler;
};

struct Registry {
  std::mutex mutex;
  std::vector<Entry> handlers;
  bool started = false;
};

// Never destroyed: the signal task may still use it while the main flow ends the process.
Registry& registry() {
  static Registry* const instance = new Registry;
  return *instance;
}

std::atomic<ExitHook> exitHook{nullptr};
std::atomic<InterruptTakeover> interruptTakeover{nullptr};

// SIGINT, SIGTERM and SIGHUP, but for those the process was started ignoring: whoever started it that way
// (nohup for SIGHUP, a shell for SIGINT of a script's background job) asked for them to change nothing in
// this run. Neither blocked nor waited for, they stay ignored: the kernel drops them.
sigset_t interruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    if (!signalIgnored(signal)) sigaddset(&set, signal);
  }
  return set;
}

[[noreturn]] void flushAndExit() {
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  log::flush();
  ::_exit(1);
}

// A hang-up the tool does not take over ends the process by the signal's default action, as it would
// without the signal task.
[[noreturn]] void dieByHangup() {
  ::signal(SIGHUP, SIG_DFL);
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  ::pthread_sigmask(SIG_UNBLOCK, &hangup, nullptr);
  ::raise(SIGHUP);
  ::_exit(128 + SIGHUP);  // not reached: the default action of SIGHUP ends the process
}

[[noreturn]] void signalTask(sigset_t signals) {
  int received = 0;
  while (::sigwait(&signals, &received) != 0) {
  }
  const InterruptTakeover takeover = interruptTakeover.load();
  if (received == SIGHUP && takeover == nullptr) dieByHangup();
  std::vector<Entry> handlers;
  {
    const std::lock_guard lock(registry().mutex);
    handlers = std::move(registry().handlers);
    registry().handlers.clear();
  }
  for (const Entry& entry : handlers) {
    // The process ends with status 1 whatever a handler does; one that fails does not stop the others.
    try {
      entry.handler();
    } catch (...) {
    }
  }
  if (const ExitHook hook = exitHook.load()) hook();
  // The tool puts back what it was changing and ends the process itself; the takeover returns only when
  // that did not happen in time.
  if (takeover != nullptr) takeover();
  flushAndExit();
}

}  // namespace

void registerHandler(std::string name, Handler handler) {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  r.handlers.push_back(Entry{std::move(name), std::move(handler)});
  if (r.started) return;
  const sigset_t signals = interruptSignals();
  if (const int rc = ::pthread_sigmask(SIG_BLOCK, &signals, nullptr); rc != 0) {
    throw std::system_error(rc, std::generic_category(), "pthread_sigmask");
  }
  // With all three ignored there is nothing to wait for.
  if (::sigisemptyset(&signals) == 0) std::thread(signalTask, signals).detach();
  r.started = true;
}

std::vector<std::string> handlerNames() {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  std::vector<std::string> names;
  names.reserve(r.handlers.size());
  for (const Entry& entry : r.handlers) names.push_back(entry.name);
  return names;
}

bool signalTaskStarted() {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  return r.started;
}

void setExitHook(ExitHook hook) { exitHook.store(hook); }

void setInterruptTakeover(InterruptTakeover takeover) { interruptTakeover.store(takeover); }

}  // namespace zelkctl::cleanup
