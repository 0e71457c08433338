#pragma once

// A plain HTTP/1.1 server on 127.0.0.1 for one test, and helpers to write raw answers.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zelkctl::testsupport {

// Sends all of `data` on the socket `fd`, stopping quietly when the peer goes away.
void sendAll(int fd, std::string_view data);
// Blocks until the peer closes `fd` or `stopFd` is signalled, at most 30 seconds.
void waitForClose(int fd, int stopFd);
// A listening socket on 127.0.0.1 with a port chosen by the system.
int listenOnLoopback(int& port);
// Runs `body` on a thread that does not take SIGPIPE, so a client that hangs up cannot end the test process.
std::thread serverThread(std::function<void()> body);

// A plain HTTP/1.1 server on 127.0.0.1 for one test. Connections are served one after the other: the request
// head is read, the handler registered for its path writes the raw answer, and the connection is closed.
class LocalServer {
 public:
  // Writes the answer on the connection `fd`; `stopFd` becomes readable when the server stops.
  using Handler = std::function<void(int fd, int stopFd)>;

  explicit LocalServer(std::map<std::string, Handler> routes)
      : routes_(std::move(routes)), stopFd_(::eventfd(0, EFD_CLOEXEC)), listenFd_(listenOnLoopback(port_)) {
    thread_ = serverThread([this] { serve(); });
  }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;
  ~LocalServer() {
    const std::uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    thread_.join();
    ::close(listenFd_);
    ::close(stopFd_);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }

  // The request heads received so far.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      pollfd fds[] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const std::string head = readHead(fd);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(head);
      }
      const std::size_t start = head.find(' ') + 1;
      const std::string path = head.substr(start, head.find(' ', start) - start);
      if (const auto route = routes_.find(path); route != routes_.end()) {
        route->second(fd, stopFd_);
      } else {
        sendAll(fd, "HTTP/1.1 500 No Route\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      }
      ::close(fd);
    }
  }

  std::string readHead(int fd) const {
    std::string head;
    char buffer[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd fds[] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      if (::poll(fds, 2, 10000) <= 0 || fds[1].revents != 0) break;
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    return head;
  }

  std::map<std::string, Handler> routes_;
  int stopFd_;
  int port_ = 0;
  int listenFd_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A handler that writes `raw` and closes the connection.
LocalServer::Handler reply(std::string raw);
// A complete answer with a body and a matching Content-Length.
std::string answer(const std::string& statusLine, const std::string& body);

}  // namespace zelkctl::testsupport
