#pragma once

// A real mosquitto broker on a free loopback port for the life of a test, anonymous and plain TCP, logging
// everything to a file in its own temporary directory.

#include <memory>
#include <string>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelkctl::testsupport {

class MosquittoBroker {
 public:
  // Starts the broker and waits until it accepts connections. Throws std::runtime_error when it cannot.
  MosquittoBroker();
  // Stops the broker (continuing it first if it was paused).
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  int port() const { return port_; }
  // "tcp://127.0.0.1:<port>"
  std::string url() const;

  // Stops and continues the broker process (SIGSTOP, SIGCONT): a paused broker accepts nothing and answers
  // nothing.
  void pause();
  void resume();

  // The broker's log so far.
  std::string log() const;
  // Waits until the log holds `text`; false when the deadline of ChildProcess passed first.
  bool waitForLog(const std::string& text) const;

 private:
  testsupport::TempDir dir_;
  int port_ = 0;
  bool paused_ = false;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace zelkctl::testsupport
