// The page's websocket and HTTP plug-ins against servers of this test on loopback: a websocket
// server that echoes and closes with a code on request, and an HTTP server with redirects, error
// statuses, a large body and a reply that never comes.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/runtime.hpp"
#include "shell/net_plugins.hpp"

namespace qs = quillamar::shell;
namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using quillamar::CommandResult;
using quillamar::Json;
using quillamar::OrderedJson;
using namespace std::chrono_literals;

namespace {

constexpr auto kWait = 20s;  // a bound on a hang, never reached when the plug-in works

// Collects what the plug-in says on channels (it may still talk after the test is done with it).
class Inbox {
 public:
  qs::ChannelSink sink() {
    return [s = shared_](uint64_t, Json m) {
      std::lock_guard lk(s->mu);
      s->got.push_back(std::move(m));
      s->cv.notify_all();
    };
  }
  // The n-th message (0-based), waiting for it.
  Json at(size_t n) {
    std::unique_lock lk(shared_->mu);
    if (!shared_->cv.wait_for(lk, kWait, [&] { return shared_->got.size() > n; })) return Json("timed out waiting");
    return shared_->got[n];
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Json> got;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

class Plugins {
 public:
  explicit Plugins(std::function<bool(std::string_view)> allowed = [](std::string_view) { return true; })
      : net_(quillamar::runtime_executor(), std::move(allowed)) {}

  CommandResult call(std::string_view plugin, std::string_view command, const Json& args, Inbox* inbox = nullptr,
                     const std::string& owner = "load-1") {
    auto done = std::make_shared<std::promise<CommandResult>>();
    auto answer = done->get_future();
    qs::ChannelSink sink = inbox ? inbox->sink() : [](uint64_t, Json) {};
    EXPECT_TRUE(net_.handle(plugin, command, args, owner, sink, [done](CommandResult r) { done->set_value(r); }));
    if (answer.wait_for(kWait) != std::future_status::ready) return quillamar::fail("no answer");
    return answer.get();
  }
  // Sends a command without waiting for its answer.
  std::future<CommandResult> send(std::string_view plugin, std::string_view command, const Json& args) {
    auto done = std::make_shared<std::promise<CommandResult>>();
    auto answer = done->get_future();
    EXPECT_TRUE(net_.handle(plugin, command, args, "load-1", [](uint64_t, Json) {},
                            [done](CommandResult r) { done->set_value(r); }));
    return answer;
  }
  qs::NetPlugins& net() { return net_; }

 private:
  qs::NetPlugins net_;
};

// ---- servers --------------------------------------------------------------------------------------

// Accepts on loopback and serves each connection on a thread of its own; stop() before the
// derived server goes. stop() ends every connection and joins its thread: a thread left running
// would call into a server already destroyed, or still run while the process ends.
class LoopbackServer {
 public:
  LoopbackServer() : acceptor_(context(), {asio::ip::make_address("127.0.0.1"), 0}) {}
  virtual ~LoopbackServer() = default;
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 protected:
  void start() {
    thread_ = std::thread([this] {
      for (;;) {
        auto s = std::make_unique<tcp::socket>(context());
        boost::system::error_code ec;
        acceptor_.accept(*s, ec);
        if (ec) return;
        tcp::socket& ref = *s;
        connections_.push_back({std::move(s), std::thread([&ref, this] { serve(ref); })});
      }
    });
  }
  void stop() {
    boost::system::error_code ec;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocking accept
    acceptor_.close(ec);
    thread_.join();
    // Only the acceptor's thread added to the list, and it has ended.
    for (auto& c : connections_) ::shutdown(c.socket->native_handle(), SHUT_RDWR);  // wakes a blocked read
    for (auto& c : connections_) c.thread.join();
    connections_.clear();
  }
  virtual void serve(tcp::socket& s) = 0;

 private:
  // Outlives every server: a connection's thread may still be ending when its server has gone.
  static asio::io_context& context() {
    static auto* ctx = new asio::io_context;
    return *ctx;
  }
  struct Connection {
    std::unique_ptr<tcp::socket> socket;
    std::thread thread;
  };
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<Connection> connections_;
};

class WsServer final : public LoopbackServer {
 public:
  WsServer() { start(); }
  ~WsServer() override { stop(); }
  std::string seen_header() {
    std::lock_guard lk(mu_);
    return header_;
  }

 private:
  void serve(tcp::socket& s) override {
    try {
      beast::websocket::stream<tcp::socket&> ws(s);
      beast::http::request<beast::http::string_body> req;
      beast::flat_buffer hb;
      beast::http::read(ws.next_layer(), hb, req);
      {
        std::lock_guard lk(mu_);
        header_ = std::string(req["X-Test"]);
      }
      ws.accept(req);
      for (;;) {
        beast::flat_buffer b;
        ws.read(b);
        const std::string text = beast::buffers_to_string(b.data());
        if (ws.got_text() && text == "close-me") {
          ws.close(beast::websocket::close_reason(static_cast<beast::websocket::close_code>(4001), "bye"));
          ws.read(b);  // the client's answer to the close
          return;
        }
        ws.text(ws.got_text());
        ws.write(b.data());
      }
    } catch (...) {
    }
  }

  std::mutex mu_;
  std::string header_;
};

class HttpServer final : public LoopbackServer {
 public:
  HttpServer() { start(); }
  ~HttpServer() override { stop(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }
  static constexpr size_t kBig = 9 * 1024 * 1024 + 7;
  // Waits until a request to /never has arrived (`arrived`) or its client has hung up (`gone`).
  bool wait_never(int arrived, int gone) {
    std::unique_lock lk(shared_->mu);
    return shared_->cv.wait_for(lk, kWait, [&] { return shared_->arrived >= arrived && shared_->gone >= gone; });
  }

 private:
  void serve(tcp::socket& s) override {
    try {
      beast::flat_buffer b;
      beast::http::request<beast::http::string_body> req;
      beast::http::read(s, b, req);
      const std::string target(req.target());
      beast::http::response<beast::http::string_body> res{beast::http::status::ok, 11};
      if (target == "/never") {
        // No answer ever: the connection stays until the client ends it.
        auto shared = shared_;
        {
          std::lock_guard lk(shared->mu);
          ++shared->arrived;
        }
        shared->cv.notify_all();
        wait_for_hang_up(s);
        {
          std::lock_guard lk(shared->mu);
          ++shared->gone;
        }
        shared->cv.notify_all();
        return;
      } else if (target == "/hang") {
        wait_for_hang_up(s);  // outlasts the time limit of the tests
        return;
      } else if (target.starts_with("/redirect/")) {
        const int left = std::stoi(target.substr(10));
        res.result(left % 2 ? beast::http::status::found : beast::http::status::temporary_redirect);
        res.set(beast::http::field::location, left > 1 ? "/redirect/" + std::to_string(left - 1) : "/echo");
      } else if (target == "/to-forbidden") {
        res.result(beast::http::status::moved_permanently);
        res.set(beast::http::field::location, "/forbidden");
      } else if (target == "/missing") {
        res.result(beast::http::status::not_found);
        res.set("X-Why", "gone");
        res.body() = "no such thing";
      } else if (target == "/big") {
        res.body().resize(kBig);
        for (size_t i = 0; i < kBig; ++i) res.body()[i] = static_cast<char>(i * 7 % 251);
      } else {
        res.body() = std::string(req.method_string()) + " " + target + " " + std::string(req["X-Test"]) + " " + req.body();
      }
      res.prepare_payload();
      beast::http::write(s, res);
    } catch (...) {
    }
  }

  static void wait_for_hang_up(tcp::socket& s) {
    char byte;
    boost::system::error_code ec;
    while (!ec) s.read_some(asio::buffer(&byte, 1), ec);
  }

  struct Never {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    int gone = 0;
  };
  std::shared_ptr<Never> shared_ = std::make_shared<Never>();
};

uint16_t closed_port() {
  asio::io_context ctx;
  tcp::acceptor a(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();  // closed when `a` goes
}

// The runtime's workers end before the process's static objects go (as at the app's exit).
class RuntimeEnd : public ::testing::Environment {
 public:
  void TearDown() override { quillamar::shut_down_runtime(); }
};
[[maybe_unused]] auto* const kRuntimeEnd = ::testing::AddGlobalTestEnvironment(new RuntimeEnd);

std::string error_of(const CommandResult& r) { return r ? "(no error: " + r->dump() + ")" : r.error(); }

}  // namespace

TEST(NetPlugins, ChannelNames) {
  struct Case {
    Json v;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {{Json("__CHANNEL__:12"), 12}, {Json(7), 7},          {Json("__CHANNEL__:"), std::nullopt},
                        {Json("__CHANNEL__:1x"), std::nullopt}, {Json("12"), std::nullopt}, {Json(-1), std::nullopt},
                        {Json(nullptr), std::nullopt}, {Json("__CHANNEL__:99999999999999999999"), std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(qs::channel_of(c.v), c.want) << c.v.dump();
  Plugins p;
  EXPECT_FALSE(p.net().handle("window", "close", Json::object(), "x", {}, {}));
}

TEST(NetPlugins, WebSocketTalksAndCloses) {
  WsServer server;
  Plugins p;
  Inbox inbox;
  const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/chat";
  auto id = p.call("websocket", "connect",
                   {{"url", url}, {"onMessage", "__CHANNEL__:3"}, {"config", {{"headers", {{"X-Test", "hello"}}}}}},
                   &inbox);
  ASSERT_TRUE(id) << error_of(id);
  ASSERT_TRUE(id->is_number_unsigned());
  EXPECT_EQ(server.seen_header(), "hello");

  auto send = [&](Json message) { return p.call("websocket", "send", {{"id", *id}, {"message", message}}); };
  ASSERT_TRUE(send({{"type", "Text"}, {"data", "grüß dich"}}));
  EXPECT_EQ(inbox.at(0), (Json{{"type", "Text"}, {"data", "grüß dich"}}));
  ASSERT_TRUE(send({{"type", "Binary"}, {"data", {0, 1, 255, 128}}}));
  EXPECT_EQ(inbox.at(1), (Json{{"type", "Binary"}, {"data", {0, 1, 255, 128}}}));

  // Bad messages are refused before anything is sent.
  for (const Json& bad : {Json{{"type", "Binary"}, {"data", {256}}}, Json{{"type", "Close"}, {"data", {{"code", 1005}}}},
                          Json{{"type", "Shout"}, {"data", "x"}}, Json("text")})
    EXPECT_FALSE(send(bad)) << bad.dump();
  EXPECT_EQ(error_of(p.call("websocket", "send", {{"id", 999}, {"message", {{"type", "Text"}, {"data", "x"}}}})),
            "no connection 999");

  // The server closes with its own code and reason.
  ASSERT_TRUE(send({{"type", "Text"}, {"data", "close-me"}}));
  EXPECT_EQ(inbox.at(2), (Json{{"type", "Close"}, {"data", {{"code", 4001}, {"reason", "bye"}}}}));
}

TEST(NetPlugins, WebSocketClientCloseWithCode) {
  WsServer server;
  Plugins p;
  Inbox inbox;
  auto id = p.call("websocket", "connect",
                   {{"url", "ws://127.0.0.1:" + std::to_string(server.port())}, {"onMessage", 1}}, &inbox);
  ASSERT_TRUE(id) << error_of(id);
  ASSERT_TRUE(p.call("websocket", "send", {{"id", *id}, {"message", {{"type", "Close"}, {"data", {{"code", 4321}, {"reason", "done"}}}}}}));
  // The server answers with the client's code (this server sends no reason).
  EXPECT_EQ(inbox.at(0), (Json{{"type", "Close"}, {"data", {{"code", 4321}, {"reason", ""}}}}));
  // Once closed, the connection is gone.
  EXPECT_FALSE(p.call("websocket", "send", {{"id", *id}, {"message", {{"type", "Text"}, {"data", "x"}}}}));
}

TEST(NetPlugins, WebSocketConnectErrors) {
  Plugins p;
  struct Case {
    Json args;
    std::string starts;
  };
  const std::string refused = "ws://127.0.0.1:" + std::to_string(closed_port()) + "/";
  const Case cases[] = {
      {{{"url", "http://example.org/"}, {"onMessage", 1}}, "invalid URL: "},
      {{{"url", "ws://"}, {"onMessage", 1}}, "invalid URL: "},
      {{{"url", refused}, {"onMessage", 1}}, "connect: "},
      {{{"url", refused}}, "missing channel argument onMessage"},
      {{{"onMessage", 1}}, "missing text argument url"},
      {{{"url", refused}, {"onMessage", 1}, {"config", {{"headers", {{"X-A", "1\r\nX-B: 2"}}}}}}, "headers: invalid value"},
      {{{"url", refused}, {"onMessage", 1}, {"config", {{"headers", {{"Bad Name", "1"}}}}}}, "headers: invalid header name"},
  };
  for (const auto& c : cases) EXPECT_TRUE(error_of(p.call("websocket", "connect", c.args)).starts_with(c.starts)) << c.args.dump() << " -> " << error_of(p.call("websocket", "connect", c.args));
}

TEST(NetPlugins, WebSocketReloadEndsTheOldLoadsConnections) {
  WsServer server;
  Plugins p;
  Inbox inbox;
  auto id = p.call("websocket", "connect",
                   {{"url", "ws://127.0.0.1:" + std::to_string(server.port())}, {"onMessage", 1}}, &inbox, "old");
  ASSERT_TRUE(id) << error_of(id);
  p.net().drop_others("new");
  EXPECT_FALSE(p.call("websocket", "send", {{"id", *id}, {"message", {{"type", "Text"}, {"data", "x"}}}}));
}

// ---- HTTP -----------------------------------------------------------------------------------------

struct Fetched {
  CommandResult head;
  CommandResult body;
};

Fetched fetch(Plugins& p, Json config) {
  auto rid = p.call("http", "fetch", {{"clientConfig", std::move(config)}});
  if (!rid) return {rid, rid};
  auto head = p.call("http", "fetch_send", {{"rid", *rid}});
  if (!head) return {head, head};
  return {head, p.call("http", "fetch_read_body", {{"rid", *rid}})};
}

std::string text_of(const CommandResult& body) {
  if (!body || !body->is_binary()) return "(not bytes)";
  const auto& b = body->get_binary();
  return std::string(b.begin(), b.end());
}

TEST(NetPlugins, FetchAnswersStatusHeadersAndBody) {
  HttpServer server;
  Plugins p;
  auto ok = fetch(p, {{"url", server.base() + "/echo"}, {"method", "POST"}, {"headers", {{"X-Test", "t1"}}},
                      {"data", {104, 105}}});
  ASSERT_TRUE(ok.head) << error_of(ok.head);
  EXPECT_EQ((*ok.head)["status"], 200);
  EXPECT_EQ((*ok.head)["statusText"], "OK");
  EXPECT_EQ((*ok.head)["url"], server.base() + "/echo");
  EXPECT_EQ(text_of(ok.body), "POST /echo t1 hi");

  auto missing = fetch(p, {{"url", server.base() + "/missing"}});
  ASSERT_TRUE(missing.head) << error_of(missing.head);
  EXPECT_EQ((*missing.head)["status"], 404);
  EXPECT_EQ((*missing.head)["statusText"], "Not Found");
  bool why = false;
  for (const auto& h : (*missing.head)["headers"]) why |= h == OrderedJson::array({"X-Why", "gone"});
  EXPECT_TRUE(why) << missing.head->dump();
  EXPECT_EQ(text_of(missing.body), "no such thing");

  auto big = fetch(p, {{"url", server.base() + "/big"}});
  ASSERT_TRUE(big.body) << error_of(big.body);
  const std::string bytes = text_of(big.body);
  ASSERT_EQ(bytes.size(), HttpServer::kBig);
  EXPECT_EQ(static_cast<unsigned char>(bytes[HttpServer::kBig - 1]), (HttpServer::kBig - 1) * 7 % 251);
}

TEST(NetPlugins, FetchFollowsRedirectsWithinTheLimitAndScope) {
  HttpServer server;
  Plugins p([](std::string_view url) { return !url.ends_with("/forbidden"); });
  // 302 and 307 alternate: the 302s turn the POST into a GET without its body.
  auto three = fetch(p, {{"url", server.base() + "/redirect/3"}, {"method", "POST"}, {"data", "x"}});
  ASSERT_TRUE(three.head) << error_of(three.head);
  EXPECT_EQ((*three.head)["url"], server.base() + "/echo");
  EXPECT_EQ(text_of(three.body), "GET /echo  ");
  // A 307 keeps the method and the body.
  auto kept = fetch(p, {{"url", server.base() + "/redirect/0"}, {"method", "PUT"}, {"data", "y"}});
  EXPECT_EQ(text_of(kept.body), "PUT /echo  y");

  EXPECT_EQ(error_of(fetch(p, {{"url", server.base() + "/redirect/3"}, {"maxRedirections", 2}}).head),
            "too many redirects (2)");
  auto none = fetch(p, {{"url", server.base() + "/redirect/1"}, {"maxRedirections", 0}});
  ASSERT_TRUE(none.head) << error_of(none.head);
  EXPECT_EQ((*none.head)["status"], 302);
  EXPECT_EQ(error_of(fetch(p, {{"url", server.base() + "/to-forbidden"}}).head),
            "url not allowed on the configured scope: " + server.base() + "/forbidden");
}

TEST(NetPlugins, FetchTimeLimit) {
  HttpServer server;
  Plugins p;
  // Measured: the limit ends a request the server never answers.
  const auto t0 = std::chrono::steady_clock::now();
  const std::string timed_out = error_of(fetch(p, {{"url", server.base() + "/hang"}, {"timeout", 300}}).head);
  EXPECT_TRUE(timed_out.starts_with("NetworkError: ")) << timed_out;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);

}

TEST(NetPlugins, FetchErrors) {
  HttpServer server;
  Plugins p;

  const std::string refused = error_of(fetch(p, {{"url", "http://127.0.0.1:" + std::to_string(closed_port()) + "/"}}).head);
  EXPECT_TRUE(refused.starts_with("NetworkError: ")) << refused;
  const std::string ftp = error_of(fetch(p, {{"url", "ftp://127.0.0.1/x"}}).head);
  EXPECT_TRUE(ftp.starts_with("invalid URL: ")) << ftp;
  EXPECT_TRUE(error_of(fetch(p, {{"url", "x"}, {"method", "GE T"}}).head).starts_with("clientConfig: invalid method"));
  EXPECT_TRUE(error_of(fetch(p, {{"url", server.base()}, {"headers", {{"A", "b\nC: d"}}}}).head).starts_with("headers: "));
  EXPECT_EQ(error_of(fetch(p, {{"method", "GET"}}).head), "clientConfig: missing url");
}

// A request the server never answers ends when it is cancelled, when its page load goes, and when
// the plug-ins go with it still running; the process then ends cleanly.
TEST(NetPlugins, FetchCancelEndsTheTransfer) {
  HttpServer server;
  const Json never = {{"clientConfig", {{"url", server.base() + "/never"}}}};
  {
    Plugins p;
    auto rid = p.call("http", "fetch", never);
    ASSERT_TRUE(rid) << error_of(rid);
    ASSERT_TRUE(server.wait_never(1, 0));
    auto head = p.send("http", "fetch_send", {{"rid", *rid}});
    ASSERT_TRUE(p.call("http", "fetch_cancel", {{"rid", *rid}}));
    ASSERT_EQ(head.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(error_of(head.get()), "Request cancelled");
    EXPECT_EQ(error_of(p.call("http", "fetch_send", {{"rid", *rid}})), "no request " + rid->dump());
    EXPECT_TRUE(server.wait_never(1, 1)) << "the cancelled transfer still holds its connection";

    // A reload cancels the old load's request.
    rid = p.call("http", "fetch", never);
    ASSERT_TRUE(rid) << error_of(rid);
    ASSERT_TRUE(server.wait_never(2, 1));
    head = p.send("http", "fetch_send", {{"rid", *rid}});
    p.net().drop_others("load-2");
    ASSERT_EQ(head.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(error_of(head.get()), "Request cancelled");
    EXPECT_TRUE(server.wait_never(2, 2));

    // The plug-ins go with a transfer in flight and an answer owed.
    rid = p.call("http", "fetch", never);
    ASSERT_TRUE(rid) << error_of(rid);
    ASSERT_TRUE(server.wait_never(3, 2));
    head = p.send("http", "fetch_send", {{"rid", *rid}});
  }
  EXPECT_TRUE(server.wait_never(3, 3)) << "the plug-ins' end left their transfer running";
  // One cancelled at once, before its server has read it, and the test (and maybe the process)
  // ends right there.
  Plugins p;
  auto rid = p.call("http", "fetch", {{"clientConfig", {{"url", server.base() + "/hang"}}}});
  ASSERT_TRUE(rid) << error_of(rid);
  auto head = p.send("http", "fetch_send", {{"rid", *rid}});
  ASSERT_TRUE(p.call("http", "fetch_cancel", {{"rid", *rid}}));
  ASSERT_EQ(head.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(error_of(head.get()), "Request cancelled");
}

