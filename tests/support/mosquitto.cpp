/*
 * Runs mosquitto as a child process and follows it through its log file. The constructor picks a
 * port, writes the configuration, starts the child and polls the log until the broker reports that
 * it runs; pause, resume and the destructor then steer the process with signals.
 */
#include "tests/support/mosquitto.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace zelkctl::testsupport {
namespace {

// A loopback port that was free a moment ago.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Binding to port 0 makes the system pick a free one, and getsockname reads it back. For 'ok' to
  // be judged after the close, both results are kept, so a failure leaks no descriptor.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("no free port");
  return ntohs(address.sin_port);
}

}  // namespace

MosquittoBroker::MosquittoBroker() : port_(freePort()) {
  // "user root" keeps a broker started by root from switching to another account, which might not
  // be able to write its log in this directory.
  dir_.write("mosquitto.conf",
             "user root\n"
             "persistence false\n"
             "log_dest file " +
                 dir_ / "mosquitto.log" +
                 "\n"
                 "log_type all\n"
                 "allow_anonymous true\n"
                 "listener " +
                 std::to_string(port_) + " 127.0.0.1\n");
  process_ =
      std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/sbin/mosquitto", "-c", dir_ / "mosquitto.conf"});
  // A broker that exits at once is noticed only when the deadline passes, since just the log is
  // watched.
  if (!waitForLog(" running")) throw std::runtime_error("mosquitto did not start:\n" + log() + process_->err());
}

MosquittoBroker::~MosquittoBroker() {
  // A stopped process does not act on SIGTERM until it is continued, so wait would hang on a
  // paused broker.
  if (paused_) resume();
  process_->signal(SIGTERM);
  process_->wait();
}

std::string MosquittoBroker::url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

void MosquittoBroker::pause() {
  process_->signal(SIGSTOP);
  paused_ = true;
}

void MosquittoBroker::resume() {
  process_->signal(SIGCONT);
  paused_ = false;
}

std::string MosquittoBroker::log() const {
  const std::string text = dir_.read("mosquitto.log");
  // The broker may not have created the file yet; that counts as an empty log, so polling can
  // begin right after the start.
  return text == "<missing>" ? "" : text;
}

// Searches the whole log each time, so a text logged before the call matches at once. To wait for
// a new event, pass a text that is not there yet.
bool MosquittoBroker::waitForLog(const std::string& text) const {
  const auto until = std::chrono::steady_clock::now() + ChildProcess::kDeadline;
  while (log().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace zelkctl::testsupport
