// zelkctl_runtime_driver: starts the shared runtime the way the tool does and then behaves as a test asks,
// so unit tests can watch the start-up and send the process real signals.
//
//   zelkctl_runtime_driver trace   prints the start-up trace, one entry a line, and ends normally
//   zelkctl_runtime_driver wait    prints "ready", then waits for a signal forever
//   zelkctl_runtime_driver gated   like wait, but the logging facade writes "<level> <message>" lines and,
//                                  after the first one, waits for a line on standard input before it goes on
//   zelkctl_runtime_driver end     prints "ready", waits for a line on standard input, then ends normally
//   zelkctl_runtime_driver takeover  sets an interrupt takeover that requests cancellation and waits; prints
//                                  "ready", waits for the cancellation, prints "rolled back" and ends the
//                                  process with status 1 itself, as the tool does after a rollback
//   zelkctl_runtime_driver stuck   sets a takeover that writes "took over" and returns at once (a rollback
//                                  that did not end in time); prints "ready" and waits forever
//   zelkctl_runtime_driver finish  sets the takeover of takeover, prints "ready" and waits for a line on
//                                  standard input: an upgrade that goes on to its end. Then prints "finished"
//                                  and ends normally, or, when the takeover asked it to stop, prints "rolled
//                                  back" and ends the process with status 1
//
// Every mode sets an exit hook that writes "exit hook" on standard output. Before wait and gated print
// "ready" (straight to the file descriptor), they leave "unflushed" in the standard output buffer.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "common/cancellation.hpp"
#include "pkg/cleanup/cleanup.hpp"
#include "pkg/log/log.hpp"
#include "pkg/runtime/startup.hpp"

namespace {

// Writes each record on standard error; after the first, waits for a line on standard input.
class GatedSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string line = std::string(spdlog::level::to_string_view(msg.level).data()) + " " +
                             std::string(msg.payload.data(), msg.payload.size()) + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    if (first_) {
      first_ = false;
      std::string ignored;
      std::getline(std::cin, ignored);
    }
  }
  void flush_() override { std::fflush(stderr); }

 private:
  bool first_ = true;
};

void exitHook() { std::cout << "exit hook\n"; }

void waitingTakeover() {
  zelkctl::cancellation::request();
  for (;;) ::pause();
}

void returningTakeover() { std::cout << "took over\n"; }

// Leaves "unflushed" in the output buffer, reports "ready" past the buffer, and waits for a signal.
[[noreturn]] void waitForever() {
  std::cout << "unflushed";
  static_cast<void>(::write(STDOUT_FILENO, "ready\n", 6));
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 2 ? argv[1] : "";
  zelkctl::runtime::startSharedRuntime();
  zelkctl::cleanup::setExitHook(exitHook);
  if (mode == "trace") {
    for (const std::string& entry : zelkctl::runtime::startupTrace()) std::cout << entry << "\n";
    return 0;
  }
  if (mode == "wait") waitForever();
  if (mode == "gated") {
    zelkctl::log::setLogger(std::make_shared<spdlog::logger>("gated", std::make_shared<GatedSink>()));
    waitForever();
  }
  if (mode == "end") {
    std::cout << "ready" << std::endl;
    std::string line;
    std::getline(std::cin, line);
    return 0;
  }
  if (mode == "takeover") {
    zelkctl::cleanup::setInterruptTakeover(waitingTakeover);
    std::cout << "ready" << std::endl;
    while (zelkctl::cancellation::sleepFor(std::chrono::seconds(60))) {
    }
    std::cout << "rolled back" << std::endl;
    ::_exit(1);
  }
  if (mode == "stuck") {
    zelkctl::cleanup::setInterruptTakeover(returningTakeover);
    std::cout << "ready" << std::endl;
    for (;;) ::pause();
  }
  if (mode == "finish") {
    zelkctl::cleanup::setInterruptTakeover(waitingTakeover);
    std::cout << "ready" << std::endl;
    std::string line;
    std::getline(std::cin, line);
    if (zelkctl::cancellation::everRequested()) {
      std::cout << "rolled back" << std::endl;
      ::_exit(1);
    }
    std::cout << "finished" << std::endl;
    return 0;
  }
  std::cerr << "usage: zelkctl_runtime_driver trace|wait|gated|end|takeover|stuck|finish\n";
  return 2;
}
