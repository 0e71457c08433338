/*
 * Checks downloads and bounded requests end to end: a test scripts raw HTTP answers on a loopback
 * server, runs `DownloadFile` or `get` against them, and compares error text, file content,
 * permission bits and transfer counts. Small fixtures add what plain answers cannot give: a TLS
 * server with a self-signed certificate, a pseudo-terminal in place of standard error, and a
 * release service that cuts its answers short and honours or ignores `Range`. Some tests change
 * state of the whole process (file size limit, signal handler, standard error, cancellation) and
 * put it back before their first assertion, because a failed ASSERT leaves the test at once.
 */
#include "pkg/httphelper/httphelper.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/cancellation.hpp"
#include "tests/support/files.hpp"
#include "tests/support/local_http_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelkctl::httphelper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::answer;
using testsupport::listenOnLoopback;
using testsupport::LocalServer;
using testsupport::reply;
using testsupport::sendAll;
using testsupport::serverThread;
using testsupport::waitForClose;

using testsupport::permissionsOf;
using testsupport::readFile;
using testsupport::TempDir;

// A reproducible body in which misplaced bytes show. Neighbouring bytes differ by 239 modulo 256,
// and `i / 4096` shifts each 4 KiB block by one more, so byte 0 is 0, byte 1 is 239 and byte 4096
// is 1. Without that term the body would repeat every 256 bytes, and a resume at a wrong multiple
// of 256 could go unnoticed; with it the pattern repeats only after 1 MiB.
std::string testBody(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 7919 + i / 4096) % 256);
  return body;
}

TEST(HttpHelper, download_writes_success_answers_and_refuses_error_answers) {
  const std::string big = testBody(3 * 1024 * 1024 + 123);
  LocalServer server({
      {"/big", reply(answer("HTTP/1.1 200 OK", big))},
      {"/missing", reply(answer("HTTP/1.1 404 Not Found", "no such release"))},
      {"/bare", reply(answer("HTTP/1.1 404", "no reason phrase"))},
      {"/busy", reply(answer("HTTP/1.1 503 Come Back Later", "busy"))},
      {"/unchanged", reply("HTTP/1.1 304 Not Modified\r\nConnection: close\r\n\r\n")},
      {"/moved",
       reply("HTTP/1.1 302 Found\r\nLocation: /small\r\nContent-Length: 5\r\nConnection: close\r\n\r\nmoved")},
      {"/small", reply(answer("HTTP/1.1 200 OK", "small body"))},
      {"/loop", reply("HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")},
      {"/short", reply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly this")},
  });

  struct Case {
    std::string path;
    long code;  // 0: no response
    std::string status;
    std::string error;  // "": success
    std::string content;
  };
  // Redirect answers appear only when following them fails: "/moved" yields the final 200, while
  // "/loop" keeps the last 302 together with the error. "/bare" sends no reason phrase and gets
  // the standard one. "/short" announces 100 bytes and sends the 9 of "only this", hence 91
  // remaining, and the file keeps those 9.
  const Case cases[] = {
      {"/big", 200, "200 OK", "", big},
      {"/missing", 404, "404 Not Found", "download error (http response): 404: 404 Not Found", ""},
      {"/bare", 404, "404 Not Found", "download error (http response): 404: 404 Not Found", ""},
      {"/busy", 503, "503 Come Back Later", "download error (http response): 503: 503 Come Back Later", ""},
      {"/unchanged", 304, "304 Not Modified", "", ""},
      {"/moved", 200, "200 OK", "", "small body"},
      {"/loop", 302, "302 Found",
       "Get \"" + server.url("/loop") + "\": Number of redirects hit maximum amount: Maximum (10) redirects followed",
       ""},
      {"/short", 200, "200 OK",
       "Get \"" + server.url("/short") +
           "\": Transferred a partial file: transfer closed with 91 bytes remaining to read",
       "only this"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    TempDir dir;
    const std::string path = dir / "download";
    // Older content proves that the file is truncated even when the answer brings no body, as for
    // 404 or 304. The file also exists before the call with the default bits, so the 0755 expected
    // below must be set explicitly and cannot come from creating it.
    std::ofstream(path) << "previous content";
    std::ostringstream out;

    // One transfer: resuming is tested on its own below.
    const DownloadResult result = DownloadFile(server.url(c.path), path, 0755, out, DownloadOptions{.retries = 0});

    if (c.code == 0) {
      EXPECT_FALSE(result.response.has_value());
    } else {
      ASSERT_TRUE(result.response.has_value());
      EXPECT_EQ(result.response->StatusCode, c.code);
      EXPECT_EQ(result.response->Status, c.status);
    }
    EXPECT_EQ(result.error.has_value() ? result.error->text() : "", c.error);
    // Compared inside EXPECT_TRUE so that a mismatch prints a size and not 3 MiB of binary data.
    EXPECT_TRUE(readFile(path) == c.content) << "file holds " << readFile(path).size() << " bytes";
    EXPECT_EQ(permissionsOf(path), 0755U);
    EXPECT_EQ(out.str(), "");
  }
}

TEST(HttpHelper, download_abandons_a_transfer_that_stalls) {
  LocalServer server({
      {"/stall",
       [](int fd, int stopFd) {
         // Ten of the announced 1000 bytes arrive and the connection then stays open, so only the
         // stall rule can end this transfer; a close would be reported as a partial file instead.
         sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\nfirst part");
         waitForClose(fd, stopFd);
       }},
      {"/silent", [](int fd, int stopFd) { waitForClose(fd, stopFd); }},
  });
  TempDir dir;

  struct Case {
    std::string path;
    bool response;
    std::string content;
    std::string why;
  };
  // The wording depends on how far the transfer got: with "/stall" an answer and a few bytes
  // arrived, with "/silent" nothing did. Both cases write the same file, so the empty content
  // expected second also shows that "first part" of the first case was truncated away.
  const Case cases[] = {{"/stall", true, "first part", "less than 1024 bytes received in 2s"},
                        {"/silent", false, "", "nothing received for 2s"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::ostringstream out;

    const DownloadResult result =
        DownloadFile(server.url(c.path), dir / "download", 0644, out, DownloadOptions{.stallWindow = 2s, .retries = 0});

    EXPECT_EQ(result.response.has_value(), c.response);
    ASSERT_TRUE(result.error.has_value());
    EXPECT_EQ(result.error->text(), "Get \"" + server.url(c.path) + "\": download stalled: " + c.why);
    EXPECT_EQ(result.error->kind(), Error::Kind::timeout);
    EXPECT_EQ(readFile(dir / "download"), c.content);
  }
}

TEST(HttpHelper, download_without_a_server_leaves_an_empty_file) {
  int port = 0;
  ::close(listenOnLoopback(port));  // a port that nobody listens on
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/zelk";
  TempDir dir;
  std::ostringstream out;

  const DownloadResult result = DownloadFile(url, dir / "zelk", 0777, out, DownloadOptions{.retries = 0});

  EXPECT_FALSE(result.response.has_value());
  ASSERT_TRUE(result.error.has_value());
  // Only the start is compared, since the text after it is libcurl's own detail about the failed
  // connection.
  EXPECT_TRUE(result.error->text().starts_with("Get \"" + url + "\": Couldn't connect to server: "))
      << result.error->text();
  EXPECT_TRUE(fs::exists(dir / "zelk"));
  EXPECT_EQ(readFile(dir / "zelk"), "");
  EXPECT_EQ(out.str(), "");
}

TEST(HttpHelper, download_creates_missing_directories_with_the_mode) {
  LocalServer server({{"/zelk", reply(answer("HTTP/1.1 200 OK", "agent"))}});
  TempDir dir;
  // 0700 differs from the 0750 requested below, so the last permission check can tell an untouched
  // directory from one whose bits were changed.
  fs::permissions(dir.path(), fs::perms(0700));
  std::ostringstream out;

  const DownloadResult result = DownloadFile(server.url("/zelk"), dir / "new/zelk/zelk", 0750, out);

  EXPECT_FALSE(result.error.has_value()) << result.error->text();
  EXPECT_EQ(readFile(dir / "new/zelk/zelk"), "agent");
  EXPECT_EQ(permissionsOf(dir / "new"), 0750U);
  EXPECT_EQ(permissionsOf(dir / "new/zelk"), 0750U);
  EXPECT_EQ(permissionsOf(dir / "new/zelk/zelk"), 0750U);
  EXPECT_EQ(permissionsOf(dir.path()), 0700U);  // an existing directory keeps its bits
  EXPECT_EQ(out.str(), "");
}

TEST(HttpHelper, download_reports_a_path_it_cannot_create) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  fs::create_directory(dir / "sub");

  struct Case {
    std::string path;
    std::string error;
    std::string printed;
  };
  // Three places to fail: a parent of the directory part is a regular file, the directory part
  // itself is a regular file, and the target is a directory. The first two fail while directories
  // are made and print the "mkdir error" line; the third fails at opening the file, after that
  // step, and prints nothing.
  const Case cases[] = {
      {dir / "file/zelk/zelk", "mkdir " + (dir / "file") + ": not a directory",
       "mkdir error  mkdir " + (dir / "file") + ": not a directory\n"},
      {dir / "file/zelk", "mkdir " + (dir / "file/") + ": file exists",
       "mkdir error  mkdir " + (dir / "file/") + ": file exists\n"},
      {dir / "sub", "open " + (dir / "sub") + ": is a directory", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::ostringstream out;

    // The path has to fail before any request is made. If the URL were tried first, the error
    // would start with "Get" and the comparison below would fail.
    const DownloadResult result = DownloadFile("http://127.0.0.1:1/never", c.path, 0777, out);

    EXPECT_FALSE(result.response.has_value());
    ASSERT_TRUE(result.error.has_value());
    EXPECT_EQ(result.error->text(), c.error);
    EXPECT_EQ(out.str(), c.printed);
  }
}

TEST(HttpHelper, download_reports_a_file_that_cannot_take_the_body) {
  LocalServer server({{"/zelk", reply(answer("HTTP/1.1 200 OK", testBody(1024 * 1024)))}});
  TempDir dir;
  std::ostringstream out;
  // Files of this process may not grow past 64 KiB while the download runs; the write fails with EFBIG.
  struct sigaction ignore {
  }, previous{};
  // The default action of SIGXFSZ ends the process; only with the signal ignored does the write
  // return an error that the download can report.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previous);
  rlimit limit{}, saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  limit = saved;
  // Only the soft limit is lowered. An unprivileged process may raise it again up to the hard
  // limit, which keeps its value from `saved`, but could not raise a lowered hard limit back.
  limit.rlim_cur = 64 * 1024;
  ::setrlimit(RLIMIT_FSIZE, &limit);

  const DownloadResult result = DownloadFile(server.url("/zelk"), dir / "zelk", 0777, out);

  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  // The limit and the signal handler are restored above, before this first ASSERT: a failure here
  // returns from the test and would otherwise leave both in force for the tests that follow.
  ASSERT_TRUE(result.response.has_value());
  EXPECT_EQ(result.response->StatusCode, 200);
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(result.error->text(), "write " + (dir / "zelk") + ": file too large");
  // The file ends exactly at the limit: the kernel accepts the part of a write that still fits and
  // refuses what comes after it.
  EXPECT_EQ(fs::file_size(dir / "zelk"), 64U * 1024);
}

// An HTTPS server on 127.0.0.1 whose certificate, made here with the openssl command, no system store trusts.
// It serves one connection: a handshake and, only if the client accepted it, an answer.
class UntrustedTlsServer {
 public:
  // The order matters: certificate, key and listening socket must be ready before the thread
  // starts, because `serveOne` reads them without a lock. Checks here are EXPECT, since ASSERT
  // returns from the function and cannot be used in a constructor.
  explicit UntrustedTlsServer(const TempDir& dir) : stopFd_(::eventfd(0, EFD_CLOEXEC)) {
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1"
        " -keyout '" +
        (dir / "key.pem") + "' -out '" + (dir / "cert.pem") + "' 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    context_ = SSL_CTX_new(TLS_server_method());
    EXPECT_EQ(SSL_CTX_use_certificate_file(context_, (dir / "cert.pem").c_str(), SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(context_, (dir / "key.pem").c_str(), SSL_FILETYPE_PEM), 1);
    // Listening starts before the thread does, so `port_` is already known to `url`, and a client
    // that connects early waits in the queue until the thread accepts it.
    listenFd_ = listenOnLoopback(port_);
    thread_ = serverThread([this] { serveOne(); });
  }
  UntrustedTlsServer(const UntrustedTlsServer&) = delete;
  UntrustedTlsServer& operator=(const UntrustedTlsServer&) = delete;
  ~UntrustedTlsServer() {
    // Writing a non-zero count makes the eventfd readable, which ends the wait for a client that
    // never came. The thread is joined before the descriptors and the context go away, because it
    // may still be using them.
    const std::uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    thread_.join();
    ::close(listenFd_);
    ::close(stopFd_);
    SSL_CTX_free(context_);
  }

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void serveOne() {
    // Waits for a client and for the stop signal together, at most 30 seconds; the stop signal
    // wins when both are ready.
    pollfd fds[] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, 30000) <= 0 || fds[1].revents != 0) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, fd);
    // SSL_accept returns 1 only when the handshake completed. A client that rejects the
    // certificate makes it fail, so no HTTP answer is sent; if one were accepted, its text would
    // turn up in the downloaded file.
    if (SSL_accept(ssl) == 1) {
      const std::string raw = answer("HTTP/1.1 200 OK", "served without verification");
      SSL_write(ssl, raw.data(), static_cast<int>(raw.size()));
      SSL_shutdown(ssl);
    }
    // The descriptor is closed separately below because SSL_set_fd does not hand over its
    // ownership: SSL_free leaves it open.
    SSL_free(ssl);
    ::close(fd);
  }

  int stopFd_;
  SSL_CTX* context_ = nullptr;
  int port_ = 0;
  int listenFd_ = -1;
  std::thread thread_;
};

TEST(HttpHelper, download_refuses_a_certificate_the_system_does_not_trust) {
  TempDir dir;
  UntrustedTlsServer server(dir);
  std::ostringstream out;

  // Runs with the default options, which allow five retries. The server handles a single
  // connection, so a retry would not meet the certificate failure again and the error text below
  // would differ: the expected text also shows that this failure is final.
  const DownloadResult result = DownloadFile(server.url("/zelk"), dir / "zelk", 0777, out);

  EXPECT_FALSE(result.response.has_value());
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(result.error->text(), "Get \"" + server.url("/zelk") +
                                      "\": SSL peer certificate or SSH remote key was not OK: SSL certificate "
                                      "problem: self-signed certificate");
  EXPECT_EQ(readFile(dir / "zelk"), "");
  EXPECT_EQ(out.str(), "");
}

// Points standard error at a new pseudo-terminal for its lifetime and collects what was written there.
class TerminalStderr {
 public:
  TerminalStderr() {
    termios settings{};
    // Raw mode switches off output processing, so a newline arrives as "\n" and not as "\r\n"; the
    // test compares the exact end of the progress line.
    cfmakeraw(&settings);
    EXPECT_EQ(::openpty(&master_, &slave_, nullptr, &settings, nullptr), 0);
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
    // Flushes what is still buffered, so that earlier output goes to the old standard error and
    // does not mix with the collected text.
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(slave_, STDERR_FILENO);
  }
  TerminalStderr(const TerminalStderr&) = delete;
  TerminalStderr& operator=(const TerminalStderr&) = delete;
  ~TerminalStderr() {
    restore();
    ::close(master_);
  }

  // Puts standard error back and returns what the terminal received.
  std::string finish() {
    // The slave side has to be closed before reading starts, so nothing more can be added. What
    // was written stays readable from the master side.
    restore();
    std::string text;
    char buffer[4096];
    // Ends when the terminal is drained: the master is non-blocking, so a read without data fails
    // instead of waiting. Nothing is read before this point, so the text drawn has to fit in the
    // pseudo-terminal's buffer, or the writer would block.
    for (ssize_t got; (got = ::read(master_, buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(got));
    return text;
  }

 private:
  void restore() {
    // Makes a second call harmless: `finish` restores first and the destructor calls this again,
    // when `slave_` is already closed and its number may belong to another file.
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(slave_);
    saved_ = -1;
  }

  int master_ = -1;
  int slave_ = -1;
  int saved_ = -1;
};

TEST(HttpHelper, download_shows_progress_only_on_a_terminal) {
  const std::string body = testBody(2 * 1024 * 1024);
  LocalServer server({{"/zelk-assets.tar.gz", reply(answer("HTTP/1.1 200 OK", body))}});
  TempDir dir;
  std::ostringstream out;

  TerminalStderr terminal;
  const DownloadResult onTerminal = DownloadFile(server.url("/zelk-assets.tar.gz"), dir / "a.tar.gz", 0644, out);
  // Standard error must be back in place before CaptureStderr redirects it to a file; the second
  // download then runs without a terminal and has to stay silent.
  const std::string drawn = terminal.finish();
  testing::internal::CaptureStderr();
  const DownloadResult elsewhere = DownloadFile(server.url("/zelk-assets.tar.gz"), dir / "b.tar.gz", 0644, out);
  const std::string written = testing::internal::GetCapturedStderr();

  EXPECT_FALSE(onTerminal.error.has_value());
  EXPECT_FALSE(elsewhere.error.has_value());
  // The label is the name of the target file, not the last part of the URL, which is
  // "zelk-assets.tar.gz".
  EXPECT_TRUE(drawn.starts_with("\ra.tar.gz  ")) << drawn;
  EXPECT_NE(drawn.find("2.0 MiB / 2.0 MiB  100%  "), std::string::npos) << drawn;
  EXPECT_TRUE(drawn.ends_with("/s\n")) << drawn;
  EXPECT_EQ(written, "");
  EXPECT_EQ(out.str(), "");
}

// ----- resumed transfers -----

// A release service whose answers to one path follow a script: the n-th request gets `cuts[n]` bytes of its
// answer's body before the connection closes (all of it past the end of `cuts`). A `Range: bytes=N-` request
// whose `If-Range` (if any) matches the current validator is answered 206 from N, unless ranges are ignored.
// From request `changeAt` on, the resource is `changed` with the validator `changedEtag`.
struct ResumeScript {
  std::string body;
  std::vector<std::size_t> cuts{};
  // The quotes are part of the validator, because it is compared with the `If-Range` header
  // exactly as sent. An empty `etag` or `lastModified` leaves that header out of the answer.
  std::string etag = "\"v1\"";
  std::string lastModified{};
  bool honourRanges = true;
  std::size_t changeAt = SIZE_MAX;
  std::string changed{};
  std::string changedEtag = "\"v2\"";
};

// Returns the value of a request header, or an empty string when it is absent. The name is matched
// with its exact case and must follow a line break, so that "Range" does not match inside
// "If-Range".
std::string headerValue(const std::string& head, const std::string& name) {
  const std::size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  // The 4 covers the line break before the name and the ": " after it: for "Range" the value
  // starts 9 characters after `at`.
  const std::size_t start = at + name.size() + 4;
  return head.substr(start, head.find("\r\n", start) - start);
}

class ScriptedRelease {
 public:
  explicit ScriptedRelease(ResumeScript script)
      : script_(std::move(script)), server_({{"/bundle", [this](int fd, int) { answer(fd); }}}) {}

  std::string url() const { return server_.url("/bundle"); }
  std::vector<std::string> requests() const { return server_.requests(); }

 private:
  void answer(int fd) {
    // Counts requests from 0, to match the indexes of `cuts` and `changeAt`. The last recorded
    // request is the one being answered as long as the client sends them one after another, which
    // a download does.
    const std::size_t turn = turns_++;
    const std::string head = server_.requests().back();
    const bool changed = turn >= script_.changeAt;
    const std::string& body = changed ? script_.changed : script_.body;
    const std::string& etag = changed ? script_.changedEtag : script_.etag;
    const std::string range = headerValue(head, "Range");
    const std::string ifRange = headerValue(head, "If-Range");
    // Decides whether the client's earlier bytes still belong to the current body. A request
    // without `If-Range` counts as current; a date matches only while the resource is unchanged,
    // since `changed` has no date of its own.
    const bool current = ifRange.empty() || (!etag.empty() && ifRange == etag) ||
                         (!changed && !script_.lastModified.empty() && ifRange == script_.lastModified);
    std::size_t from = 0;
    std::string raw;
    if (script_.honourRanges && range.starts_with("bytes=") && current) {
      // Drops "bytes=" and lets stoul stop at the dash: "bytes=300000-" gives 300000. For a body
      // of 716800 bytes the answer then says "bytes 300000-716799/716800".
      from = std::stoul(range.substr(6));
      raw = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
            std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) + "\r\n";
    } else {
      raw = "HTTP/1.1 200 OK\r\n";
    }
    if (!etag.empty()) raw += "ETag: " + etag + "\r\n";
    if (!script_.lastModified.empty()) raw += "Last-Modified: " + script_.lastModified + "\r\n";
    const std::string rest = body.substr(from);
    // Announces the whole remainder although a cut may send less; that difference is how the
    // client notices that the transfer ended early.
    raw += "Content-Length: " + std::to_string(rest.size()) + "\r\nConnection: close\r\n\r\n";
    // A cut counts from where this answer starts, not from the start of the body: cuts of 100000,
    // 200000 and 300000 end at offsets 100000, 300000 and 600000, and a fourth answer brings the
    // rest.
    raw += rest.substr(0, turn < script_.cuts.size() ? script_.cuts[turn] : rest.size());
    sendAll(fd, raw);
  }

  ResumeScript script_;
  std::size_t turns_ = 0;
  // Declared last so that the script and the counter its handler uses are constructed before it
  // and destroyed after it.
  LocalServer server_;
};

TEST(HttpHelper, a_download_cut_short_resumes_where_it_ended_unless_the_resource_changed) {
  const std::string body = testBody(700 * 1024);
  // Shifted by one byte against `body`, so old bytes left in the file at the front would show up
  // as a difference.
  const std::string changed = testBody(650 * 1024).substr(1) + "!";
  const std::string date = "Wed, 21 Oct 2026 07:28:00 GMT";
  struct Case {
    std::string name;
    ResumeScript script;
    std::string expected;
    int transfers;
    std::uint64_t received;
    // The Range and If-Range headers of the second request.
    std::string range;
    std::string ifRange;
  };
  // `received` tells a resume from a restart. After a cut at 300000 a true resume adds up to
  // 716800 bytes, each received once; when the server ignores the range, 300000 + 716800 = 1016800
  // arrive. A weak ETag cannot guard a resume, so the second request there carries neither `Range`
  // nor `If-Range`.
  const Case cases[] = {
      {"cut once", {body, {300000}}, body, 2, body.size(), "bytes=300000-", "\"v1\""},
      {"cut three times", {body, {100000, 200000, 300000}}, body, 4, body.size(), "bytes=100000-", "\"v1\""},
      {"dates only", {body, {300000}, "", date}, body, 2, body.size(), "bytes=300000-", date},
      {"ranges ignored",
       {body, {300000}, "\"v1\"", "", false},
       body,
       2,
       300000 + body.size(),
       "bytes=300000-",
       "\"v1\""},
      {"changed in between",
       {body, {300000}, "\"v1\"", "", true, 1, changed},
       changed,
       2,
       300000 + changed.size(),
       "bytes=300000-",
       "\"v1\""},
      {"weak validator only", {body, {300000}, "W/\"v1\""}, body, 2, 300000 + body.size(), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRelease server(c.script);
    TempDir dir;
    std::ostringstream out;
    DownloadStats stats;

    const DownloadResult result =
        DownloadFile(server.url(), dir / "bundle", 0600, out, DownloadOptions{.firstPause = 10ms}, &stats);

    EXPECT_FALSE(result.error.has_value()) << result.error->text();
    ASSERT_TRUE(result.response.has_value());
    // Stays 200 even when the later transfers were answered 206: the response is that of the
    // answer the body began with.
    EXPECT_EQ(result.response->StatusCode, 200);
    EXPECT_TRUE(readFile(dir / "bundle") == c.expected) << readFile(dir / "bundle").size() << " bytes";
    EXPECT_EQ(stats.transfers, c.transfers);
    EXPECT_EQ(stats.bytesReceived, c.received);
    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), static_cast<std::size_t>(c.transfers));
    EXPECT_EQ(headerValue(requests[0], "Range"), "");
    EXPECT_EQ(headerValue(requests[1], "Range"), c.range);
    EXPECT_EQ(headerValue(requests[1], "If-Range"), c.ifRange);
  }
}

TEST(HttpHelper, a_download_cut_more_often_than_it_may_be_tried_fails_with_the_last_failure) {
  const std::string body = testBody(64 * 1024);
  // Two retries make three transfers, from offsets 0, 1000 and 2000. The last leaves 65536 - 3000
  // = 62536 bytes missing, the number in the error. The fourth cut would make one more attempt
  // fail too, so a retry too many changes both the count and the text.
  ScriptedRelease server({body, {1000, 1000, 1000, 1000}});
  TempDir dir;
  std::ostringstream out;
  DownloadStats stats;

  const DownloadResult result =
      DownloadFile(server.url(), dir / "bundle", 0600, out, DownloadOptions{.retries = 2, .firstPause = 10ms}, &stats);

  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(result.error->text(), "Get \"" + server.url() + "\": Transferred a partial file: transfer closed with " +
                                      std::to_string(body.size() - 3000) + " bytes remaining to read");
  EXPECT_EQ(stats.transfers, 3);
  EXPECT_EQ(readFile(dir / "bundle"), body.substr(0, 3000)) << "the file keeps what arrived";
}

TEST(HttpHelper, a_transfer_that_broke_off_after_its_last_byte_needs_nothing_more) {
  // Chunked, so only the missing last chunk tells that the body was complete; the resume is refused with
  // the body's length.
  const std::string body = testBody(10000);
  int turn = 0;
  LocalServer server({{"/bundle", [&](int fd, int) {
                         if (turn++ == 0) {
                           // A chunk's size is written in hexadecimal: 10000 becomes 2710. The
                           // closing chunk of size 0 is left out, so the client has every byte but
                           // cannot yet know it.
                           std::ostringstream chunk;
                           chunk << std::hex << body.size();
                           sendAll(fd, "HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                           chunk.str() + "\r\n" + body + "\r\n");
                         } else {
                           sendAll(fd,
                                   "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */10000\r\n"
                                   "Content-Length: 0\r\nConnection: close\r\n\r\n");
                         }
                       }}});
  TempDir dir;
  std::ostringstream out;
  DownloadStats stats;

  const DownloadResult result =
      DownloadFile(server.url("/bundle"), dir / "bundle", 0600, out, DownloadOptions{.firstPause = 10ms}, &stats);

  EXPECT_FALSE(result.error.has_value()) << result.error->text();
  EXPECT_EQ(readFile(dir / "bundle"), body);
  EXPECT_EQ(stats.transfers, 2);
  ASSERT_EQ(server.requests().size(), 2U);
  EXPECT_EQ(headerValue(server.requests()[1], "Range"), "bytes=10000-");
}

TEST(HttpHelper, a_trickle_counts_as_a_stall_and_a_slow_link_that_keeps_up_does_not) {
  // 100 bytes a second against 2 000: the rule asks for 1 KiB in every second here.
  const auto trickle = [](std::size_t piece) {
    return [piece](int fd, int stopFd) {
      sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 6000\r\nConnection: close\r\n\r\n");
      const std::string bytes(piece, 'z');
      for (std::size_t sent = 0; sent < 6000; sent += piece) {
        // MSG_NOSIGNAL turns a closed connection into an error return; without it SIGPIPE could
        // end the test process.
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) return;  // the client gave up
        // The poll serves as the pause between pieces and ends the handler early when the server
        // is being stopped.
        pollfd stop{stopFd, POLLIN, 0};
        if (::poll(&stop, 1, 100) != 0) return;
      }
    };
  };
  // Ten pieces a second give 100 and 2000 bytes, on either side of 1024. The slow body takes 30
  // pieces, about 3 seconds, so it has to pass the one-second rule several times.
  LocalServer server({{"/trickle", trickle(10)}, {"/slow", trickle(200)}});
  TempDir dir;
  std::ostringstream out;
  const DownloadOptions options{.stallWindow = 1s, .retries = 0};

  const DownloadResult trickled = DownloadFile(server.url("/trickle"), dir / "trickle", 0600, out, options);
  const DownloadResult slow = DownloadFile(server.url("/slow"), dir / "slow", 0600, out, options);

  ASSERT_TRUE(trickled.error.has_value());
  EXPECT_EQ(trickled.error->text(),
            "Get \"" + server.url("/trickle") + "\": download stalled: less than 1024 bytes received in 1s");
  EXPECT_EQ(trickled.error->kind(), Error::Kind::timeout);
  EXPECT_FALSE(slow.error.has_value()) << slow.error->text();
  EXPECT_EQ(readFile(dir / "slow"), std::string(6000, 'z'));
}

TEST(HttpHelper, an_interrupt_ends_a_download_during_the_pause_between_transfers) {
  const std::string body = testBody(64 * 1024);
  ScriptedRelease server({body, {1000, 1000}});
  TempDir dir;
  std::ostringstream out;
  DownloadStats stats;
  // The interrupt comes once the download sleeps in its pause after the first transfer, not at a guess.
  bool pausing = false;
  std::thread interrupter([&pausing] {
    // The request is made even if no pause begins within 20 seconds, so the test still ends and
    // `pausing` tells what went wrong.
    pausing = cancellation::waitForSleeperForTesting(20s);
    cancellation::request();
  });

  const auto started = std::chrono::steady_clock::now();
  const DownloadResult result =
      DownloadFile(server.url(), dir / "bundle", 0600, out, DownloadOptions{.firstPause = 60s}, &stats);
  const auto took = std::chrono::steady_clock::now() - started;
  // Joining first makes `pausing` readable without a race. The reset comes before the assertions
  // so that the pending request cannot end downloads of later tests.
  interrupter.join();
  cancellation::resetForTesting();

  EXPECT_TRUE(pausing) << "the download never paused";
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(result.error->text(), "Get \"" + server.url() + "\": interrupted");
  // 30 seconds lies between the 20 the interrupter may wait and the 60 of the pause, so a pause
  // that ran its full length fails.
  EXPECT_LT(took, 30s) << "the pause is cut short";
  EXPECT_EQ(stats.transfers, 1);
  EXPECT_EQ(server.requests().size(), 1U);
  EXPECT_EQ(readFile(dir / "bundle"), body.substr(0, 1000)) << "the first transfer ended before the interrupt";
}

TEST(HttpHelper, get_returns_any_answer_with_its_body_and_sends_the_headers) {
  LocalServer server({
      {"/monitor", reply(answer("HTTP/1.1 500 Internal Server Error", R"({"nimbry":{"is_connected":true}})"))},
      {"/old", reply("HTTP/1.1 301 Moved Permanently\r\nLocation: /releases\r\nContent-Length: 0\r\n\r\n")},
      {"/releases", reply(answer("HTTP/1.1 200 OK", R"(["4.1.0","4.2.0"])"))},
  });

  struct Case {
    std::string path;
    long code;
    std::string status;
    std::string body;
  };
  // A 500 is a result here and not an error, unlike in a download, and its body is kept. "/old"
  // reports the status of the redirect's target.
  const Case cases[] = {
      {"/monitor", 500, "500 Internal Server Error", R"({"nimbry":{"is_connected":true}})"},
      {"/old", 200, "200 OK", R"(["4.1.0","4.2.0"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);

    const Result<GetResponse> response = get(server.url(c.path), {"Accept: application/json"}, 5s);

    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_EQ(response->StatusCode, c.code);
    EXPECT_EQ(response->Status, c.status);
    EXPECT_EQ(response->Body, c.body);
  }
  // Three requests were made for two calls; the loop also covers the one that followed the
  // redirect, which must carry the header as well.
  for (const std::string& request : server.requests()) {
    EXPECT_NE(request.find("\r\nAccept: application/json\r\n"), std::string::npos) << request;
  }
}

TEST(HttpHelper, get_refuses_an_answer_larger_than_the_bound) {
  const std::string atBound(kMaxAnswerBytes, 'x');
  const std::string pastBound(kMaxAnswerBytes + 1, 'x');
  // "/at" and "/past" differ by one byte, to pin the bound itself. "/endless" announces no length
  // and sends up to 4 MiB, so the limit has to act on the bytes as they arrive.
  LocalServer server({
      {"/at", reply(answer("HTTP/1.1 200 OK", atBound))},
      {"/past", reply(answer("HTTP/1.1 200 OK", pastBound))},
      {"/endless",
       [](int fd, int) {
         sendAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
         const std::string chunk(64 * 1024, 'y');
         for (int i = 0; i < 64; ++i) sendAll(fd, chunk);
       }},
  });

  const Result<GetResponse> at = get(server.url("/at"), {}, 5s);
  ASSERT_TRUE(at.has_value()) << at.error().text();
  EXPECT_EQ(at->Body.size(), kMaxAnswerBytes);

  for (const std::string path : {"/past", "/endless"}) {
    SCOPED_TRACE(path);
    const Result<GetResponse> response = get(server.url(path), {}, 5s);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().text(), "Get \"" + server.url(path) + "\": answer larger than 1048576 bytes");
  }
}

TEST(HttpHelper, get_fails_when_the_answer_is_late_or_incomplete) {
  LocalServer server({
      {"/late", [](int fd, int stopFd) { waitForClose(fd, stopFd); }},
      {"/short", reply("HTTP/1.1 200 OK\r\nContent-Length: 50\r\nConnection: close\r\n\r\n[\"4.1")},
  });

  struct Case {
    std::string path;
    std::string errorStart;
    Error::Kind kind;
  };
  // The timeout text goes on with the measured time, so only its start is compared. "/short" sends
  // 5 of 50 bytes, hence 45 remaining, and is of kind `other` because the connection ended before
  // the limit did.
  const Case cases[] = {
      {"/late", "Get \"" + server.url("/late") + "\": Timeout was reached: Operation timed out after ",
       Error::Kind::timeout},
      {"/short",
       "Get \"" + server.url("/short") +
           "\": Transferred a partial file: transfer closed with 45 bytes remaining to read",
       Error::Kind::other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);

    const Result<GetResponse> response = get(server.url(c.path), {}, 500ms);

    ASSERT_FALSE(response.has_value());
    EXPECT_TRUE(response.error().text().starts_with(c.errorStart)) << response.error().text();
    EXPECT_EQ(response.error().kind(), c.kind);
  }
}

}  // namespace
}  // namespace zelkctl::httphelper
