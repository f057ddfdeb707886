/*
 * Checks the URL helpers with tables of inputs, and the whole fetch against a small HTTP server on
 * the loopback address. For a fetch, a test configures the auth URL, signs in, runs the coroutine
 * to its end, and then looks at three things: the returned list, the request heads the server
 * read, and the captured log text. Settings, session, log sinks and environment variables belong
 * to the whole process, so the fixture resets them around each test, and a test that changes a
 * variable does so through an object that puts it back.
 */
#include "webrtc_util/ice_servers.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "app_state/runtime_config.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/testing/temp_home.hpp"
#include "lib/testing/invoke.hpp"
#include "session_state/auth_session.hpp"
#include "webrtc_util/ice_server_cache.hpp"
#include "webrtc_util/webrtc_util.hpp"

namespace quillamar::webrtc_util {
namespace {

using testing::invoke;
using Urls = std::vector<std::string>;

// Sets or unsets one environment variable for the life of the object.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // Read and copied before the change, because setenv() may invalidate the pointer getenv()
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  // Unset and empty are kept apart, as the code under test treats them differently. Nested objects
  // for one name are undone in reverse order, so each finds the value it has to restore over.
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Kept as a pointer, so the name has to outlive the object, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

// A loopback HTTP server that answers every request with one canned response and keeps each
// request head it read.
class CannedServer {
 public:
  explicit CannedServer(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port was left at zero, so the kernel picks a free one and getsockname() tells which.
    // Listening starts before the thread does, so a client may connect as soon as the constructor
    // returns.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::listen(fd_, 8) != 0)
      throw std::runtime_error("cannot listen on a loopback port");
    port_ = ntohs(a.sin_port);
    worker_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // Waits 50 ms at most, so the loop gets to look at stop_ again. A bare accept would block
        // with no client coming, and the destructor's join() would not return.
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::string head;
        char buf[1024];
        // Reads up to the blank line that ends the head, which may arrive in several pieces. A
        // read of zero or less, when the client closed or failed, ends it too.
        for (ssize_t n; head.find("\r\n\r\n") == std::string::npos && (n = ::read(c, buf, sizeof buf)) > 0;)
          head.append(buf, static_cast<size_t>(n));
        {
          // Stored before the answer is written, so a test that has its answer is sure to find the
          // head in heads().
          std::lock_guard lk(mu_);
          heads_.push_back(head);
        }
        // One write may take only a part of the text, so it goes on from where the last one
        // stopped.
        for (size_t off = 0; off < response_.size();) {
          ssize_t n = ::write(c, response_.data() + off, response_.size() - off);
          if (n <= 0) break;
          off += static_cast<size_t>(n);
        }
        ::close(c);
      }
    });
  }
  ~CannedServer() {
    // The thread has to be told and joined before the listening socket is closed; otherwise it
    // could poll a descriptor that is gone or already means something else.
    stop_ = true;
    worker_.join();
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> heads() const {
    // Returns a copy, since the worker thread may append while the test looks at the list.
    std::lock_guard lk(mu_);
    return heads_;
  }

 private:
  std::string response_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  std::thread worker_;
};

// The length is counted in bytes, which matters for bodies that are not ASCII. "Connection: close"
// matches the server, which closes the connection after one answer, so a client does not try to
// use it again.
std::string http_response(int status, std::string body, std::string content_type = "application/json") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class IceServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_runtime_config_for_testing();
    reset_auth_session_for_testing();
    set_log_sinks({sink});
    // The line about a skipped TURN TCP URL is written at debug level, and a test looks for it.
    logger(kLogTarget)->set_level(spdlog::level::debug);
  }
  void TearDown() override {
    set_log_sinks({});
    reset_runtime_config_for_testing();
    reset_auth_session_for_testing();
  }
  std::string logs() const {
    std::string all;
    for (const auto& l : sink->last_formatted()) all += l;
    return all;
  }
  bool logged(const std::string& text) const { return logs().find(text) != std::string::npos; }
  // Returns void because ASSERT_* needs that. A failed assertion leaves this helper, not the test
  // that called it.
  static void configure(const std::string& auth_url) {
    auto r = invoke("runtime_config_set", Json{{"authUrl", auth_url},
                                               {"signalingUrl", "ws://127.0.0.1:9/"},
                                               {"p2pRelayOnly", false},
                                               {"p2pStunOnly", false}})
                 .result;
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  static void sign_in(const std::string& token, const std::string& auth_url) {
    auto r = invoke("auth_session_set", Json{{"token", token}, {"userJson", "{}"}, {"authUrl", auth_url}}).result;
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  // One entry with two different STUN URLs and no login. The policy is not looked at, as it
  // depends on the call; tests check it separately.
  static bool is_fallback(const IceConfig& c) {
    return c.ice_servers.size() == 1 && c.ice_servers[0].urls.size() == 2 &&
           c.ice_servers[0].urls[0].starts_with("stun:") && c.ice_servers[0].urls[0].ends_with(":443") &&
           c.ice_servers[0].urls[1].starts_with("stun:") && c.ice_servers[0].urls[0] != c.ice_servers[0].urls[1] &&
           c.ice_servers[0].username.empty() && c.ice_servers[0].credential.empty();
  }

  // Keeps the last 64 messages. Tests that loop over cases and search the log put in a new one for
  // each case, so that logged() does not find the lines of an earlier case.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  // These three are built before SetUp() and undone after TearDown(), so settings of the machine
  // running the tests do not reach them.
  EnvVar no_max{"QUILLAMAR_ICE_MAX_TURN_URLS", std::nullopt};
  EnvVar no_tcp{"QUILLAMAR_ICE_TURN_TCP", std::nullopt};
  EnvVar no_hosts{"QUILLAMAR_FALLBACK_STUN_HOSTS", std::nullopt};
  quillamar::testing::TempHome home;
};

TEST_F(IceServersTest, RankOrdersBySchemeTransportAndPortStably) {
  // In the third case the ranks are 2 for STUN on another port, 7 and 8 for TURN over TCP on 3478
  // and on another port, 12 for TURN without TCP on another port, and 20 for "turns:". Schemes
  // outside these, and text such as "turn" without a colon, get 30 and go last in the order given.
  struct Case {
    Urls in, want;
  } cases[] = {
      {{"turn:h:443?transport=tcp", "turn:h:3478", "stun:h:3478", "stun:h:443"},
       {"stun:h:443", "stun:h:3478", "turn:h:3478", "turn:h:443?transport=tcp"}},
      {{"  STUN:Big.Example:443  ", "stun:a:3478"}, {"STUN:Big.Example:443", "stun:a:3478"}},
      {{"turns:h:443", "turn:h:5349", "turn:h:5349?transport=tcp", "turn:h:3478?transport=tcp", "stun:h:19302"},
       {"stun:h:19302", "turn:h:3478?transport=tcp", "turn:h:5349?transport=tcp", "turn:h:5349", "turns:h:443"}},
      {{"stuns:h:443", "turn", "", "   ", "turns:h:3478", "turn:h:443"}, {"turn:h:443", "turns:h:3478", "stuns:h:443", "turn"}},
      // ":443" anywhere in the text wins over ":3478", also as part of a longer port
      {{"turn:h:3478", "turn:h:3478?via=:443", "turn:h:4430"}, {"turn:h:3478?via=:443", "turn:h:4430", "turn:h:3478"}},
      // equal ranks keep the service's order
      {{"turn:b:3478", "turn:a:3478", "turn:c:3478"}, {"turn:b:3478", "turn:a:3478", "turn:c:3478"}},
  };
  for (const auto& c : cases) EXPECT_EQ(rank_ice_urls(c.in), c.want) << ::testing::PrintToString(c.in);
}

TEST_F(IceServersTest, RankDropsTurnOverTcpOnlyWhenSwitchedOff) {
  // Two URLs are TURN over TCP, one of them in other letter case. The "turns:" one asks for TCP as
  // well but must stay, so two of the four are left.
  const Urls in{"turn:h:443?transport=tcp", "TURN:h:3478?Transport=TCP", "turns:h:443?transport=tcp", "turn:h:3478"};
  EXPECT_EQ(rank_ice_urls(in).size(), 4u) << "on by default";
  {
    EnvVar off("QUILLAMAR_ICE_TURN_TCP", " Off ");
    EXPECT_EQ(rank_ice_urls(in), (Urls{"turn:h:3478", "turns:h:443?transport=tcp"}));
    EXPECT_TRUE(logged("[TURN] Praleidžiame TURN TCP (įjunk build ICE_TURN_TCP arba pašalink "
                       "QUILLAMAR_ICE_TURN_TCP=0): turn:h:443?transport=tcp"));
    EXPECT_TRUE(logged("QUILLAMAR_ICE_TURN_TCP=0): TURN:h:3478?Transport=TCP"));
  }
  // The variable is unset again after the block, so the flag alone decides here.
  ice_turn_tcp_flag() = false;
  EXPECT_EQ(rank_ice_urls(in).size(), 2u) << "the page's flag decides when the environment does not";
}

TEST_F(IceServersTest, TurnTcpDecision) {
  // Recognised words are mostly paired with a flag that says the opposite, which shows that the
  // environment wins. "on", an empty text and "2" are not among those words and follow the flag.
  struct Case {
    std::optional<std::string> env;
    bool flag, want;
  } cases[] = {
      {std::nullopt, true, true}, {std::nullopt, false, false}, {"0", true, false},  {" NO ", true, false},
      {"off", true, false},       {"False", true, false},       {"1", false, true},  {"yes", false, true},
      {" TRUE\n", false, true},   {"on", false, false},         {"on", true, true},  {"", false, false},
      {"2", true, true},
  };
  for (const auto& c : cases) {
    EnvVar e("QUILLAMAR_ICE_TURN_TCP", c.env);
    ice_turn_tcp_flag() = c.flag;
    EXPECT_EQ(turn_tcp_enabled(), c.want) << c.env.value_or("<unset>") << " flag " << c.flag;
  }
  {
    // A lone FF byte is not valid UTF-8, so env_text() treats the variable as unset.
    EnvVar e("QUILLAMAR_ICE_TURN_TCP", std::string("\xff"));
    ice_turn_tcp_flag() = false;
    EXPECT_FALSE(turn_tcp_enabled()) << "not UTF-8 leaves it to the flag";
  }
}

TEST_F(IceServersTest, MaxTurnUrlsFromEnvironment) {
  // The two long numbers are the largest 64-bit value, which is accepted, and the one after it,
  // which overflows and gives 1. "0" must come through as 0, since it means no limit and not a bad
  // value.
  struct Case {
    std::optional<std::string> env;
    uint64_t want;
  } cases[] = {
      {std::nullopt, 1}, {"", 1},     {"  ", 1},  {"0", 0},     {"3", 3},      {" +2 ", 2},
      {"-1", 1},         {"+", 1},    {"1.5", 1}, {"abc", 1},   {"++2", 1},    {"7x", 1},
      {"18446744073709551615", 18446744073709551615ull},         {"18446744073709551616", 1},
      {"\xff", 1},
  };
  for (const auto& c : cases) {
    EnvVar e("QUILLAMAR_ICE_MAX_TURN_URLS", c.env);
    EXPECT_EQ(max_turn_urls_from_env(), c.want) << c.env.value_or("<unset>");
  }
}

TEST_F(IceServersTest, TrimKeepsStunAndTheBestOthers) {
  const Urls ranked{"stun:a:443", "turn:a:3478", "STUN:b:3478", "turn:a:443?transport=tcp", "turns:a:443"};
  // Three of the five URLs are not STUN, so a limit of 1 or 2 cuts and logs, while 3 cuts nothing.
  // The first and the last case differ in order only: without a limit the list stays as it was,
  // with one the STUN entries move to the front.
  struct Case {
    uint64_t max;
    Urls want;
    bool logs_cut;
  } cases[] = {
      {0, ranked, false},
      {1, {"stun:a:443", "STUN:b:3478", "turn:a:3478"}, true},
      {2, {"stun:a:443", "STUN:b:3478", "turn:a:3478", "turn:a:443?transport=tcp"}, true},
      {3, {"stun:a:443", "STUN:b:3478", "turn:a:3478", "turn:a:443?transport=tcp", "turns:a:443"}, false},
  };
  for (const auto& c : cases) {
    sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    // Both steps are needed: the logger writes to the sinks set here, and logged() reads the
    // member.
    set_log_sinks({sink});
    EXPECT_EQ(trim_turn_urls(ranked, c.max), c.want) << c.max;
    EXPECT_EQ(logged("[TURN] Apkarpyta lygiagrečių TURN URL: 3 → " + std::to_string(c.max) + " (ne-stun max " +
                     std::to_string(c.max) + "; visiems URL: QUILLAMAR_ICE_MAX_TURN_URLS=0)"),
              c.logs_cut)
        << c.max;
  }
}

TEST_F(IceServersTest, CollectTakesTrimmedTextsOnly) {
  EXPECT_EQ(collect_turn_urls(Json::parse(R"([" ", 5, "  turn:h:3478  ", null, {"u": "x"}, "stun:h:443"])")),
            (Urls{"turn:h:3478", "stun:h:443"}));
  // A text or null in place of an array gives an empty list and no error.
  EXPECT_TRUE(collect_turn_urls(Json::parse(R"("turn:h")")).empty());
  EXPECT_TRUE(collect_turn_urls(Json()).empty());
}

TEST_F(IceServersTest, FallbackListAndPolicy) {
  for (bool relay : {false, true}) {
    IceConfig c = fallback_stun_servers(relay, false);
    EXPECT_TRUE(is_fallback(c));
    EXPECT_EQ(c.ice_transport_policy, relay ? rtc::RtcIceTransportPolicy::Relay : rtc::RtcIceTransportPolicy::All);
  }
  EXPECT_TRUE(logged("[TURN] fallback STUN 443 (cloud) relay_only=true stun_only=false policy=Relay"));
  // From here on the objects stay alive together: the latest one set decides, and they are undone
  // in reverse order at the end.
  EnvVar hosts("QUILLAMAR_FALLBACK_STUN_HOSTS", "192.0.2.1, stun.example.net");
  EXPECT_EQ(fallback_stun_servers(false, true).ice_servers[0].urls,
            (Urls{"stun:192.0.2.1:443", "stun:stun.example.net:443"}));
  const Urls defaults{std::string("stun:") + kDefaultFallbackStunHosts[0] + ":443",
                      std::string("stun:") + kDefaultFallbackStunHosts[1] + ":443"};
  // Two hosts, but the same one twice, which is turned down like a wrong number of hosts.
  EnvVar same("QUILLAMAR_FALLBACK_STUN_HOSTS", "a.example a.example");
  EXPECT_EQ(fallback_stun_servers(false, true).ice_servers[0].urls, defaults);
  // Set to nothing: no server at all, the policy as before; one host alone is not that.
  for (const char* none : {"", " ,\t"}) {
    EnvVar empty("QUILLAMAR_FALLBACK_STUN_HOSTS", none);
    IceConfig c = fallback_stun_servers(true, false);
    EXPECT_TRUE(c.ice_servers.empty()) << '"' << none << '"';
    EXPECT_EQ(c.ice_transport_policy, rtc::RtcIceTransportPolicy::Relay);
  }
  EnvVar one("QUILLAMAR_FALLBACK_STUN_HOSTS", "192.0.2.1");
  EXPECT_EQ(fallback_stun_servers(false, false).ice_servers[0].urls, defaults);
}

TEST_F(IceServersTest, StunOnlyMakesNoRequest) {
  // The server would give a usable list and the session is signed in, so a request sent in spite
  // of stun_only would show up both in the result and in heads().
  CannedServer srv(http_response(200, R"({"urls":["turn:h:3478"],"username":"u","credential":"c"})"));
  configure(srv.base());
  sign_in("tok", srv.base());
  IceConfig c = block_on(fetch_ice_servers(true, true));
  EXPECT_TRUE(is_fallback(c));
  EXPECT_EQ(c.ice_transport_policy, rtc::RtcIceTransportPolicy::Relay);
  EXPECT_TRUE(logged("[TURN] fallback STUN 443 (cloud) relay_only=true stun_only=true policy=Relay"));
  EXPECT_TRUE(srv.heads().empty());
}

TEST_F(IceServersTest, MissingAuthUrlOrSessionFallsBack) {
  IceConfig c = block_on(fetch_ice_servers(true, false));
  EXPECT_TRUE(is_fallback(c));
  EXPECT_EQ(c.ice_transport_policy, rtc::RtcIceTransportPolicy::Relay) << "relay kept although only STUN is left";
  EXPECT_TRUE(logged("[TURN] auth API nepavyko (Nenustatytas authUrl), fallback STUN 443"));
  EXPECT_TRUE(logged("relay_only=true stun_only=false policy=Relay"));
  // The second half has an auth URL but no session. The request must not be sent then, which the
  // empty list of heads shows.
  CannedServer srv(http_response(200, "{}"));
  configure(srv.base());
  EXPECT_TRUE(is_fallback(block_on(fetch_ice_servers(false, false))));
  EXPECT_TRUE(logged("[TURN] auth API nepavyko (Reikia prisijungti), fallback STUN 443"));
  EXPECT_TRUE(srv.heads().empty());
}

TEST_F(IceServersTest, AnswersOfTheService) {
  // `failure` is only the beginning of the logged reason: the comparison leaves the closing
  // bracket out, so "JSON: " matches whatever the parser adds. The charset cases cover a quoted
  // name, a "Charset" with a capital, and an unknown name, where the body is read as UTF-8.
  struct Case {
    const char* name;
    std::string response;
    const char* failure;  // nullptr: the service's list is used
  } cases[] = {
      {"503 with error", http_response(503, R"({"error":"TURN išjungtas"})"), "TURN išjungtas"},
      {"503 empty body", http_response(503, ""), "TURN nesukonfigūruotas"},
      {"503 error not a text", http_response(503, R"({"error":5})"), "TURN nesukonfigūruotas"},
      {"503 in the body's charset",
       http_response(503, "{\"error\":\"LiveKit nesukonfig\xFBruotas\"}", "application/json; Charset=\"windows-1257\""),
       "LiveKit nesukonfigūruotas"},
      {"503 Latin-1", http_response(503, "{\"error\":\"caf\xE9\"}", "application/json;charset=ISO-8859-1"), "café"},
      {"503 broken UTF-8", http_response(503, "{\"error\":\"a\xFF\xBF" "b\"}"), "a\xEF\xBF\xBD" "b"},
      {"503 unknown charset", http_response(503, "{\"error\":\"ąčę\"}", "application/json; charset=x-nothing"), "ąčę"},
      {"401 with body", http_response(401, R"({"error":"kita"})"), "UNAUTHORIZED"},
      {"404 HTML", http_response(404, "<html><body>Not found</body></html>", "text/html"), "JSON: "},
      {"200 not JSON", http_response(200, "ok"), "JSON: "},
      {"500 without error", http_response(500, "  \n"), "API klaida"},
      {"502 with error", http_response(502, R"({"error":"vartai"})"), "vartai"},
      {"200 empty body", http_response(200, ""), "TURN atsakas be urls, username arba credential"},
      {"200 no credential", http_response(200, R"({"urls":["turn:h:3478"],"username":"u"})"),
       "TURN atsakas be urls, username arba credential"},
      {"200 no text urls", http_response(200, R"({"urls":[" ", 3],"username":"u","credential":"c"})"),
       "TURN atsakas be urls, username arba credential"},
      {"200 urls", http_response(200, R"({"urls":[" ", 7, "  turn:h:3478?transport=udp  "],"username":"u","credential":"c"})"),
       nullptr},
  };
  for (const auto& c : cases) {
    sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    set_log_sinks({sink});
    // The answer is fixed when the server is built, so each case has its own server on its own
    // port, and the URL and the session have to be set again.
    CannedServer srv(c.response);
    configure(srv.base());
    sign_in("sekretas-tok", srv.base());
    IceConfig got = block_on(fetch_ice_servers(false, false));
    // Exactly one request per case: a failed answer is not asked for again.
    ASSERT_EQ(srv.heads().size(), 1u) << c.name;
    if (c.failure) {
      EXPECT_TRUE(is_fallback(got)) << c.name;
      EXPECT_TRUE(logged(std::string("[TURN] auth API nepavyko (") + c.failure)) << c.name << "\n" << logs();
    } else {
      ASSERT_EQ(got.ice_servers.size(), 1u) << c.name;
      EXPECT_EQ(got.ice_servers[0].urls, Urls{"turn:h:3478?transport=udp"});
      EXPECT_EQ(got.ice_servers[0].username, "u");
      EXPECT_EQ(got.ice_servers[0].credential, "c");
      EXPECT_EQ(got.ice_transport_policy, rtc::RtcIceTransportPolicy::All);
    }
    // Checked in each case, as the token must stay out of the failure messages as well as the
    // success line.
    EXPECT_FALSE(logged("sekretas-tok")) << c.name;
  }
}

TEST_F(IceServersTest, RequestCarriesPathFlagAndBearer) {
  CannedServer srv(http_response(200, R"({"urls":["turn:h:3478"],"username":"u","credential":"c"})"));
  // With the slashes left on, the path would begin with "////api", and the check of the first
  // request line below would fail.
  Result<IceConfig> r = block_on(request_turn_servers(srv.base() + "///", "t0k", true));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->ice_transport_policy, rtc::RtcIceTransportPolicy::Relay);
  r = block_on(request_turn_servers(srv.base() + "/", "t0k", false));
  ASSERT_TRUE(r.has_value()) << r.error();
  auto heads = srv.heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_TRUE(heads[0].starts_with("GET /api/turn-credentials?relay_only=1 HTTP/1.1\r\n")) << heads[0];
  EXPECT_TRUE(heads[1].starts_with("GET /api/turn-credentials?relay_only=0 HTTP/1.1\r\n")) << heads[1];
  EXPECT_NE(heads[0].find("\r\nAuthorization: Bearer t0k\r\n"), std::string::npos) << heads[0];
  // Nothing is left of this URL once its slashes are trimmed, so it fails like a missing one,
  // before a request is made.
  EXPECT_EQ(block_on(request_turn_servers("///", "t", false)).error(), "Nenustatytas authUrl");
}

TEST_F(IceServersTest, GoodAnswerIsRankedTrimmedAndLoggedWithoutSecrets) {
  // Five more than the 40 characters the log may show; the search for 41 in a row below must
  // therefore find nothing.
  const std::string user(45, 'u');
  // 5 + 100 + 5 = 110 bytes, above the 96 the log shows of a URL.
  const std::string long_url = "turn:" + std::string(100, 'h') + ":3478";
  Json body{{"urls", Urls{"turn:h:443?transport=tcp", "turn:h:3478", "stun:h:3478", "stun:h:443", long_url}},
            {"username", user},
            {"credential", "SLAPTAS-kredencialas"}};
  CannedServer srv(http_response(200, body.dump()));
  configure(srv.base());
  sign_in("tok", srv.base());

  IceConfig c = block_on(fetch_ice_servers(true, false));
  ASSERT_EQ(c.ice_servers.size(), 1u);
  // With the default limit of 1 a single non-STUN URL stays. turn:h:3478 and the long URL both
  // rank 5 and the first keeps its place ahead; the TCP one on 443 ranks 6.
  EXPECT_EQ(c.ice_servers[0].urls, (Urls{"stun:h:443", "stun:h:3478", "turn:h:3478"}));
  EXPECT_EQ(c.ice_servers[0].credential, "SLAPTAS-kredencialas");
  EXPECT_EQ(c.ice_transport_policy, rtc::RtcIceTransportPolicy::Relay);
  EXPECT_TRUE(logged("[TURN] auth API: 3 URL(s), relay_only=true policy=Relay, username_prefix=" +
                     std::string(40, 'u') + ", pirmos: [\"stun:h:443\", \"stun:h:3478\", \"turn:h:3478\"]"))
      << logs();
  EXPECT_FALSE(logged(std::string(41, 'u')));
  EXPECT_FALSE(logged("SLAPTAS"));

  EnvVar all("QUILLAMAR_ICE_MAX_TURN_URLS", "0");
  c = block_on(fetch_ice_servers(false, false));
  // With the limit lifted all five stay, in ranked order: the long URL comes fourth, cut in the
  // log, and the TCP one last.
  EXPECT_EQ(c.ice_servers[0].urls.size(), 5u);
  EXPECT_TRUE(logged(", \"" + long_url.substr(0, 96) + "…\", \"turn:h:443?transport=tcp\"]")) << logs();

  // TURN over TCP off and nothing else offered: the filter empties the list.
  EnvVar off("QUILLAMAR_ICE_TURN_TCP", "0");
  CannedServer tcp_only(http_response(200, R"({"urls":["turn:h:443?transport=tcp"],"username":"u","credential":"c"})"));
  configure(tcp_only.base());
  sign_in("tok", tcp_only.base());
  // The answer is complete and has status 200, so this fallback comes from the filter and has a
  // warning of its own, not the one for a failed request.
  c = block_on(fetch_ice_servers(true, false));
  EXPECT_TRUE(is_fallback(c));
  EXPECT_EQ(c.ice_transport_policy, rtc::RtcIceTransportPolicy::Relay);
  EXPECT_TRUE(logged("[TURN] po filtravimo neliko nė vieno ICE URL, fallback STUN 443"));
}

TEST_F(IceServersTest, SignInFetchesAheadAndSignOutForgets) {
  // An object, so that prefetching is switched off again even when a failed ASSERT leaves the test
  // early.
  struct PrefetchOn {
    PrefetchOn() { enable_ice_server_prefetch(true); }
    ~PrefetchOn() { enable_ice_server_prefetch(false); }
  } on;
  // The ttl of 600 s puts the refresh far beyond the run of this test, so a second background
  // request does not disturb the counts below.
  CannedServer srv(http_response(200, R"({"urls":["turn:h:3478"],"username":"u","credential":"SLAPTAS-k","ttl":600})"));
  configure(srv.base());
  EXPECT_TRUE(srv.heads().empty()) << "nobody signed in: nothing to fetch";
  sign_in("sekretas-tok", srv.base());
  // The prefetch runs in the background: wait until its list is kept.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !ice_server_cache().refresh_at() && std::chrono::steady_clock::now() < until;)
    std::this_thread::yield();
  // The loop above also ends at its deadline, so this tells a kept list from a wait that ran out.
  ASSERT_TRUE(ice_server_cache().refresh_at());
  ASSERT_EQ(srv.heads().size(), 1u);
  // The prefetch takes the relay setting from the configuration, where configure() put false.
  EXPECT_NE(srv.heads()[0].find("relay_only=0"), std::string::npos);

  // Twice, to show that a call does not use the kept list up.
  for (int call = 0; call < 2; ++call) {
    IceConfig c = block_on(fetch_ice_servers(false, false));
    ASSERT_EQ(c.ice_servers.size(), 1u);
    EXPECT_EQ(c.ice_servers[0].credential, "SLAPTAS-k");
    EXPECT_EQ(c.ice_transport_policy, rtc::RtcIceTransportPolicy::All);
  }
  EXPECT_EQ(srv.heads().size(), 1u) << "the calls asked for nothing";
  EXPECT_TRUE(logged("[TURN] iš anksto gauti ICE serveriai: 1 URL(s), relay_only=false policy=All")) << logs();
  // Another relay policy is another request.
  (void)block_on(fetch_ice_servers(true, false));
  EXPECT_EQ(srv.heads().size(), 2u);

  ASSERT_TRUE(invoke("auth_session_clear", Json::object()).result.has_value());
  EXPECT_FALSE(ice_server_cache().refresh_at());
  enable_ice_server_prefetch(false);  // signed in again below, but only the call's own request now
  sign_in("sekretas-tok", srv.base());
  (void)block_on(fetch_ice_servers(false, false));
  // Three in all: the prefetch, the call with the relay policy, and this call, which found nothing
  // kept after the sign-out.
  EXPECT_EQ(srv.heads().size(), 3u);
  EXPECT_FALSE(logged("sekretas-tok"));
  EXPECT_FALSE(logged("SLAPTAS"));
}

TEST_F(IceServersTest, UnreachableServiceFallsBack) {
  // The test counts on nothing listening on this loopback port, so the connection fails at once.
  configure("http://127.0.0.1:9");
  sign_in("tok", "http://127.0.0.1:9");
  EXPECT_TRUE(is_fallback(block_on(fetch_ice_servers(false, false))));
  // Only the start of the reason is compared, since the rest of the text depends on the network
  // error.
  EXPECT_TRUE(logged("[TURN] auth API nepavyko (NetworkError: ")) << logs();
}

}  // namespace
}  // namespace quillamar::webrtc_util
