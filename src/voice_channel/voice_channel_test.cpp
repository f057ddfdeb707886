// Voice-channel sessions against the real local service (service/server.mjs, test mode): several
// members in one process, each a slot of its own with its own token, building the mesh over
// loopback; members leaving, losing their socket and being pinged; the one track per member; the
// commands on the process's slot.
#include "voice_channel/voice_channel.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "../../tests/standin/standin.hpp"
#include "audio_device/fake_host.hpp"
#include "audio_diagnostic/glitches.hpp"
#include "base/http_client.hpp"
#include "base/runtime.hpp"
#include "base/websocket.hpp"
#include "webrtc_util/webrtc_util.hpp"
#include "base/log.hpp"
#include "base/testing/fake_shell.hpp"
#include "lib/global_mute.hpp"
#include "lib/testing/invoke.hpp"
#include "session_state/auth_session.hpp"

namespace quillamar::voice_channel {
namespace {

namespace asio = boost::asio;
namespace ad = quillamar::audio_device;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillamar::testing::FakeShell;
using quillamar::testing::Standin;

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

template <class T>
T run(asio::awaitable<T> aw) {
  return asio::co_spawn(runtime_executor(), std::move(aw), asio::use_future).get();
}

// ---- rules ---------------------------------------------------------------------------------------

TEST(VoiceRules, WebsocketUrlRewritesEveryHttpSchemeExactly) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://h:8766/", "ws://h:8766/"},
      {"https://h/voice", "wss://h/voice"},
      {"ws://h/", "ws://h/"},
      {"wss://h/", "wss://h/"},
      {"http://h/?next=http://x", "ws://h/?next=ws://x"},
      {"HTTP://h/", "HTTP://h/"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(voice_websocket_url(in), out) << in;
}

TEST(VoiceRules, LowerUserIdInByteOrderOffers) {
  struct Case {
    const char* own;
    const char* remote;
    bool offers;
  } cases[] = {{"alice", "bob", true}, {"bob", "alice", false}, {"al", "alice", true},
               {"Zed", "adam", true},  {"same", "same", false}, {"\xc4\x85", "z", false}};
  for (auto c : cases) EXPECT_EQ(offers_to(c.own, c.remote), c.offers) << c.own << " vs " << c.remote;
}

TEST(VoiceRules, StrictRelayFilter) {
  const std::pair<const char*, bool> cases[] = {
      {"candidate:1 1 udp 16777215 10.0.0.1 50000 typ relay raddr 0.0.0.0 rport 0", true},
      {"candidate:1 1 UDP 16777215 10.0.0.1 50000 TYP RELAY", true},
      {"candidate:2 1 udp 2130706431 127.0.0.1 50000 typ host", false},
      {"candidate:3 1 udp 1694498815 1.2.3.4 50000 typ srflx raddr 10.0.0.2 rport 1", false},
      {"", true},
      {"   ", true},
  };
  for (auto [line, ok] : cases) EXPECT_EQ(passes_strict_relay(line), ok) << line;
}

TEST(VoiceRules, RosterRemovalKeepsTheOthersInOrder) {
  std::vector<VoiceRosterEntry> r{{"a", "A"}, {"b", "B"}, {"a", "A2"}, {"c", "C"}};
  remove_from_roster(r, "a");
  EXPECT_EQ(r, (std::vector<VoiceRosterEntry>{{"b", "B"}, {"c", "C"}}));
  EXPECT_EQ(voice_roster_json({}).dump(), R"({"peers":[]})");
  EXPECT_EQ(voice_roster_json(r).dump(), R"({"peers":[{"id":"b","nickname":"B"},{"id":"c","nickname":"C"}]})");
}

// ---- one track per member ------------------------------------------------------------------------

class SilentTrack final : public call_playback::RemoteTrack {
 public:
  asio::awaitable<Result<call_playback::RtpPacket>> read_rtp() override {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return std::unexpected(std::string("closed"));
  }
};

// A fake microphone and speakers; with `speak`, every open microphone stream gets a tone at the
// pace of a device (a voice channel's capture sends nothing while its gate hears silence, and a
// member's track reaches the others with its first packet). With `pauses`, the tone is a burst of
// `kBurst` in every `kCycle` and silence between.
struct AudioHost {
  static constexpr auto kBurst = 200ms, kCycle = 800ms;
  std::shared_ptr<ad::FakeHost> host = std::make_shared<ad::FakeHost>();
  std::shared_ptr<ad::FakeDevice> mic, speakers;
  std::jthread pump;
  bool pauses = false;
  explicit AudioHost(bool speak = false, bool with_pauses = false) : pauses(with_pauses) {
    ad::set_host(host);
    mic = host->add_input(ad::fake_spec("Mic (Test)", 1, 48000, ad::SampleFormat::F32));
    speakers = host->add_output(ad::fake_spec("Speakers (Test)", 2, 48000, ad::SampleFormat::I16));
    host->set_default_input(mic);
    host->set_default_output(speakers);
    if (speak) pump = std::jthread([this](std::stop_token st) { tone(st); });
  }
  ~AudioHost() {
    if (pump.joinable()) {
      pump.request_stop();
      pump.join();
    }
    ad::set_host(nullptr);
  }
  void tone(std::stop_token st) {
    std::vector<float> buf(480);
    uint64_t n = 0;
    auto next = std::chrono::steady_clock::now();
    while (!st.stop_requested()) {
      for (auto& x : buf) {
        const uint64_t at = n % (kCycle.count() * 48);
        const float level = pauses && at >= uint64_t(kBurst.count() * 48) ? 0.0f : 0.3f;
        x = level * static_cast<float>(std::sin(2 * 3.14159265358979 * 440.0 * double(n++) / 48000.0));
      }
      mic->push_input_to_all(buf.data(), buf.size());
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  }
};

// Audio threads keep logging while a test reads what came: the text is read under the same lock
// that the writes take.
class LockedTextSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string text() {
    std::lock_guard lock(text_mu_);
    return text_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::lock_guard lock(text_mu_);
    text_.append(formatted.data(), formatted.size());
  }
  void flush_() override {}

 private:
  std::mutex text_mu_;
  std::string text_;
};

struct LogCapture {
  std::shared_ptr<LockedTextSink> sink = std::make_shared<LockedTextSink>();
  LogCapture() { set_log_sinks({sink}); }
  ~LogCapture() { set_log_sinks({std::make_shared<spdlog::sinks::stdout_sink_mt>()}); }
  std::string lines() { return sink->text(); }
  std::size_t count(std::string_view needle) {
    std::string all = lines();
    std::size_t n = 0;
    for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  }
};

TEST(VoiceMemberTrack, OnlyTheFirstAudioTrackOfAMemberPlays) {
  AudioHost audio;
  LogCapture logs;
  asio::thread_pool pool(1);
  {
    call_media::CallMedia media(pool.get_executor());
    PeerMedia peer;
    peer.closed = std::make_shared<std::atomic<bool>>(false);
    EXPECT_TRUE(admit_member_track("bob", peer, media, std::make_shared<SilentTrack>(), std::nullopt, std::nullopt));
    EXPECT_FALSE(admit_member_track("bob", peer, media, std::make_shared<SilentTrack>(), std::nullopt, std::nullopt));
    EXPECT_FALSE(admit_member_track("bob", peer, media, std::make_shared<SilentTrack>(), std::nullopt, std::nullopt));
    EXPECT_EQ(media.remote_tracks(), 1u);
    EXPECT_EQ(logs.count("[voice] papildomas garso takelis iš peer=bob atmestas"), 2u);
    // Another member has a track of its own.
    PeerMedia other;
    other.closed = std::make_shared<std::atomic<bool>>(false);
    EXPECT_TRUE(admit_member_track("carol", other, media, std::make_shared<SilentTrack>(), std::nullopt, std::nullopt));
    EXPECT_EQ(media.remote_tracks(), 2u);
    // A member plays with a voice channel's longer device period and buffer.
    ASSERT_TRUE(wait_until([&] { return audio.speakers->open_streams().size() == 2; }));
    for (auto* stream : audio.speakers->open_streams()) {
      EXPECT_EQ(stream->config().period_us, call_playback::kVoiceOutputTiming.period_us);
      EXPECT_EQ(stream->config().buffer_us, call_playback::kVoiceOutputTiming.buffer_us);
    }
    peer.closed->store(true);
    other.closed->store(true);
    media.end();
  }
  pool.join();
}

// ---- sessions against the service ----------------------------------------------------------------

// The members' connections and loops run on one thread of the test's own (the ICE agent wants one
// handler at a time; OpenSSL frees its per-thread state when the thread ends).
struct Loop {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(ioc);
  std::thread thread{[this] { ioc.run(); }};
  ~Loop() {
    guard.reset();
    for (int i = 0; i < 300 && !ioc.stopped(); ++i) std::this_thread::sleep_for(10ms);
    ioc.stop();
    thread.join();
  }
};

rtc::SettingEngine loopback_only() {
  rtc::SettingEngine se;
  se.set_network_types({glacis::NetworkType::Udp4});
  se.set_include_loopback_candidate(true);
  se.set_interface_filter([](const std::string& name) { return name == "lo"; });
  se.set_multicast_dns_mode(glacis::MulticastDnsMode::Disabled);
  return se;
}

asio::awaitable<rtc::RtcConfiguration> no_ice_servers(bool, bool) { co_return rtc::RtcConfiguration{}; }

// The TURN server of the strict relay test (set by that test).
std::string& turn_server_url() {
  static std::string url;
  return url;
}
asio::awaitable<rtc::RtcConfiguration> relay_servers(bool relay_only) {
  rtc::RtcConfiguration c;
  c.ice_servers.push_back(rtc::RtcIceServer{{turn_server_url()}, "quill", "nat-secret"});
  c.ice_transport_policy = relay_only ? rtc::RtcIceTransportPolicy::Relay : rtc::RtcIceTransportPolicy::All;
  co_return c;
}

struct User {
  std::string id, token, name;
};

struct Member {
  User user;
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<VoiceSessionSlot> slot;

  std::vector<FakeShell::Emitted> events(std::string_view name) const {
    std::vector<FakeShell::Emitted> out;
    for (auto& e : shell->emitted())
      if (e.event == name) out.push_back(e);
    return out;
  }
  MeshView mesh() const { return run(slot->mesh()); }
  std::string describe() const {
    MeshView v = mesh();
    return user.name + ": connections " + std::to_string(v.connections) + ", connected " + std::to_string(v.connected) +
           ", playing " + std::to_string(v.playing) + ", playbacks " + std::to_string(v.media_tracks);
  }
  bool active() const { return run(slot->snapshot())["active"].get<bool>(); }
};

class VoiceMesh : public ::testing::Test {
 protected:
  fs::path home;
  std::unique_ptr<Standin> svc;
  std::unique_ptr<AudioHost> audio;
  std::unique_ptr<Loop> loop;
  std::string room;
  std::vector<User> users;

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "voice_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home = tmpl;
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    audio = std::make_unique<AudioHost>(/*speak=*/true);
    loop = std::make_unique<Loop>();
    svc = std::make_unique<Standin>();
    for (const char* name : {"austeja", "benas", "dovile"}) users.push_back(register_user(name));
    Json server = api("POST", "/api/servers", users[0].token, {{"name", "Balsai"}, {"icon", nullptr}});
    std::string sid = server["id"];
    Json invite = api("GET", "/api/servers/" + sid + "/invite", users[0].token);
    for (int i = 1; i < 3; ++i) api("POST", "/api/servers/join", users[i].token, {{"inviteCode", invite["code"]}});
    Json channels = api("GET", "/api/servers/" + sid + "/channels", users[0].token)["channels"];
    for (auto& c : channels)
      if (c["channel_type"] == "voice") room = sid + "_" + c["id"].get<std::string>();
    ASSERT_FALSE(room.empty());
  }
  void TearDown() override {
    svc.reset();  // every voice socket ends, so every loop ends
    loop.reset();
    audio.reset();
    fs::remove_all(home);
  }

  Json api(const std::string& method, const std::string& path, const std::string& token, Json body = nullptr) {
    http::Request req;
    req.method = method;
    req.url = svc->url(path);
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
    if (!body.is_null()) req.body = body.dump();
    auto r = http::send(req);
    EXPECT_TRUE(r && r->status < 300) << path << ": " << (r ? r->body : r.error());
    return r ? Json::parse(r->body, nullptr, false) : Json();
  }
  User register_user(const std::string& name) {
    http::Request req;
    req.method = "POST";
    req.url = svc->url("/api/register");
    req.headers = {{"Content-Type", "application/json"}};
    req.body = Json{{"username", name}, {"password", "slaptas1"}, {"email", name + "@example.lt"}}.dump();
    auto r = http::send(req);
    EXPECT_TRUE(r && r->status == 201) << (r ? r->body : r.error());
    Json reg = Json::parse(r->body);
    const Json& id = reg["user"]["id"];
    return {id.is_string() ? id.get<std::string>() : id.dump(), reg["token"], name};
  }

  Member member(int i, std::optional<std::string> token_override = std::nullopt, bool with_token = true,
                IceServerSource ice = no_ice_servers) {
    Member m;
    m.user = users[i];
    VoiceSlotOptions o;
    o.executor = loop->ioc.get_executor();
    o.setting_engine = loopback_only();
    o.ice_servers = std::move(ice);
    if (with_token) o.bearer_token = token_override ? *token_override : m.user.token;
    m.slot = std::make_shared<VoiceSessionSlot>(std::move(o));
    return m;
  }
  Result<void> join(Member& m, bool relay_only = false) {
    VoiceJoinArgs a{room, m.user.id, m.user.name, svc->signaling_url(), relay_only, false,
                    std::make_shared<std::atomic<bool>>(false)};
    return run(m.slot->join(m.shell, std::move(a)));
  }
  Json rooms() { return svc->control("voice")["rooms"]; }
  std::size_t in_room() {
    Json r = rooms();
    return r.contains(room) ? r[room].size() : 0;
  }
  // Every member has a connected mesh to the n others, with their tracks playing.
  static bool meshed(const Member& m, std::size_t n) {
    MeshView v = m.mesh();
    return v.connections == n && v.connected == n && v.playing == n && v.media_tracks == n;
  }
};

TEST_F(VoiceMesh, ThreeMembersBuildAFullMeshAndLeaveOrLoseTheirSocket) {
  Member a = member(0), b = member(1), c = member(2);
  ASSERT_TRUE(join(a)) << "join a";
  {
    auto again = join(a);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Jau prisijungęs prie kanalo");
  }
  ASSERT_TRUE(wait_until([&] { return !a.events("voice-peers-changed").empty(); }));
  EXPECT_EQ(a.events("voice-peers-changed")[0].payload.dump(), R"({"peers":[]})");
  Json state = run(a.slot->snapshot());
  EXPECT_EQ(state.dump(), Json({{"active", true}, {"nickname", a.user.name}, {"roomId", room}, {"userId", a.user.id}}).dump());

  ASSERT_TRUE(join(b));
  ASSERT_TRUE(join(c));
  for (Member* m : {&a, &b, &c}) EXPECT_TRUE(wait_until([&] { return meshed(*m, 2); })) << m->describe();
  EXPECT_EQ(in_room(), 3u);

  // Offers, answers and candidates travelled through the service between every pair.
  Json received = svc->control("voice")["received"];
  std::set<std::string> offers, answers, candidates;
  for (auto& r : received) {
    std::string pair = r["fromId"].get<std::string>() + ">" + r["targetId"].get<std::string>();
    if (r["type"] == "offer") offers.insert(pair);
    if (r["type"] == "answer") answers.insert(pair);
    if (r["type"] == "ice-candidate") candidates.insert(pair);
  }
  EXPECT_EQ(offers.size(), 3u);   // one per pair, from the lower id
  EXPECT_EQ(answers.size(), 3u);
  EXPECT_EQ(candidates.size(), 6u);  // both ways of every pair
  for (auto& o : offers) {
    auto gt = o.find('>');
    EXPECT_LT(o.substr(0, gt), o.substr(gt + 1)) << o;
  }
  // b heard of c arriving.
  auto joined = b.events("voice-user-joined");
  ASSERT_FALSE(joined.empty());
  EXPECT_EQ(joined.back().payload.dump(), Json({{"nickname", c.user.name}, {"userId", c.user.id}}).dump());

  // c leaves: its session ends at once, the others drop their connection and playback of c.
  run(c.slot->leave());
  EXPECT_FALSE(c.active());
  EXPECT_EQ(c.events("voice-disconnected").size(), 1u);
  run(c.slot->leave());  // again: nothing
  for (Member* m : {&a, &b}) {
    EXPECT_TRUE(wait_until([&] { return meshed(*m, 1); })) << m->describe();
    auto left = m->events("voice-user-left");
    ASSERT_EQ(left.size(), 1u) << m->user.name;
    EXPECT_EQ(left[0].payload.dump(), Json({{"userId", c.user.id}}).dump());
  }
  // The service closes a socket that has left, and c's loop ends without a second event.
  EXPECT_TRUE(wait_until([&] { return c.slot->loops_alive() == 0; }));
  EXPECT_EQ(c.events("voice-disconnected").size(), 1u);

  // b's socket is killed without a "leave": a removes b and its playback; b's own session ends.
  EXPECT_EQ(svc->control("voice-kill", {{"userId", b.user.id}})["sockets"], 1);
  EXPECT_TRUE(wait_until([&] {
    MeshView v = a.mesh();
    return v.connections == 0 && v.media_tracks == 0;
  }));
  EXPECT_TRUE(wait_until([&] { return !b.active() && b.slot->loops_alive() == 0; }));
  EXPECT_EQ(b.events("voice-disconnected").size(), 1u);
  EXPECT_TRUE(a.active());
  EXPECT_TRUE(a.events("voice-disconnected").empty());

  // Joining again after a leave works, and the mesh builds again.
  ASSERT_TRUE(join(c));
  EXPECT_TRUE(wait_until([&] { return meshed(a, 1) && meshed(c, 1); }));
  run(a.slot->leave());
  run(c.slot->leave());
  EXPECT_TRUE(wait_until([&] { return a.slot->loops_alive() == 0 && c.slot->loops_alive() == 0; }));
}

TEST_F(VoiceMesh, ServerPingsAreAnsweredAndKeepTheSession) {
  Member a = member(0), b = member(1);
  ASSERT_TRUE(join(a));
  ASSERT_TRUE(join(b));
  ASSERT_TRUE(wait_until([&] { return meshed(a, 1) && meshed(b, 1); })) << a.describe() << "; " << b.describe();
  // Each round ends a socket that did not answer the round before, so three rounds, each after the
  // service has the answer to the last, show the pongs arriving.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(svc->control("voice-ping", {{"userId", a.user.id}})["pinged"], 1) << round;
    EXPECT_TRUE(wait_until([&] { return svc->control("voice")["pongs"].get<int>() > round; })) << "pong " << round;
  }
  EXPECT_EQ(in_room(), 2u);
  EXPECT_TRUE(a.active());
  EXPECT_EQ(a.slot->loops_alive(), 1);
  EXPECT_TRUE(a.events("voice-disconnected").empty());
  EXPECT_TRUE(meshed(a, 1));
  // The session still carries messages after the pings: b leaving reaches a.
  run(b.slot->leave());
  EXPECT_TRUE(wait_until([&] { return a.events("voice-user-left").size() == 1; }));
  run(a.slot->leave());
}

TEST_F(VoiceMesh, TheJoinCarriesTheMembersTokenInTheUpgrade) {
  Member without = member(0, std::nullopt, /*with_token=*/false);
  reset_auth_session_for_testing();  // no signed-in session to fall back on either
  auto r = join(without);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("WS: ")) << r.error();
  EXPECT_NE(r.error().find("401"), std::string::npos) << r.error();
  EXPECT_FALSE(without.active());

  Member wrong = member(0, std::string("not-a-token"));
  EXPECT_FALSE(join(wrong));

  // Someone else's token: the upgrade passes, the service refuses the join for another user and
  // closes the socket, which ends the session.
  Member borrowed = member(0, users[1].token);
  ASSERT_TRUE(join(borrowed));
  EXPECT_TRUE(wait_until([&] { return !borrowed.active() && borrowed.slot->loops_alive() == 0; }));
  EXPECT_EQ(borrowed.events("voice-disconnected").size(), 1u);

  Member a = member(0);
  ASSERT_TRUE(join(a));
  EXPECT_TRUE(wait_until([&] { return in_room() == 1; }));
  Json seen = svc->control("signaling");
  EXPECT_GE(seen["refused"].size(), 2u);
  run(a.slot->leave());
}

// ---- a member that sends two audio tracks ---------------------------------------------------------

// A member of the test's own: its websocket and a peer connection with two outgoing audio tracks,
// driven step by step from the test.
struct TwoTrackMember {
  ws::Writer writer;
  ws::Reader reader;
  std::shared_ptr<rtc::PeerConnection> pc;
  std::vector<std::shared_ptr<rtc::TrackLocalStaticSample>> tracks;
  std::mutex m;
  std::vector<Json> candidates;  // gathered, not yet sent
};

asio::awaitable<void> keep_raw_candidate(TwoTrackMember* t, std::optional<rtc::RtcIceCandidate> c) {
  if (!c) co_return;
  auto init = c->to_json();
  if (!init) co_return;
  std::lock_guard lk(t->m);
  t->candidates.push_back(Json{{"candidate", init->candidate}, {"sdpMid", init->sdp_mid ? Json(*init->sdp_mid) : Json()},
                               {"sdpMLineIndex", init->sdp_mline_index ? Json(*init->sdp_mline_index) : Json()}});
}

asio::awaitable<Result<void>> raw_connect(TwoTrackMember* t, std::string url, std::string token, std::string join) {
  ws::ConnectOptions o;
  o.bearer_token = token;
  asio::any_io_executor ex = runtime_executor();
  auto c = co_await ws::connect(ex, url, o);
  if (!c) co_return fail(c.error());
  auto halves = ws::split(std::move(*c));
  t->writer = halves.writer;
  t->reader = halves.reader;
  auto sent = co_await t->writer.send_text(std::move(join));
  co_return sent;
}

asio::awaitable<Result<void>> raw_offer(TwoTrackMember* t, std::shared_ptr<rtc::Api> api, std::string target,
                                        int track_count = 2) {
  rtc::RtcConfiguration cfg;
  auto pc = co_await api->new_peer_connection(cfg);
  if (!pc) co_return fail(pc.error());
  t->pc = *pc;
  t->pc->on_ice_candidate([t](std::optional<rtc::RtcIceCandidate> c) { return keep_raw_candidate(t, std::move(c)); });
  for (const char* id : {"first", "second"}) {
    if (int(t->tracks.size()) == track_count) break;
    auto track = rtc::TrackLocalStaticSample::create(
        rtc::RtpCodecCapability{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, id, "two-tracks");
    auto sender = co_await t->pc->add_track(track);
    if (!sender) co_return fail(sender.error());
    t->tracks.push_back(track);
  }
  auto offer = co_await t->pc->create_offer();
  if (!offer) co_return fail(offer.error());
  rtc::RtcSessionDescription local = *offer;
  auto set = co_await t->pc->set_local_description(std::move(local));
  if (!set) co_return fail(set.error());
  std::string frame =
      Json{{"type", "offer"}, {"targetId", target}, {"offer", {{"type", "offer"}, {"sdp", offer->sdp}}}}.dump();
  co_return co_await t->writer.send_text(std::move(frame));
}

// Reads one frame and applies an answer or a candidate; sends what was gathered meanwhile.
asio::awaitable<void> raw_turn(TwoTrackMember* t, std::string target) {
  std::vector<Json> out;
  {
    std::lock_guard lk(t->m);
    out.swap(t->candidates);
  }
  for (auto& c : out) {
    std::string frame = Json{{"type", "ice-candidate"}, {"targetId", target}, {"candidate", c}}.dump();
    auto r = co_await t->writer.send_text(std::move(frame));
    (void)r;
  }
  ws::Item item = co_await t->reader.next();
  if (item.kind != ws::Item::Kind::Text) co_return;
  Json msg = Json::parse(item.data, nullptr, false);
  if (!msg.is_object()) co_return;
  if (msg.value("type", "") == "answer") {
    auto desc = rtc::RtcSessionDescription::answer(msg["answer"]["sdp"].get<std::string>());
    if (!desc) co_return;
    rtc::RtcSessionDescription remote = std::move(*desc);
    auto r = co_await t->pc->set_remote_description(std::move(remote));
    (void)r;
  } else if (msg.value("type", "") == "ice-candidate") {
    rtc::RtcIceCandidateInit init;
    init.candidate = msg["candidate"]["candidate"].get<std::string>();
    if (msg["candidate"]["sdpMid"].is_string()) init.sdp_mid = msg["candidate"]["sdpMid"].get<std::string>();
    if (msg["candidate"]["sdpMLineIndex"].is_number()) init.sdp_mline_index = msg["candidate"]["sdpMLineIndex"].get<uint16_t>();
    auto r = co_await t->pc->add_ice_candidate(std::move(init));
    (void)r;
  }
}

asio::awaitable<void> raw_send_frames(TwoTrackMember* t) {
  for (auto& track : t->tracks) {
    rtc::Sample s;
    s.data.assign(40, 0xf8);  // Opus TOC of a 20 ms frame and filler
    auto r = co_await track->write_sample(std::move(s));
    (void)r;
  }
}

asio::awaitable<void> raw_close(TwoTrackMember* t) {
  if (t->pc) {
    auto r = co_await t->pc->close();
    (void)r;
  }
  t->writer.close_transport();
}

template <class T>
T run_on(asio::any_io_executor ex, asio::awaitable<T> aw) {
  return asio::co_spawn(ex, std::move(aw), asio::use_future).get();
}

TEST_F(VoiceMesh, AMembersSecondAudioTrackIsRefusedAndTheFirstPlays) {
  LogCapture logs;
  // The test's member has the lower id, so it makes the offer, with two audio sections.
  ASSERT_LT(users[0].id, users[1].id);
  TwoTrackMember raw;
  Member native = member(1);
  auto ex = loop->ioc.get_executor();
  std::string join_frame = Json{{"type", "join"}, {"roomId", room}, {"userId", users[0].id}, {"nickname", "du"}}.dump();
  ASSERT_TRUE(run_on(ex, raw_connect(&raw, svc->signaling_url(), users[0].token, join_frame)));
  ASSERT_TRUE(wait_until([&] { return in_room() == 1; }));
  ASSERT_TRUE(join(native));
  ASSERT_TRUE(wait_until([&] { return in_room() == 2; }));
  rtc::SettingEngine se = loopback_only();
  se.set_executor(ex);
  ASSERT_TRUE(run_on(ex, raw_offer(&raw, webrtc_util::build_webrtc_api(std::move(se)), native.user.id)));

  std::atomic<bool> stop{false};
  std::thread frames([&] {
    while (!stop) {
      if (raw.pc && raw.pc->ice_connection_state() == rtc::RtcIceConnectionState::Connected)
        run_on(ex, raw_send_frames(&raw));
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto end = std::chrono::steady_clock::now() + 15s;
  bool played = false;
  std::future<void> turn;  // one read of the socket at a time
  while (!played && std::chrono::steady_clock::now() < end) {
    if (!turn.valid() || turn.wait_for(0ms) == std::future_status::ready) {
      if (turn.valid()) turn.get();
      turn = asio::co_spawn(ex, raw_turn(&raw, native.user.id), asio::use_future);
    }
    std::this_thread::sleep_for(30ms);
    MeshView v = native.mesh();
    played = v.playing == 1 && logs.count("papildomas garso takelis") >= 1;
  }
  EXPECT_TRUE(played) << native.describe();
  MeshView v = native.mesh();
  EXPECT_EQ(v.connections, 1u);
  EXPECT_EQ(v.media_tracks, 1u);
  EXPECT_EQ(logs.count("[voice] papildomas garso takelis iš peer=" + users[0].id + " atmestas"), 1u);
  stop = true;
  frames.join();
  run_on(ex, raw_close(&raw));
  if (turn.valid()) turn.wait();
  run(native.slot->leave());
}

// What the test's member received from another: each packet's RTP numbers and arrival.
struct HeardPacket {
  uint16_t sequence;
  uint32_t timestamp;
  std::chrono::steady_clock::time_point arrival;
};
struct Heard {
  std::mutex m;
  std::vector<HeardPacket> packets;
};

asio::awaitable<void> record_rtp(Heard* h, std::shared_ptr<rtc::TrackRemote> track) {
  for (;;) {
    auto p = co_await track->read_rtp();
    if (!p) co_return;
    std::lock_guard lk(h->m);
    h->packets.push_back({p->header.sequence_number, p->header.timestamp, std::chrono::steady_clock::now()});
  }
}

asio::awaitable<void> heard_track(Heard* h, std::shared_ptr<rtc::TrackRemote> t, std::shared_ptr<rtc::RtpReceiver>,
                                  std::shared_ptr<rtc::RtpTransceiver>) {
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, record_rtp(h, std::move(t)), asio::detached);
}

// A member who pauses between words: the gate leaves the quiet frames out, and the packet after
// a pause carries an RTP timestamp that has moved on by the pause (the sequence numbers do not
// skip), so the others' jitter and playout see the pause instead of contiguous speech.
TEST_F(VoiceMesh, AfterAPauseTheTimestampHasMovedOnByThePause) {
  const uint64_t overruns_before = audio_diagnostic::glitch_counters().captureOverruns.load();
  audio.reset();
  audio = std::make_unique<AudioHost>(/*speak=*/true, /*with_pauses=*/true);
  ASSERT_LT(users[0].id, users[1].id);
  TwoTrackMember raw;
  Heard heard;
  Member native = member(1);
  auto ex = loop->ioc.get_executor();
  std::string join_frame = Json{{"type", "join"}, {"roomId", room}, {"userId", users[0].id}, {"nickname", "du"}}.dump();
  ASSERT_TRUE(run_on(ex, raw_connect(&raw, svc->signaling_url(), users[0].token, join_frame)));
  ASSERT_TRUE(wait_until([&] { return in_room() == 1; }));
  ASSERT_TRUE(join(native));
  ASSERT_TRUE(wait_until([&] { return in_room() == 2; }));
  rtc::SettingEngine se = loopback_only();
  se.set_executor(ex);
  auto api = webrtc_util::build_webrtc_api(std::move(se));
  // The handler is set once the connection exists, before any answer can bring a track.
  ASSERT_TRUE(run_on(ex, raw_offer(&raw, api, native.user.id, 1)));
  raw.pc->on_track([&heard](auto t, auto r, auto tr) { return heard_track(&heard, std::move(t), std::move(r), std::move(tr)); });

  // Enough for three pauses after the first packet.
  const auto enough = [&] {
    std::lock_guard lk(heard.m);
    return !heard.packets.empty() && std::chrono::steady_clock::now() - heard.packets.front().arrival > 3 * AudioHost::kCycle;
  };
  const auto end = std::chrono::steady_clock::now() + 20s;
  std::future<void> turn;  // one read of the socket at a time
  while (!enough() && std::chrono::steady_clock::now() < end) {
    if (!turn.valid() || turn.wait_for(0ms) == std::future_status::ready) {
      if (turn.valid()) turn.get();
      turn = asio::co_spawn(ex, raw_turn(&raw, native.user.id), asio::use_future);
    }
    std::this_thread::sleep_for(30ms);
  }
  ASSERT_TRUE(enough()) << native.describe();
  std::vector<HeardPacket> got;
  {
    std::lock_guard lk(heard.m);
    got = heard.packets;
  }
  // The media clock is the microphone's sample clock: every burst starts one cycle of the source
  // after the one before, pauses included. (Arrival times say nothing here: a capture that fell
  // behind on a busy machine catches up in a burst, and a pause can then arrive a moment after the
  // speech before it.)
  // Only a capture that fell more than its whole backlog behind drops samples (counted), and media
  // time with them.
  const uint32_t cycle = static_cast<uint32_t>(AudioHost::kCycle.count() * 48);
  const bool samples_lost = audio_diagnostic::glitch_counters().captureOverruns.load() != overruns_before;
  std::size_t pauses = 0;
  std::optional<uint32_t> last_burst;
  for (std::size_t i = 1; i < got.size(); ++i) {
    EXPECT_EQ(static_cast<uint16_t>(got[i - 1].sequence + 1), got[i].sequence) << "packet " << i;
    const uint32_t step = got[i].timestamp - got[i - 1].timestamp;
    EXPECT_EQ(step % 960, 0u) << "packet " << i << ": a whole number of 20 ms frames";
    if (step == 960) continue;
    ++pauses;
    if (last_burst && !samples_lost) EXPECT_EQ(got[i].timestamp - *last_burst, cycle) << "packet " << i << ": one cycle after the last burst";
    last_burst = got[i].timestamp;
    const double media_ms = step / 48.0;
    // Silence of a cycle less the burst and the gate's hangover of 6 frames, and the frame itself.
    EXPECT_GE(media_ms, 300.0) << "packet " << i;
    EXPECT_LE(media_ms, 700.0) << "packet " << i;
  }
  EXPECT_GE(pauses, 2u) << got.size() << " packets";
  run_on(ex, raw_close(&raw));
  if (turn.valid()) turn.wait();
  run(native.slot->leave());
}

// ---- strict relay through a TURN server -----------------------------------------------------------

// coturn on loopback with long-term credentials, on ports of this process's own.
struct Turn {
  fs::path dir;
  pid_t pid = -1;
  uint16_t port = 0;
  explicit Turn(const fs::path& base) : dir(base / "turn") {
    fs::create_directories(dir);
    port = static_cast<uint16_t>(20000 + (::getpid() % 4000) * 5);
    const int relay_min = 30000 + (::getpid() % 3000) * 10;
    std::ofstream conf(dir / "turnserver.conf");
    conf << "listening-ip=127.0.0.1\nrelay-ip=127.0.0.1\nlistening-port=" << port << "\nmin-port=" << relay_min
         << "\nmax-port=" << relay_min + 9 << "\nlt-cred-mech\nuser=quill:nat-secret\nrealm=quillamar.test\n"
         << "allow-loopback-peers\nno-cli\nno-tls\nno-dtls\nno-tcp\nuserdb=" << (dir / "turndb").string()
         << "\npidfile=" << (dir / "turnserver.pid").string() << "\nlog-file=" << (dir / "turn.log").string()
         << "\nsimple-log\nno-stdout-log\nverbose\n";
    conf.close();
    std::string conf_path = (dir / "turnserver.conf").string();
    const char* argv[] = {"turnserver", "-c", conf_path.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid, "turnserver", &fa, nullptr, const_cast<char* const*>(argv), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Turn() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string log() const {
    std::ifstream in(dir / "turn.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool ready() const { return log().find("UDP listener opened on") != std::string::npos; }
};

TEST_F(VoiceMesh, StrictRelayMeshesThroughTurnWithRelayedCandidatesOnly) {
  Turn turn(home);
  ASSERT_GT(turn.pid, 0) << "turnserver did not start";
  ASSERT_TRUE(wait_until([&] { return turn.ready(); }, 5s)) << turn.log();
  turn_server_url() = "turn:127.0.0.1:" + std::to_string(turn.port) + "?transport=udp";
  IceServerSource relay = [](bool relay_only, bool) { return relay_servers(relay_only); };
  Member a = member(0, std::nullopt, true, relay), b = member(1, std::nullopt, true, relay);
  ASSERT_TRUE(join(a, true));
  ASSERT_TRUE(join(b, true));
  EXPECT_TRUE(wait_until([&] { return meshed(a, 1) && meshed(b, 1); }, 30s)) << a.describe() << "; " << b.describe();
  std::size_t lines = 0;
  Json received = svc->control("voice")["received"];
  for (auto& r : received) {
    if (r["type"] != "ice-candidate") continue;
    ++lines;
    EXPECT_NE(r["candidate"].get<std::string>().find("typ relay"), std::string::npos) << r.dump();
  }
  EXPECT_GE(lines, 2u);
  run(a.slot->leave());
  run(b.slot->leave());
}

// ---- the commands on the process's slot ----------------------------------------------------------

TEST_F(VoiceMesh, CommandsJoinReportAndLeaveOnTheProcessSlot) {
  auto shell = std::make_shared<FakeShell>();
  auto invoke = [&](std::string name, Json payload = Json::object()) {
    return quillamar::testing::invoke(std::move(name), std::move(payload), shell);
  };
  auto text = [](const CommandResult& r) { return r ? r->dump() : "error: " + r.error(); };
  const User& u = users[0];
  ASSERT_TRUE(invoke("auth_session_set", {{"token", u.token}, {"userJson", "{}"}, {"authUrl", svc->base()}}).result);
  EXPECT_EQ(text(invoke("voice_channel_state").result), R"({"active":false,"nickname":null,"roomId":null,"userId":null})");
  EXPECT_EQ(text(invoke("voice_channel_leave").result), "null");  // nothing to leave: no event
  EXPECT_TRUE(shell->emitted().empty());

  GLOBAL_MUTE()->store(true);
  Json args{{"roomId", room},           {"userId", u.id},      {"nickname", u.name}, {"authHost", nullptr},
            {"signalingUrl", svc->signaling_url()}, {"relayOnly", nullptr}, {"stunOnly", true}};
  EXPECT_EQ(text(invoke("voice_channel_join", args).result), "null");
  EXPECT_EQ(text(invoke("voice_channel_join", args).result), "error: Jau prisijungęs prie kanalo");
  EXPECT_EQ(text(invoke("voice_channel_state").result),
            Json({{"active", true}, {"nickname", u.name}, {"roomId", room}, {"userId", u.id}}).dump());
  EXPECT_TRUE(wait_until([&] { return in_room() == 1; }));
  EXPECT_EQ(text(invoke("voice_channel_join", {{"roomId", room}}).result).rfind("error: invalid args `userId`", 0), 0u);

  EXPECT_EQ(text(invoke("voice_channel_leave").result), "null");
  EXPECT_EQ(text(invoke("voice_channel_state").result), R"({"active":false,"nickname":null,"roomId":null,"userId":null})");
  EXPECT_TRUE(wait_until([&] { return in_room() == 0; }));
  std::size_t disconnected = 0;
  for (auto& e : shell->emitted()) disconnected += e.event == "voice-disconnected";
  EXPECT_EQ(disconnected, 1u);
  GLOBAL_MUTE()->store(false);
  reset_auth_session_for_testing();
}

}  // namespace
}  // namespace quillamar::voice_channel
