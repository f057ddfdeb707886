/*
 * Tests the HTTP client over loopback: size limits, refused protocols, and which failures count as
 * network errors. Standin serves the well-formed answers, while BadPort plays a peer that breaks
 * the exchange in a chosen way. The last two tests are a pair: one expects the network prefix on
 * broken exchanges, the other expects its absence on requests the client refuses and treats a 502
 * as an ordinary answer.
 */
#include "base/http_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "../../tests/standin/standin.hpp"
#include "base/fs_atomic.hpp"

namespace quillamar::http {
namespace {

using testing::Standin;

// Checks both sides of the limit with a 5000-byte body: 4096 in memory and 4999 to a file are
// refused, while exactly 5000 passes in both.
TEST(HttpClient, BodyLimitsAndProtocols) {
  Standin svc;
  svc.file("/big", std::string(5000, 'x'));
  Request req;
  req.url = svc.url("/big");
  req.max_body = 4096;
  auto limited = send(req);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error(), "response body larger than 4096 bytes");
  req.max_body = 5000;
  ASSERT_TRUE(send(req));

  // The process id keeps test runs going on at the same time from sharing a file.
  std::filesystem::path out = std::filesystem::temp_directory_path() / ("http_client_test_" + std::to_string(::getpid()));
  auto get = [](std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
  };
  auto to_file = [&](uint64_t cap) {
    // Truncating matters because the refused attempt may leave bytes behind, which would spoil the
    // comparison after the second one.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    auto r = send_to_fd(get(svc.url("/big")), fd, cap);
    ::close(fd);
    return r;
  };
  EXPECT_FALSE(to_file(4999));
  auto whole = to_file(5000);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->status, 200);
  EXPECT_TRUE(whole->body.empty()) << "a 2xx body goes to the file only";
  EXPECT_EQ(read_file(out).value_or(""), std::string(5000, 'x'));
  std::filesystem::remove(out);

  for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    EXPECT_FALSE(send(get(url))) << url << " must not be fetched";
  }
}

// A loopback TCP port that misbehaves in one way: bound but not listening (connect is refused),
// accepting and closing at once (the request unread: a reset, or nothing), reading the request
// head and closing (an empty reply), or accepting and never answering (timeout).
class BadPort {
 public:
  enum Mode { kRefuses, kClosesAtOnce, kReadsThenCloses, kSaysNothing };
  explicit BadPort(Mode mode) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is still zero here, so the system picks a free one, and getsockname reads back
    // which.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot bind a loopback port");
    port_ = ntohs(a.sin_port);
    // The bound socket stays open without listening: connections are refused, and no other process
    // can take the port meanwhile.
    if (mode == kRefuses) return;
    ::listen(fd_, 8);
    // Started after the port is known and listening, so the thread sees a finished object and a
    // client can connect at once.
    worker_ = std::thread([this, mode] {
      std::vector<int> held;
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // Waits at most 50 ms at a time, so the thread soon notices stop_ even when no client
        // comes.
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        if (mode == kReadsThenCloses) {
          std::string head;
          char buf[512];
          // Reads up to the blank line that ends the request head. Closing with unread data could
          // reset the connection, whereas this mode wants an orderly close without a reply.
          for (ssize_t n; head.find("\r\n\r\n") == std::string::npos && (n = ::read(c, buf, sizeof buf)) > 0;)
            head.append(buf, static_cast<size_t>(n));
        }
        // Kept open so the client runs into its own timeout; these sockets are closed once the
        // loop ends.
        if (mode == kSaysNothing) held.push_back(c);
        else ::close(c);
      }
      for (int c : held) ::close(c);
    });
  }
  ~BadPort() {
    // The order matters: the thread uses fd_ until it is joined, so the descriptor is closed last.
    // In kRefuses mode no thread was started, hence the joinable test.
    stop_ = true;
    if (worker_.joinable()) worker_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/me"; }

 private:
  int fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

TEST(HttpClient, TransportFailuresAreNetworkErrors) {
  struct Case {
    BadPort::Mode mode;
    std::vector<std::string_view> details;  // the client's own description (one of), after the prefix
  };
  const Case cases[] = {
      {BadPort::kRefuses, {"Couldn't connect to server"}},
      {BadPort::kClosesAtOnce, {"Server returned nothing", "Connection reset by peer"}},
      {BadPort::kReadsThenCloses, {"Server returned nothing"}},
      {BadPort::kSaysNothing, {"Timeout was reached"}},
  };
  for (const auto& c : cases) {
    BadPort port(c.mode);
    Request req;
    req.url = port.url();
    // Ends the silent case; the other modes fail without waiting for it.
    req.total_timeout = std::chrono::milliseconds(300);
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Both calls run before the loop body starts, so each port serves two connections. The memory
    // and file routes must report the same kind of error; the cap of 10 plays no part, as no body
    // arrives.
    for (auto r : {send(req), send_to_fd(req, devnull, 10)}) {
      ASSERT_FALSE(r) << c.details[0];
      EXPECT_TRUE(r.error().starts_with("NetworkError: ")) << r.error();
      EXPECT_TRUE(is_network_error(r.error())) << r.error();
      EXPECT_TRUE(std::any_of(c.details.begin(), c.details.end(),
                              [&](std::string_view d) { return r.error().find(d) != std::string::npos; }))
          << r.error();
    }
    ::close(devnull);
  }
}

TEST(HttpClient, AnswersAndRefusedRequestsAreNotNetworkErrors) {
  Standin svc;
  svc.script({{"path", "/down"}, {"status", 502}, {"body", "<html>"}});
  Request req;
  req.url = svc.url("/down");
  auto answer = send(req);
  ASSERT_TRUE(answer) << "a status is an answer, not a failure: " << answer.error();
  EXPECT_EQ(answer->status, 502);

  svc.file("/big", std::string(5000, 'x'));
  req.url = svc.url("/big");
  req.max_body = 10;
  // Three refusals on this side: a protocol that is not allowed, an address that cannot be used,
  // and a 5000-byte body over the limit of 10. In the last one the server did answer, yet the
  // error must still not count as a network error.
  for (const std::string& url : {std::string("ftp://127.0.0.1/x"), std::string("not a url"), svc.url("/big")}) {
    req.url = url;
    auto r = send(req);
    ASSERT_FALSE(r) << url;
    EXPECT_FALSE(is_network_error(r.error())) << url << ": " << r.error();
  }
}

}  // namespace
}  // namespace quillamar::http
