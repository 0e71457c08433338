/*
 * Supplies the socket and thread helpers under LocalServer: the listening socket, the thread that
 * serves it, and ready-made answers. answer builds the raw text and reply wraps such text in a
 * handler that sends it through sendAll.
 */
#include "tests/support/local_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include <gtest/gtest.h>

namespace zelkctl::testsupport {

using namespace std::chrono_literals;

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, so the loop drops what went out and sends the rest.
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;  // the client went away
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void waitForClose(int fd, int stopFd) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd fds[] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    // Waits in slices of 100 ms so that the deadline is looked at even when neither descriptor has
    // an event.
    if (::poll(fds, 2, 100) < 0) return;
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      char buffer[512];
      // Bytes that still arrive are read and dropped; only the end of the stream or an error ends
      // the wait here.
      if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
    }
  }
}

int listenOnLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in address is 0, so bind lets the system choose one, and getsockname then writes it
  // back for the caller.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1";
  }
  port = ntohs(address.sin_port);
  return fd;
}

std::thread serverThread(std::function<void()> body) {
  return std::thread([body = std::move(body)] {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // Blocked inside the new thread, before body runs, so the signal mask of the thread that
    // called stays as it was.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    body();
  });
}

LocalServer::Handler reply(std::string raw) {
  return [raw = std::move(raw)](int fd, int) { sendAll(fd, raw); };
}

std::string answer(const std::string& statusLine, const std::string& body) {
  return statusLine + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace zelkctl::testsupport
