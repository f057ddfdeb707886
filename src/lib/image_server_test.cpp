#include "image_server.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "../../tests/standin/opener_shell.hpp"
#include "../../tests/standin/result_print.hpp"
#include "base/http_client.hpp"
#include "base/runtime.hpp"

namespace quillamar {
namespace {

using testing::OpenerShell;
using testing::show;

// An HTTP error status still comes back as a successful Result, so callers can check for 404; only
// a failed exchange, such as a refused connection or the five-second limit, is an error.
Result<http::Response> get(const std::string& url) {
  http::Request req;
  req.url = url;
  req.total_timeout = std::chrono::milliseconds(5000);
  return http::send(req);
}

std::string origin_of(const std::string& url) { return url.substr(0, url.find('/', std::string("http://").size())); }

// The server closes right after its answer or its deadline; wait until the port refuses.
bool refuses_soon(const std::string& url) {
  // The pauses add up to about five seconds. Each try is a real GET, so probing an unused image
  // address would itself consume the image.
  for (int i = 0; i < 100; ++i) {
    if (!get(url)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(ImageServer, AnswersOnlyItsRandomPathOnce) {
  // The explicit length keeps the zero byte inside the image; built from the bare literal, the
  // string would end after "PNG".
  auto url = serve_image_once("image/png;foo=bar", std::string("\x89PNG\0\x01", 6));
  ASSERT_TRUE(url) << url.error();
  EXPECT_TRUE(std::regex_match(*url, std::regex(R"(http://127\.0\.0\.1:\d+/[0-9a-f]{64})"))) << *url;
  auto other = serve_image_once("image/png", "x");
  ASSERT_TRUE(other);
  EXPECT_NE(url->substr(url->rfind('/')), other->substr(other->rfind('/'))) << "each server has its own path";

  // These run before the right GET to show that a 404 does not use up the answer. The last one
  // extends the right path by one character, so a mere prefix match would be caught.
  for (const std::string& wrong : {origin_of(*url) + "/", origin_of(*url) + "/favicon.ico", *url + "x"}) {
    auto r = get(wrong);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 404) << wrong;
  }
  auto hit = get(*url);
  ASSERT_TRUE(hit) << hit.error();
  EXPECT_EQ(hit->status, 200);
  EXPECT_EQ(hit->body, std::string("\x89PNG\0\x01", 6));
  EXPECT_EQ(hit->header("Content-Type"), "image/png;foo=bar");
  EXPECT_EQ(hit->header("Content-Length"), "6");
  EXPECT_EQ(hit->header("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(hit->header("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(refuses_soon(*url)) << "one answer only";
}

TEST(ImageServer, GivesUpAfterItsDeadline) {
  // Long enough for the first request to arrive on a loaded machine (a sanitizer build under CI).
  auto url = serve_image_once("image/gif", "GIF89a", std::chrono::milliseconds(1500));
  ASSERT_TRUE(url);
  // A wrong path leaves the image unserved, so the closing seen below comes from the deadline and
  // not from an answer.
  auto before = get(origin_of(*url) + "/nope");
  ASSERT_TRUE(before) << "listening until the deadline";
  EXPECT_EQ(before->status, 404);
  EXPECT_TRUE(refuses_soon(origin_of(*url) + "/nope"));
}

// A client that sends half a request and waits: the server holds a connection it cannot answer.
struct HalfRequest {
  // Declared before the socket, which is built on it and must be destroyed first.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket{io};
  explicit HalfRequest(const std::string& url) {
    // The last colon precedes the port, and stoi stops at the slash: "8080/ab" gives 8080.
    auto port = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
    // The blank line that would end the request head is left out, so the server keeps waiting for
    // more.
    boost::asio::write(socket, boost::asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n")));
  }
  // True when the server closed the connection (end of stream) rather than answering.
  bool closed_by_server() {
    char c;
    boost::system::error_code ec;
    // Blocks until a byte arrives or the connection ends. A received byte leaves the error clear,
    // which gives false; a close may show up as a reset instead of an end of stream, so both
    // count.
    socket.read_some(boost::asio::buffer(&c, 1), ec);
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }
};

TEST(ImageServer, HeadLeavesTheAnswerForTheGet) {
  auto url = serve_image_once("image/png", "PNGDATA");
  ASSERT_TRUE(url);
  // Two rounds, so that a HEAD that used up the answer would make the second one fail.
  for (int i = 0; i < 2; ++i) {
    http::Request head;
    head.url = *url;
    head.method = "HEAD";
    head.total_timeout = std::chrono::milliseconds(5000);
    auto probed = http::send(head);
    ASSERT_TRUE(probed) << probed.error();
    EXPECT_EQ(probed->status, 200);
    EXPECT_EQ(probed->header("Content-Type"), "image/png");
    EXPECT_EQ(probed->header("Content-Length"), "7");
    EXPECT_EQ(probed->body, "");
  }
  auto hit = get(*url);
  ASSERT_TRUE(hit) << "the GET after a HEAD is still answered: " << hit.error();
  EXPECT_EQ(hit->status, 200);
  EXPECT_EQ(hit->body, "PNGDATA");
  EXPECT_TRUE(refuses_soon(*url)) << "the GET was the one answer";
}

TEST(ImageServer, ClosesAConnectionThatSendsNoRequestHead) {
  auto url = serve_image_once("image/png", "x");
  ASSERT_TRUE(url);
  HalfRequest idle(*url);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.closed_by_server());
  const auto waited = std::chrono::steady_clock::now() - started;
  // The clock starts only after the connection was made and the half request written, so the
  // measured wait can fall slightly short of the timeout. With 5000 ms, the accepted range is 4500
  // ms up to 8000 ms.
  EXPECT_GE(waited, kImageServerHeadTimeout - std::chrono::milliseconds(500));
  EXPECT_LT(waited, kImageServerHeadTimeout + std::chrono::seconds(3));
  auto hit = get(*url);
  ASSERT_TRUE(hit) << hit.error();
  EXPECT_EQ(hit->status, 200) << "the image is still there for the real request";
}

TEST(ImageServer, IdleConnectionsCannotKeepTheBrowserOut) {
  auto url = serve_image_once("image/png", "PNGDATA");
  ASSERT_TRUE(url);
  std::vector<std::unique_ptr<HalfRequest>> idle;
  // Opens 16 + 8 = 24 connections, more than the server holds at once, and the vector keeps the
  // client ends open during the GET.
  for (size_t i = 0; i < kImageServerConnections + 8; ++i) idle.push_back(std::make_unique<HalfRequest>(*url));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // all of them accepted and waiting
  http::Request req;
  req.url = *url;
  // Idle connections would need 5000 ms to time out, so a success within 1500 ms means room was
  // made for the new one.
  req.total_timeout = std::chrono::milliseconds(1500);  // far below the head timeout
  const auto started = std::chrono::steady_clock::now();
  auto hit = http::send(req);
  ASSERT_TRUE(hit) << hit.error();
  EXPECT_EQ(hit->status, 200);
  EXPECT_EQ(hit->body, "PNGDATA");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
}

TEST(ImageServer, StoppingTheOwnerClosesPendingServersAndJoinsTheirThreads) {
  auto owner = std::make_unique<ImageServers>();
  // With an hour to go, neither server can end by its deadline during the test; only stop()
  // explains the closing.
  auto url = owner->serve("image/png", "x", std::chrono::hours(1));
  auto other = owner->serve("image/png", "y", std::chrono::hours(1));
  ASSERT_TRUE(url && other);
  EXPECT_EQ(owner->threads(), 2u);
  HalfRequest pending(*url);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the server reads the half request

  auto started = std::chrono::steady_clock::now();
  owner->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "stop does not wait for the deadline";
  EXPECT_EQ(owner->threads(), 0u);
  EXPECT_TRUE(pending.closed_by_server());
  EXPECT_FALSE(get(*other)) << "the idle server is closed as well";
  auto after = owner->serve("image/png", "z");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "Serveris: the application is shutting down");
  owner.reset();  // a second stop by the destructor is harmless
}

TEST(ImageServer, FinishedServersAreJoinedByTheNextServe) {
  ImageServers owner;
  auto first = owner.serve("image/png", "x", std::chrono::milliseconds(50));
  ASSERT_TRUE(first);
  // Whether the 50 ms deadline passes or a probe fetches the image first, the server ends.
  EXPECT_TRUE(refuses_soon(*first));
  // A refusing port does not yet prove that the thread has finished, so it gets a moment before
  // the next serve() looks for ended ones.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto second = owner.serve("image/png", "y");
  ASSERT_TRUE(second);
  EXPECT_EQ(owner.threads(), 1u) << "the ended server's thread was joined, not kept";
}

TEST(ImageServer, RasterTypesOnly) {
  // Case and parameters are accepted, but a line break or control character is not: the type is
  // sent back in the Content-Type header, where a line break would start another header.
  const std::pair<const char*, bool> cases[] = {
      {"image/png", true},        {"IMAGE/JPEG ; q=1", true}, {"image/webp", true},   {"image/gif", true},
      {"image/svg+xml", false},   {"text/html", false},       {"", false},            {"image/png\r\nX-A: b", false},
      {"image/pngx", false},      {"image/png\x7f", false},
  };
  for (const auto& [type, ok] : cases) EXPECT_EQ(is_servable_image_type(type), ok) << type;
}

TEST(ImageServer, OpenImageInBrowserCommand) {
  auto shell = std::make_shared<OpenerShell>();
  // Every run shares one shell, so opened_urls grows across the calls and url_result applies to
  // the later ones.
  auto run = [&](const std::string& data_url) {
    return block_on(cmd_open_image_in_browser(Invocation{"open_image_in_browser",
                                                          std::make_shared<Json>(Json{{"dataUrl", data_url}}), shell}));
  };
  // The scheme is matched in lower case only, and the next case lacks the ";base64" marker.
  EXPECT_EQ(show(run("DATA:image/png;base64,AAAA")), show(fail("Ne data: URL")));
  EXPECT_EQ(show(run("data:image/png,AAAA")), show(fail("Neteisingas data: formatas")));
  auto broken = run("data:image/png;base64,A*A=");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Base64: ")) << broken.error();
  EXPECT_EQ(show(run("data:image/svg+xml;base64,PHN2Zy8+")), show(fail("Nepalaikomas paveikslėlio tipas: image/svg+xml")));
  EXPECT_TRUE(shell->opened_urls.empty()) << "nothing is served for a refused data URL";

  EXPECT_EQ(show(run("data:image/png;base64,iVBORw==")), show(Json(nullptr)));
  ASSERT_EQ(shell->opened_urls.size(), 1u);
  auto served = get(shell->opened_urls[0]);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, "\x89PNG");

  shell->url_result = fail("no browser");
  EXPECT_EQ(show(run("data:image/jpeg;base64,")), show(fail("Nepavyko atidaryti: no browser")));
  auto still = get(shell->opened_urls.back());
  ASSERT_TRUE(still) << "the server keeps waiting after a failed open";
  EXPECT_EQ(still->status, 200);
  EXPECT_EQ(still->header("Content-Length"), "0");
}

}  // namespace
}  // namespace quillamar
