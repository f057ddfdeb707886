// The signaling loop against the real local service (service/server.mjs, test mode): its states
// and generations, registration with the signed-in token, sending, receiving, reconnection after
// the service comes back, disconnection, and frames that must be dropped with the loop alive.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "../../tests/standin/standin.hpp"
#include "base/log.hpp"
#include "base/testing/fake_shell.hpp"
#include "lib/testing/invoke.hpp"
#include "p2p/signaling.hpp"
#include "app_state/runtime_config.hpp"
#include "session_state/auth_session.hpp"

namespace quillamar::p2p {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quillamar::testing::FakeShell;
using quillamar::testing::Standin;
using quillamar::testing::StandinOptions;

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

std::string result_text(const CommandResult& r) { return r ? r->dump() : "error: " + r.error(); }

class Signaling : public ::testing::Test {
 protected:
  fs::path home;
  std::unique_ptr<Standin> svc;
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::string user_id, token;
  std::ostringstream log_text;

  // Every log line of the test, as the log file would get it.
  std::string logged() const {
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    return log_text.str();
  }

  void SetUp() override {
    set_log_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text, true)});
    std::string tmpl = (fs::temp_directory_path() / "p2p_sig_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home = tmpl;
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    reset_auth_session_for_testing();
    start_service();
    http::Request req;
    req.method = "POST";
    req.url = svc->url("/api/register");
    req.headers = {{"Content-Type", "application/json"}};
    req.body = Json{{"username", "sig"}, {"password", "slaptas1"}, {"email", "sig@example.lt"}}.dump();
    auto r = http::send(req);
    ASSERT_TRUE(r && r->status == 201) << (r ? r->body : r.error());
    Json reg = Json::parse(r->body);
    token = reg["token"];
    user_id = reg["user"]["id"].is_string() ? reg["user"]["id"].get<std::string>() : reg["user"]["id"].dump();
    auto set = invoke("auth_session_set", {{"token", token}, {"userJson", reg["user"].dump()}, {"authUrl", svc->base()}});
    ASSERT_TRUE(set.result) << set.result.error();
  }
  void TearDown() override {
    invoke("signaling_disconnect");
    wait_until([] { return signaling_loops_alive() == 0; });
    svc.reset();
    reset_auth_session_for_testing();
    fs::remove_all(home);
    set_log_sinks({std::make_shared<spdlog::sinks::stdout_sink_mt>()});
  }
  void start_service(uint16_t port = 0, uint16_t signaling_port = 0) {
    svc = std::make_unique<Standin>(StandinOptions{port, signaling_port, (home / "service").string()});
  }
  testing::Answer invoke(std::string name, Json payload = Json::object()) {
    return testing::invoke(std::move(name), std::move(payload), shell);
  }
  Json seen() const { return svc->control("signaling"); }
  size_t registrations() const {
    size_t n = 0;
    Json s = seen();
    for (const auto& r : s["registrations"])
      if (r["userId"] == user_id && r["via"] == "header") ++n;
    return n;
  }
  int online() const {
    Json s = seen();
    return s["online"].contains(user_id) ? s["online"][user_id].get<int>() : 0;
  }
  void push(Json frame) {
    frame["userId"] = user_id;
    svc->control("signaling-push", frame);
  }
  std::vector<FakeShell::Emitted> events_named(std::string_view name) const {
    std::vector<FakeShell::Emitted> out;
    for (auto& e : shell->emitted())
      if (e.event == name) out.push_back(e);
    return out;
  }
  void connect() {
    auto a = invoke("signaling_connect", {{"userId", user_id}, {"signalingUrl", svc->signaling_url()}});
    ASSERT_EQ(result_text(a.result), "null");
  }
  // Connected and registered: the service holds the socket and the outbox is installed.
  void connect_and_wait() {
    connect();
    ASSERT_TRUE(wait_until([&] { return registrations() >= 1 && online() == 1; }));
    ASSERT_TRUE(wait_until([&] { return send_probe(); }));
  }
  bool send_probe() {
    return invoke("call_signaling_send_json", {{"msg", {{"type", "probe"}}}}).result.has_value();
  }
};

TEST_F(Signaling, ConnectRegisterSendReceive) {
  EXPECT_EQ(result_text(invoke("call_send_signaling", {{"targetId", "7"}, {"msg", {{"type", "call-invite"}}}}).result),
            "error: Not connected");
  connect_and_wait();
  // The service saw the registration on a socket opened with this user's token.
  Json regs = seen()["registrations"];
  ASSERT_FALSE(regs.empty());
  EXPECT_EQ(regs[0]["userId"], user_id);
  EXPECT_EQ(regs[0]["via"], "header");

  // Out: a peer message reaches the service with the command's target, whatever the page put in.
  auto sent = invoke("call_send_signaling", {{"targetId", "77"}, {"msg", {{"type", "call-invite"}, {"targetId", "1"}, {"video", true}}}});
  EXPECT_EQ(result_text(sent.result), "null");
  // The service relays only between friends; a frame it refused still reached it, in its own record.
  auto reached = [&](const char* type, const char* target, bool from_me) {
    Json s = seen();
    for (const char* list : {"received", "relayRefused"})
      for (auto& r : s[list])
        if (r["type"] == type && r["targetId"] == target && (!from_me || r["fromId"] == user_id)) return true;
    return false;
  };
  ASSERT_TRUE(wait_until([&] { return reached("call-invite", "77", true); }));

  // In: messages become page events.
  push({{"message", {{"type", "call-invite"}, {"fromId", "u7"}, {"video", true}, {"roomId", "r1"}, {"livekitDm", true}}}});
  push({{"message", {{"type", "webrtc-answer"}, {"fromUserId", 42}, {"answer", {{"type", "answer"}, {"sdp", "v=0"}}}}}});
  push({{"message", {{"type", "webrtc-ice-candidate"}, {"fromId", "u7"}, {"candidate", "candidate:1 1 udp 1 1.2.3.4 5 typ host"}}}});
  ASSERT_TRUE(wait_until([&] { return !events_named("dm-webrtc-ice-candidate").empty(); }));
  auto invite = events_named("dm-call-invite");
  ASSERT_EQ(invite.size(), 1u);
  EXPECT_EQ(invite[0].payload.dump(), R"({"fromId":"u7","livekitDm":true,"roomId":"r1","video":true})");
  // No native call in this process: the answer and the candidate go to the page as they came.
  auto answer = events_named("dm-webrtc-answer");
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].payload.dump(), R"({"answer":{"sdp":"v=0","type":"answer"},"fromId":"42"})");
  EXPECT_EQ(events_named("dm-webrtc-ice-candidate")[0].payload.dump(),
            R"({"candidate":"candidate:1 1 udp 1 1.2.3.4 5 typ host","fromId":"u7"})");
  EXPECT_TRUE(events_named("signaling-connect-error").empty());
  // The token went out in the upgrade request and nowhere else.
  std::string log = logged();
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(log.find("Bearer"), std::string::npos);

  // The native refusals travel too.
  EXPECT_EQ(result_text(invoke("p2p_receive_reject", {{"fromId", "u9"}, {"offerId", "f1"}}).result), "null");
  ASSERT_TRUE(wait_until([&] { return reached("file-reject", "u9", false); }));
}

TEST_F(Signaling, ReconnectsTwoSecondsAfterTheServiceReturnsAndRegistersAgain) {
  connect_and_wait();
  uint16_t port = svc->port(), sport = svc->signaling_port();
  // Taken before the service goes: the session cannot end earlier, and its socket may close while
  // the stopped process is still being reaped (which takes a while on a busy machine).
  auto gone = Clock::now();
  svc.reset();  // the service goes away: the session ends
  ASSERT_TRUE(wait_until([&] { return !send_probe(); }));
  EXPECT_EQ(result_text(invoke("call_signaling_send_json", {{"msg", 5}}).result), "error: Not connected");
  start_service(port, sport);
  // Attempts come every 2 s after the last one ended; under a sanitizer on a loaded machine one
  // attempt and the service's first answers can take seconds of their own.
  ASSERT_TRUE(wait_until([&] { return registrations() == 1; }, 30s));
  auto back = Clock::now();
  // A lower bound only: how soon it comes back also depends on how long the service took to start
  // on a busy machine (the wait above bounds it).
  EXPECT_GE(back - gone, kReconnectDelay) << "the loop waits 2 s after a session ends";
  EXPECT_EQ(online(), 1);
  EXPECT_TRUE(wait_until([&] { return send_probe(); }));
  EXPECT_EQ(signaling_loops_alive(), 1);
}

TEST_F(Signaling, DisconnectEndsTheLoopAndAStaleGenerationNeverRevives) {
  connect_and_wait();
  // A second connect: the older loop's session ends when the newer outbox replaces its own, and
  // that loop stops at its next check.
  connect();
  ASSERT_TRUE(wait_until([&] { return registrations() == 2; }));
  ASSERT_TRUE(wait_until([&] { return signaling_loops_alive() == 1 && online() == 1; }))
      << "loops " << signaling_loops_alive() << ", sockets " << online();

  EXPECT_EQ(result_text(invoke("signaling_disconnect").result), "null");
  ASSERT_TRUE(wait_until([&] { return signaling_loops_alive() == 0 && online() == 0; }));
  EXPECT_EQ(result_text(invoke("call_send_signaling", {{"targetId", "1"}, {"msg", nullptr}}).result), "error: Not connected");
  std::this_thread::sleep_for(2500ms);  // past the reconnection delay: nothing comes back
  EXPECT_EQ(registrations(), 2u);
  EXPECT_EQ(signaling_loops_alive(), 0);

  // Disconnected at once, before, while or just after the new loop connects: whichever it was,
  // no session outlives the disconnect and nothing registers later.
  for (int i = 0; i < 5; ++i) {
    connect();
    invoke("signaling_disconnect");
    ASSERT_TRUE(wait_until([&] { return signaling_loops_alive() == 0; }));
    ASSERT_TRUE(wait_until([&] { return online() == 0; }));
  }
  size_t after = registrations();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(registrations(), after);
  EXPECT_EQ(online(), 0);
  EXPECT_EQ(result_text(invoke("call_signaling_send_json", {{"msg", 1}}).result), "error: Not connected");
}

TEST_F(Signaling, ANewSignalingUrlInTheRuntimeConfigurationEndsTheConnection) {
  auto config = [&](std::string signaling_url) {
    return invoke("runtime_config_set", {{"authUrl", svc->base()}, {"signalingUrl", signaling_url},
                                         {"p2pRelayOnly", false}, {"p2pStunOnly", false}});
  };
  ASSERT_TRUE(config(svc->signaling_url()).result);
  connect_and_wait();
  ASSERT_TRUE(config(svc->signaling_url()).result);  // unchanged: the connection stays
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(online(), 1);
  ASSERT_TRUE(config("ws://127.0.0.1:1/").result);
  EXPECT_TRUE(wait_until([&] { return signaling_loops_alive() == 0 && online() == 0; }));
  EXPECT_EQ(result_text(invoke("call_signaling_send_json", {{"msg", 1}}).result), "error: Not connected");
  reset_runtime_config_for_testing();
}

TEST_F(Signaling, MalformedFramesAreDroppedAndTheLoopGoesOn) {
  connect_and_wait();
  const struct {
    const char* name;
    Json frame;
  } cases[] = {
      {"not JSON", {{"text", "{not json"}}},
      {"an array", {{"text", "[1,2]"}}},
      {"a string", {{"text", "\"call-reject\""}}},
      {"no type", {{"message", {{"fromId", "x"}}}}},
      {"a number as type", {{"message", {{"type", 5}, {"fromId", "x"}}}}},
      {"an unknown type", {{"message", {{"type", "Call-Reject"}, {"fromId", "x"}}}}},
      {"a registration reply", {{"message", {{"type", "signaling-registered"}}}}},
      {"a binary frame", {{"binaryBase64", "eyJ0eXBlIjoiY2FsbC1yZWplY3QifQ=="}}},
      {"over 1 MiB", {{"oversizeBytes", (1 << 20) + 1}}},
      {"trailing text", {{"text", "{\"type\":\"call-reject\",\"fromId\":\"x\"} tail"}}},
  };
  size_t regs = registrations();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    push(c.frame);
    std::string marker = "after-" + std::to_string(++n);
    push({{"message", {{"type", "call-reject"}, {"fromId", marker}}}});
    ASSERT_TRUE(wait_until([&] {
      auto r = events_named("dm-call-reject");
      return !r.empty() && r.back().payload["fromId"] == marker;
    })) << "the loop did not go on";
    // Nothing but the marker's event came from the case.
    EXPECT_EQ(shell->emitted().size(), static_cast<size_t>(n));
  }
  EXPECT_EQ(registrations(), regs) << "the connection was never lost";
  // Each dropped frame left one debug line that says why, without its content.
  std::string log = logged();
  for (const char* why : {"not JSON", "not a JSON object", "no text \"type\"", "longer than 1 MiB", "nežinomo tipo \"Call-Reject\"",
                          "dvejetainis kadras"})
    EXPECT_NE(log.find(why), std::string::npos) << why;
  EXPECT_EQ(log.find("xxxxxxxx"), std::string::npos);
  EXPECT_EQ(online(), 1);
  EXPECT_TRUE(events_named("signaling-connect-error").empty());
}

TEST_F(Signaling, AServerCloseEndsTheSessionAndTheLoopRegistersAgain) {
  connect_and_wait();
  push({{"close", true}});
  ASSERT_TRUE(wait_until([&] { return registrations() == 2; }, 6s));
  EXPECT_TRUE(events_named("signaling-connect-error").empty()) << "a session that ended is no failure";
}

TEST_F(Signaling, FailuresAreReportedOncePerLoop) {
  // A URL that is not ws or wss: every attempt fails at once, one event for the loop.
  auto a = invoke("signaling_connect", {{"userId", user_id}, {"signalingUrl", svc->base()}});
  ASSERT_EQ(result_text(a.result), "null");
  ASSERT_TRUE(wait_until([&] { return !events_named("signaling-connect-error").empty(); }));
  std::this_thread::sleep_for(2500ms);
  auto errs = events_named("signaling-connect-error");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_TRUE(errs[0].payload["error"].get<std::string>().starts_with("WS: ")) << errs[0].payload.dump();

  // Signed out: the service refuses the upgrade; the new loop reports that once.
  reset_auth_session_for_testing();
  shell = std::make_shared<FakeShell>();
  connect();
  ASSERT_TRUE(wait_until([&] { return !events_named("signaling-connect-error").empty(); }));
  EXPECT_EQ(events_named("signaling-connect-error")[0].payload["error"], "WS: handshake: HTTP 401 Unauthorized");
  EXPECT_EQ(registrations(), 0u);
  EXPECT_GE(seen()["refused"].size(), 1u);
}

TEST(SignalingFrames, TheRegistrationFrameIsExactlyTwoMembersInOrder) {
  EXPECT_EQ(registration_frame("42"), R"({"type":"signaling-register","userId":"42"})");
  EXPECT_EQ(registration_frame(""), R"({"type":"signaling-register","userId":""})");
  EXPECT_EQ(registration_frame("a\"b"), R"({"type":"signaling-register","userId":"a\"b"})");
}

TEST(FileTransferCommands, StartsAreRefusedAndTheRestWorkAgainstEmptyMaps) {
  auto app = std::make_shared<FakeShell>();
  Json send = {{"filePath", "/tmp/x"}, {"fileName", "x"}, {"fileSize", 5}, {"targetId", "u1"}, {"stunOnly", false},
               {"relayOnly", false}, {"authHost", nullptr}, {"authUrl", nullptr}, {"authToken", nullptr}, {"clientSendId", "c"}};
  auto refused = testing::invoke("p2p_send_start", send, app);
  EXPECT_EQ(result_text(refused.result), "error: P2P failų siuntimas išjungtas (žr. p2p P2P_FILE_TRANSFER_DISABLED).");
  for (Json bad : {Json(-1), Json(1.5), Json("5")}) {
    Json s = send;
    s["fileSize"] = bad;
    auto r = testing::invoke("p2p_send_start", s, app);
    ASSERT_FALSE(r.result);
    EXPECT_TRUE(r.result.error().starts_with("invalid args `fileSize`")) << r.result.error();
  }
  Json accept = {{"fromId", "u1"}, {"offerId", "f1"}, {"offerSdp", "v=0"}, {"offerType", "offer"}, {"fileName", "x"},
                 {"fileSize", 5}, {"stunOnly", false}, {"relayOnly", true}};
  EXPECT_EQ(result_text(testing::invoke("p2p_receive_accept", accept, app).result),
            "error: P2P failų siuntimas išjungtas (žr. p2p P2P_FILE_TRANSFER_DISABLED).");
  EXPECT_EQ(result_text(testing::invoke("p2p_abort_send", Json{{"offerId", "f1"}}, app).result), "null");
  EXPECT_EQ(result_text(testing::invoke("p2p_receive_reject", Json{{"fromId", "u1"}, {"offerId", "f1"}}, app).result), "null");
  EXPECT_EQ(result_text(testing::invoke("p2p_add_ice_candidate", Json{{"offerId", "f1"}, {"candidate", "c"}}, app).result),
            "error: Gavėjas nerastas");
  for (Json bad : {Json(70000), Json(-1)}) {
    auto r = testing::invoke("p2p_add_ice_candidate", Json{{"offerId", "f1"}, {"candidate", "c"}, {"sdpMlineIndex", bad}}, app);
    ASSERT_FALSE(r.result);
    EXPECT_TRUE(r.result.error().starts_with("invalid args `sdpMlineIndex`")) << r.result.error();
  }
  EXPECT_TRUE(app->emitted().empty());
}

}  // namespace
}  // namespace quillamar::p2p
