/*
 * Checks the URL helpers against tables and runs the commands through invoke() on the process-wide
 * configuration and session. That state outlives a single test, so the fixture resets it on both
 * sides of each one. The cases follow a hand-over from its trimmed values to its effects: which
 * sessions are cleared, when signaling is dropped, and what the credentials and their log line
 * contain.
 */
#include "app_state/runtime_config.hpp"

#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "base/log.hpp"

#include "lib/testing/invoke.hpp"
#include "base/testing/temp_home.hpp"
#include "session_state/auth_session.hpp"

namespace quillamar {
namespace {

using testing::invoke;

// "mailto:" is absolute but has no host, and port 99999 is above the 65535 limit; both give none,
// as text that is no URL does.
TEST(UrlHost, HostOfAnAbsoluteUrl) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://API.Example.com:8443/x", "api.example.com"},
      {"  http://host/  ", "host"},
      {"http://user:pw@h.example", "h.example"},
      {"http://[::1]:8767/", "[::1]"},
      {"wss://Sig.Example", "sig.example"},
      {"mailto:someone@example.com", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
      {"http://", std::nullopt},
      {"http://bad host/", std::nullopt},
      {"http://h:99999/", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(url_host(in), want) << in;
}

// Ports 80 and 443 are explicit here and still give none, since only 8767 is mapped. In "/a?b=1"
// the path and query survive because there is no "/" at the end to trim.
TEST(DeriveUpdateServerUrl, OnlyAnExplicitPort8767) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"http://h.example:8767", "http://h.example:8765"},
      {"http://H.example:8767/", "http://h.example:8765"},
      {"https://h.example:8767/api/", "https://h.example:8765/api"},
      {"http://h.example:8767/a?b=1", "http://h.example:8765/a?b=1"},
      {"http://h.example:8768", std::nullopt},
      {"http://h.example", std::nullopt},
      {"http://h.example:80", std::nullopt},
      {"https://h.example:443/", std::nullopt},
      {"no url", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(derive_update_server_url(in), want) << in;
}

// Gives each test the initial configuration and no session.
class RuntimeConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_runtime_config_for_testing();
    reset_auth_session_for_testing();
  }
  void TearDown() override {
    reset_runtime_config_for_testing();
    reset_auth_session_for_testing();
    // Without this a later test's URL change would still call the dropper installed by an earlier
    // one.
    install_signaling_outbox_dropper(nullptr);
  }
  // Holds just the four required keys, so a test adds the optional ones it is about. The default
  // signaling URL ends in "/", which is kept when stored.
  static Json base(std::string auth = "https://a.example", std::string sig = "wss://s.example/") {
    return Json{{"authUrl", auth}, {"signalingUrl", sig}, {"p2pRelayOnly", false}, {"p2pStunOnly", false}};
  }
  // As a member it is built before SetUp() and destroyed after TearDown(), so both resets run
  // while it is in place.
  testing::TempHome home;
};

// The two URL commands answer an empty string when nothing is set, while the credentials use null
// for the same state.
TEST_F(RuntimeConfigTest, BeforeAnyHandOver) {
  EXPECT_EQ(invoke("get_update_server_url").result, Json(""));
  EXPECT_EQ(invoke("get_livekit_url").result, Json(""));
  EXPECT_EQ(invoke("get_webrtc_credentials").result,
            (Json{{"authHost", nullptr}, {"authUrl", nullptr}, {"authToken", nullptr}, {"relayOnly", false},
                  {"stunOnly", false}}));
  EXPECT_TRUE(ice_turn_tcp_flag().load());
}

TEST_F(RuntimeConfigTest, StoresTrimmedValuesAndOptionalRules) {
  // The auth URL loses its three slashes, the signaling URL only its spaces. The LiveKit URL below
  // loses its spaces first and then both slashes, which the spaces would otherwise shield.
  Json a = base("https://a.example:8767///", "  wss://s.example/  ");
  a["livekitUrl"] = "  wss://lk.example//  ";
  a["iceTurnTcp"] = false;
  a["p2pRelayOnly"] = true;
  ASSERT_EQ(invoke("runtime_config_set", a).result, Json(nullptr));
  RuntimeConfig c = runtime_config_snapshot();
  EXPECT_EQ(c.auth_url, "https://a.example:8767");
  EXPECT_EQ(c.signaling_url, "wss://s.example/");
  EXPECT_EQ(c.livekit_url, "wss://lk.example");
  EXPECT_FALSE(c.ice_turn_tcp);
  EXPECT_FALSE(ice_turn_tcp_flag().load());
  EXPECT_EQ(invoke("get_update_server_url").result, Json("https://a.example:8765")) << "derived";

  // A later call with fewer keys: update URL empty, TURN over TCP back on, LiveKit URL kept.
  Json b = base("https://a.example:8767");
  // The auth URL still has port 8767, so this also shows that an explicit update URL wins over the
  // derived one.
  b["updateServerUrl"] = "https://u.example/";
  ASSERT_EQ(invoke("runtime_config_set", b).result, Json(nullptr));
  EXPECT_EQ(invoke("get_update_server_url").result, Json("https://u.example"));
  EXPECT_EQ(invoke("get_livekit_url").result, Json("wss://lk.example"));
  EXPECT_TRUE(ice_turn_tcp_flag().load());
  // An empty string is a value and replaces the LiveKit URL, unlike the missing key above. The
  // null update URL on the next line acts like a missing one.
  b["livekitUrl"] = "";
  b["updateServerUrl"] = nullptr;
  ASSERT_EQ(invoke("runtime_config_set", b).result, Json(nullptr));
  EXPECT_EQ(invoke("get_livekit_url").result, Json(""));
  EXPECT_EQ(runtime_config_snapshot().update_server_url, "");

  // authUrl is present and read first, so the error names signalingUrl, the next required key. The
  // "x" must not reach the record.
  auto missing = invoke("runtime_config_set", Json{{"authUrl", "x"}});
  EXPECT_EQ(missing.result, fail("invalid args `signalingUrl` for command `runtime_config_set`: command "
                                 "runtime_config_set missing required key signalingUrl"));
  EXPECT_EQ(runtime_config_snapshot().auth_url, "https://a.example:8767") << "a rejected call changes nothing";
}

TEST_F(RuntimeConfigTest, SessionOfAnotherServiceIsCleared) {
  struct Case {
    const char* session_url;
    const char* new_url;
    bool cleared;
  } cases[] = {
      {"https://a.example", "https://a.example", false},
      {"https://a.example//", "https://a.example/", false},  // only trailing "/" differs
      {"https://a.example", "https://b.example", true},
      {"https://a.example", "", false},                       // an empty new URL never clears
      {"", "https://b.example", false},                       // nor does a session without a URL
  };
  // Each row stores a fresh session, so a session cleared by the row before has no effect on it.
  for (const auto& c : cases) {
    ASSERT_EQ(invoke("auth_session_set", Json{{"token", "t"}, {"userJson", "{}"}, {"authUrl", c.session_url}}).result,
              Json(nullptr));
    ASSERT_EQ(invoke("runtime_config_set", base(c.new_url)).result, Json(nullptr));
    EXPECT_EQ(!auth_session_snapshot().has_value(), c.cleared) << c.session_url << " -> " << c.new_url;
    // The file is checked as well as memory: a cleared session has to disappear from disk, and a
    // kept one has to stay there.
    EXPECT_EQ(!std::filesystem::exists(*auth_session_path()), c.cleared) << c.session_url << " -> " << c.new_url;
  }
}

// A global, because the dropper is a plain function pointer and cannot carry a captured counter.
std::atomic<int> g_drops{0};
boost::asio::awaitable<void> count_drop() {
  ++g_drops;
  co_return;
}

TEST_F(RuntimeConfigTest, SignalingDroppedOnlyWhenAUrlChangesFromANonEmptyValue) {
  install_signaling_outbox_dropper(&count_drop);
  g_drops = 0;
  // The steps build on one another and the counts add up. In the step to empty values both URLs
  // change, yet the count goes from 2 to 3: one drop for each call, not for each URL.
  struct Step {
    const char* auth;
    const char* sig;
    int drops_after;
  } steps[] = {
      {"https://a.example", "wss://s", 0},  // first hand-over
      {"https://a.example", "wss://s", 0},  // same again
      {"https://a.example/", "wss://s", 0}, // same after trimming
      {"https://b.example", "wss://s", 1},
      {"https://b.example", "wss://t", 2},
      {"", "", 3},                          // to empty counts
      {"https://c.example", "wss://u", 3},  // from empty does not
  };
  for (const auto& s : steps) {
    ASSERT_EQ(invoke("runtime_config_set", base(s.auth, s.sig)).result, Json(nullptr));
    EXPECT_EQ(g_drops.load(), s.drops_after) << s.auth << " " << s.sig;
  }
}

TEST_F(RuntimeConfigTest, WebrtcCredentialsPreferTheSession) {
  Json cfg = base("https://cfg.example");
  cfg["p2pStunOnly"] = true;
  ASSERT_EQ(invoke("runtime_config_set", cfg).result, Json(nullptr));
  // Without a session the host and URL come from the configuration and the token is null.
  EXPECT_EQ(invoke("get_webrtc_credentials").result,
            (Json{{"authHost", "cfg.example"}, {"authUrl", "https://cfg.example"}, {"authToken", nullptr},
                  {"relayOnly", false}, {"stunOnly", true}}));
  // Set the session directly so it may differ from the configuration.
  ASSERT_TRUE(save_auth_session({"tok", "not a url", nullptr}));
  restore_auth_session();
  // The session's URL replaces the configured one even though it does not parse: the host becomes
  // null while URL and token are passed on unchanged. The two switches still come from the
  // configuration.
  EXPECT_EQ(invoke("get_webrtc_credentials").result,
            (Json{{"authHost", nullptr}, {"authUrl", "not a url"}, {"authToken", "tok"}, {"relayOnly", false},
                  {"stunOnly", true}}));
}

TEST_F(RuntimeConfigTest, CredentialsLogLineNeverCarriesTheToken) {
  std::ostringstream out;
  set_log_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(out)});
  ASSERT_EQ(invoke("runtime_config_set", base("https://cfg.example")).result, Json(nullptr));
  ASSERT_EQ(invoke("auth_session_set", Json{{"token", "SECRET-TOKEN-123"}, {"userJson", "{}"},
                                            {"authUrl", "https://Cfg.example"}}).result, Json(nullptr));
  ASSERT_EQ((*invoke("get_webrtc_credentials").result)["authToken"], "SECRET-TOKEN-123");
  // Flushed so that the text has reached `out` before it is read.
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::string logged = out.str();
  // The sink writes into the local `out`, so it is taken away before that stream is destroyed.
  set_log_sinks({});
  EXPECT_NE(logged.find(R"([webrtc creds] authHost=Some("cfg.example") hasToken=true relayOnly=false stunOnly=false)"),
            std::string::npos) << logged;
  EXPECT_EQ(logged.find("SECRET-TOKEN-123"), std::string::npos);
}

TEST_F(RuntimeConfigTest, AuthContextChecksTheUrlFirst) {
  ASSERT_TRUE(save_auth_session({"", "https://s.example", nullptr}));
  restore_auth_session();
  // A session exists at this point, so the error can only come from the missing auth URL.
  EXPECT_EQ(auth_context(), fail("Nenustatytas authUrl – paleiskite runtime_config_set (config.js)."));
  ASSERT_EQ(invoke("runtime_config_set", base("https://cfg.example")).result, Json(nullptr));
  // The session's URL differs: it was cleared by the hand-over above.
  EXPECT_EQ(auth_context(), fail("Reikia prisijungti"));
  // The session now has the configured URL and is set after the hand-over, so nothing clears it.
  ASSERT_EQ(invoke("auth_session_set", Json{{"token", ""}, {"userJson", "1"}, {"authUrl", "https://cfg.example"}}).result,
            Json(nullptr));
  auto ctx = auth_context();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->base_url, "https://cfg.example");
  EXPECT_EQ(ctx->token, "") << "an empty token is handed out as it is";
}

}  // namespace
}  // namespace quillamar
