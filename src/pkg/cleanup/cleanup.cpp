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

sigset_t interruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

[[noreturn]] void endProcess() {
  if (const ExitHook hook = exitHook.load()) hook();
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  log::flush();
  ::_exit(1);
}

[[noreturn]] void signalTask(sigset_t signals) {
  int received = 0;
  while (::sigwait(&signals, &received) != 0) {
  }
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
  endProcess();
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
  std::thread(signalTask, signals).detach();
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

}  // namespace zelkctl::cleanup
