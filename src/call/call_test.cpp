// The direct call end to end inside one process: our call module against a peer connection of
// the WebRTC stack built here (as callee, and as caller for call_handle_offer), over loopback,
// with fake audio devices. Also the refusals, the watchdog on a short deadline, and every way a
// call ends leaving no microphone or speaker stream open.
#include "call/call.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <opus/opus.h>

#include "audio_device/fake_host.hpp"
#include "audio_prefs/audio_test_support.hpp"
#include "base/runtime.hpp"
#include "base/spawn.hpp"
#include "base/testing/fake_shell.hpp"
#include "base/testing/temp_home.hpp"
#include "call/call_commands.hpp"
#include "call_media/call_media.hpp"
#include "lib/testing/invoke.hpp"
#include "p2p/messages.hpp"
#include "session_state/native_media.hpp"
#include "webrtc_util/webrtc_util.hpp"

namespace quillamar::call {
namespace {

namespace asio = boost::asio;
namespace ad = quillamar::audio_device;
using namespace std::chrono_literals;
using audio_test::eventually;

// ---- the configuration the test hands the call ------------------------------------------------------

std::mutex g_ice_mu;
// Guarded by g_ice_mu, as a test sets it on its own thread while the call reads it from a
// coroutine on the runtime.
rtc::RtcConfiguration g_ice;

rtc::RtcConfiguration test_ice() {
  std::lock_guard lk(g_ice_mu);
  return g_ice;
}
void set_test_ice(rtc::RtcConfiguration c) {
  std::lock_guard lk(g_ice_mu);
  g_ice = std::move(c);
}

// Limits gathering to IPv4 UDP on the interface named lo. With multicast DNS off, host candidates
// carry plain addresses, so both ends can pair them without a name lookup. The route tests rely on
// this when they expect host on both sides.
rtc::SettingEngine loopback_only() {
  rtc::SettingEngine se;
  se.set_network_types({glacis::NetworkType::Udp4});
  se.set_include_loopback_candidate(true);
  se.set_interface_filter([](const std::string& name) { return name == "lo"; });
  se.set_multicast_dns_mode(glacis::MulticastDnsMode::Disabled);
  return se;
}

// Pauses are cut to milliseconds, while the watchdog gets 60 s by default, well beyond what a
// connection over loopback needs. A test about the deadline passes a short one of its own.
CallSettings test_settings(std::chrono::milliseconds watchdog = 60s) {
  CallSettings s = default_call_settings();
  s.watchdog_deadline = watchdog;
  s.start_pause = 10ms;
  s.post_connect_delay = 100ms;
  // Both flags are ignored: what set_test_ice stored decides the servers and the policy. The relay
  // tests therefore have to set a relay policy there as well as in the arguments.
  s.ice_config = [](bool, bool) -> asio::awaitable<rtc::RtcConfiguration> { co_return test_ice(); };
  s.setting_engine = &loopback_only;
  return s;
}

// relay_only stays unset unless asked for, which the call reads as false through value_or.
StartArgs to(std::string peer_id, bool relay_only = false) {
  StartArgs a;
  a.peer_id = std::move(peer_id);
  if (relay_only) a.relay_only = true;
  return a;
}

// Drops the JSON of a success so that offers, answers and candidates fit into one table of
// Result<void>.
Result<void> status(const Result<Json>& r) {
  if (!r) return fail(r.error());
  return {};
}

rtc::RtcIceCandidateInit candidate(std::string line) {
  rtc::RtcIceCandidateInit c;
  c.candidate = std::move(line);
  return c;
}

asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

// Until the flag is set, at most `limit`.
asio::awaitable<void> wait_for_flag(std::shared_ptr<std::atomic<bool>> flag, std::chrono::milliseconds limit) {
  // Polls every 5 ms and returns in the same way whether the flag was set or the limit passed. The
  // limit keeps a failed test from leaving its coroutine suspended for ever.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!flag->load() && std::chrono::steady_clock::now() < end) co_await sleep_ms(5);
}

// An ICE server request that the test holds until it lets go.
asio::awaitable<rtc::RtcConfiguration> held_ice(std::shared_ptr<std::atomic<bool>> released,
                                                std::shared_ptr<std::atomic<int>> asked) {
  // Counted before the wait, so a test that sees the count rise knows the request is under way and
  // still held.
  asked->fetch_add(1);
  co_await wait_for_flag(released, std::chrono::milliseconds(30000));
  co_return test_ice();
}

template <class T>
T run(asio::awaitable<T> aw) {
  // Blocks the test's thread until the coroutine has finished. Steps that must overlap with the
  // test's own work are started with co_spawn and a future instead.
  return block_on(std::move(aw));
}

// ---- the other party: a bare peer connection of the stack on a thread of its own ----------------------

struct Loop {
  asio::io_context ioc;
  // Declared between the context and the thread on purpose: the guard has to exist before run()
  // starts, or run() would find no work and return at once.
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(ioc);
  std::thread thread{[this] { ioc.run(); }};
  // Without the guard, run() returns as soon as the outstanding work is done. That gets up to 300
  // rounds of 10 ms, about 3 s, before stop() forces the end; the join comes last, since
  // destroying a joinable thread would terminate the process.
  ~Loop() {
    guard.reset();
    for (int i = 0; i < 300 && !ioc.stopped(); ++i) std::this_thread::sleep_for(10ms);
    ioc.stop();
    thread.join();
  }
};

// 960 samples at 48000 Hz are 20 ms of sound, the same step as the timer in send_audio. An encoder
// error gives a negative length, which becomes an empty packet rather than a huge resize.
std::vector<uint8_t> opus_silence_packet() {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  std::vector<int16_t> pcm(960, 0);
  std::vector<uint8_t> out(4000);
  const int n = opus_encode(enc, pcm.data(), 960, out.data(), static_cast<int>(out.size()));
  opus_encoder_destroy(enc);
  out.resize(n > 0 ? n : 0);
  return out;
}

// The stop flag is shared, not referenced, so it outlives the Remote that started the loop. It is
// read once per packet, so the loop ends about 20 ms after the flag is set, at the next turn.
asio::awaitable<void> send_audio(std::shared_ptr<rtc::TrackLocalStaticSample> track, std::shared_ptr<std::atomic<bool>> stop,
                                 std::vector<uint8_t> packet = opus_silence_packet()) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!stop->load()) {
    rtc::Sample s;
    s.data = packet;
    (void)co_await track->write_sample(std::move(s));
    t.expires_after(20ms);
    co_await t.async_wait(asio::use_awaitable);
  }
}

struct Remote;
asio::awaitable<void> keep_candidate(Remote* r, std::optional<rtc::RtcIceCandidate> c);

struct Remote {
  // The first member is destroyed last, so the connection and the tracks are released while the
  // context they run on still exists.
  Loop loop;
  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<rtc::TrackLocalStaticSample> track;
  std::shared_ptr<std::atomic<bool>> stop_audio = std::make_shared<std::atomic<bool>>(false);
  std::mutex m;
  std::vector<rtc::RtcIceCandidateInit> candidates;
  // Counts the call's candidate events already handed over, so that repeated polling adds each of
  // them once.
  std::size_t forwarded_from_call = 0;

  // The audio loop is told to stop before the connection is closed. Both leave the context without
  // work, which lets the destructor of Loop finish early instead of waiting out its limit.
  ~Remote() {
    stop_audio->store(true);
    if (pc) (void)go(close_pc(pc));
  }
  template <class T>
  T go(asio::awaitable<T> aw) {
    // The future blocks the thread that asks. Called on the loop's own thread this would wait for
    // itself, so it belongs to the test's thread only.
    return asio::co_spawn(loop.ioc, std::move(aw), asio::use_future).get();
  }
  static asio::awaitable<Result<void>> close_pc(std::shared_ptr<rtc::PeerConnection> pc) { co_return co_await pc->close(); }

  static asio::awaitable<Result<void>> set_up(Remote* r) {
    // The engine is made in place so that the loopback limits and this peer's own executor are
    // both set before the API takes it. The peer then runs on its own thread, apart from the
    // call's runtime.
    auto api = webrtc_util::build_webrtc_api([&] {
      auto se = loopback_only();
      se.set_executor(r->loop.ioc.get_executor());
      return se;
    }());
    rtc::RtcConfiguration cfg;
    auto pc = co_await api->new_peer_connection(cfg);
    if (!pc) co_return fail(pc.error());
    r->pc = *pc;
    r->track = rtc::TrackLocalStaticSample::create(
        rtc::RtpCodecCapability{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, "remote-audio", "remote");
    auto sender = co_await r->pc->add_track(r->track);
    if (!sender) co_return fail(sender.error());
    // Installed before any description is set. Gathering begins with the local description, so no
    // candidate can come before there is a handler to keep it.
    r->pc->on_ice_candidate([r](std::optional<rtc::RtcIceCandidate> c) { return keep_candidate(r, std::move(c)); });
    co_return Result<void>{};
  }
  // The remote description has to be in place before an answer can be created. The text returned
  // is the one made before gathering, so the candidates are not in it and the test carries them
  // over separately.
  static asio::awaitable<Result<std::string>> answer(Remote* r, std::string offer_sdp) {
    auto offer = rtc::RtcSessionDescription::offer(std::move(offer_sdp));
    if (!offer) co_return fail(offer.error());
    auto set = co_await r->pc->set_remote_description(*offer);
    if (!set) co_return fail(set.error());
    auto a = co_await r->pc->create_answer();
    if (!a) co_return fail(a.error());
    set = co_await r->pc->set_local_description(*a);
    if (!set) co_return fail(set.error());
    co_return a->sdp;
  }
  static asio::awaitable<Result<std::string>> offer(Remote* r) {
    auto o = co_await r->pc->create_offer();
    if (!o) co_return fail(o.error());
    auto set = co_await r->pc->set_local_description(*o);
    if (!set) co_return fail(set.error());
    co_return o->sdp;
  }
  static asio::awaitable<Result<void>> apply_answer(Remote* r, std::string sdp) {
    auto a = rtc::RtcSessionDescription::answer(std::move(sdp));
    if (!a) co_return fail(a.error());
    co_return co_await r->pc->set_remote_description(*a);
  }
  static asio::awaitable<Result<void>> add(Remote* r, rtc::RtcIceCandidateInit c) {
    co_return co_await r->pc->add_ice_candidate(std::move(c));
  }

  // A copy taken under the lock, as keep_candidate may append on the loop's thread at the same
  // moment. A later call can return a longer list.
  std::vector<rtc::RtcIceCandidateInit> gathered() {
    std::lock_guard lk(m);
    return candidates;
  }
  void start_audio() { spawn(loop.ioc.get_executor(), send_audio(track, stop_audio), "test"); }

  // Further audio tracks of this peer, each on its own m-line; `track` stays the first.
  std::vector<std::shared_ptr<rtc::TrackLocalStaticSample>> extra;
  // Has to run between set_up and offer, since the offer describes the tracks present when it is
  // made. Numbering starts at 2 because `track` is the first: n = 2 gives remote-audio-2 and
  // remote-audio-3.
  static asio::awaitable<Result<void>> add_tracks(Remote* r, int n) {
    for (int i = 0; i < n; ++i) {
      auto t = rtc::TrackLocalStaticSample::create(
          rtc::RtpCodecCapability{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}},
          "remote-audio-" + std::to_string(i + 2), "remote-" + std::to_string(i + 2));
      auto sender = co_await r->pc->add_track(t);
      if (!sender) co_return fail(sender.error());
      r->extra.push_back(t);
    }
    co_return Result<void>{};
  }
  void start_audio_on(std::shared_ptr<rtc::TrackLocalStaticSample> t, std::vector<uint8_t> packet = opus_silence_packet()) {
    spawn(loop.ioc.get_executor(), send_audio(std::move(t), stop_audio, std::move(packet)), "test");
  }

  // Hands the call's newly reported local candidates (the page's fallback events) to this peer,
  // as signaling would: through the candidate reader of the signaling session.
  void take_call_candidates(const testing::FakeShell& app) {
    auto evs = app.emitted();
    // Counts candidate events alone, as other events share the list. With three candidate events
    // and two already forwarded, the first two are skipped and the third is added, which raises
    // forwarded_from_call to 3.
    std::size_t seen = 0;
    for (const auto& e : evs) {
      if (e.event != "call-ice-candidate") continue;
      if (seen++ < forwarded_from_call) continue;
      Json c{{"candidate", e.payload["candidate"]}, {"sdpMid", e.payload["sdpMid"]}, {"sdpMLineIndex", e.payload["sdpMLineIndex"]}};
      (void)go(add(this, p2p::parse_candidate_init(c)));
      ++forwarded_from_call;
    }
  }
};

// Runs on the remote's thread as its candidate handler. The end-of-gathering mark is left out, so
// gathered() holds real candidates only and a test can compare its size with the call's queue.
asio::awaitable<void> keep_candidate(Remote* r, std::optional<rtc::RtcIceCandidate> c) {
  if (!c) co_return;
  auto init = c->to_json();
  std::lock_guard lk(r->m);
  if (init) r->candidates.push_back(*init);
}

// ---- fixture -----------------------------------------------------------------------------------------

asio::awaitable<Result<void>> close_connection(std::shared_ptr<rtc::PeerConnection> pc) { co_return co_await pc->close(); }

struct CallTest : ::testing::Test {
  testing::TempHome home;
  std::shared_ptr<ad::FakeHost> host = std::make_shared<ad::FakeHost>();
  std::shared_ptr<ad::FakeDevice> mic, speakers;
  std::shared_ptr<testing::FakeShell> fake = std::make_shared<testing::FakeShell>();
  // The same object as `fake`, seen through the interface the call takes. What the call emits to
  // `app` is what the tests read back from `fake`.
  std::shared_ptr<Shell> app = fake;

  void SetUp() override {
    // The fake host goes in before anything that could open a device, so no test touches the sound
    // hardware of the machine.
    ad::set_host(host);
    mic = host->add_input(ad::fake_spec("Mic (Test)", 1, 48000, ad::SampleFormat::F32));
    speakers = host->add_output(ad::fake_spec("Speakers (Test)", 2, 48000, ad::SampleFormat::I16));
    host->set_default_input(mic);
    host->set_default_output(speakers);
    install_call_module();
    set_test_ice(rtc::RtcConfiguration{{}, rtc::RtcIceTransportPolicy::All});
    set_call_settings(test_settings());
  }
  void TearDown() override {
    // A call left over by a test, perhaps one stopped by a failed ASSERT, is ended while the fake
    // host is still in place. Swapping the host first would take the devices away under open
    // streams.
    run(call_end(nullptr));
    set_call_settings(default_call_settings());
    ad::set_host(nullptr);
  }

  // Keeps the order of emission, so the first element is the earliest event and whole lists can be
  // compared to prove that nothing came twice.
  std::vector<Json> payloads(const std::string& event) const {
    std::vector<Json> out;
    for (auto& e : fake->emitted())
      if (e.event == event) out.push_back(e.payload);
    return out;
  }
  bool emitted(const std::string& event, const Json& payload) const {
    for (auto& p : payloads(event))
      if (p == payload) return true;
    return false;
  }
  bool mic_open() const { return !mic->open_streams().empty(); }
  bool speakers_open() const { return !speakers->open_streams().empty(); }
  CallProbe probe() { return run(probe_call()); }

  // A call whose media is gone: ended or released, and no device stream left open.
  ::testing::AssertionResult media_gone(const std::weak_ptr<call_media::CallMedia>& media) const {
    // An expired pointer means that the media was released. A finishing task may still hold it for
    // a moment, so media that exists but reports itself ended is accepted too; the open streams
    // are checked in either case.
    auto m = media.lock();
    if (m && !m->ended()) return ::testing::AssertionFailure() << "call media still running";
    if (mic_open()) return ::testing::AssertionFailure() << "microphone still open";
    if (speakers_open()) return ::testing::AssertionFailure() << "speakers still open";
    return ::testing::AssertionSuccess();
  }

  // The offer of a bare caller, for the callee's side.
  std::string remote_offer(Remote& r) {
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string. On failure an empty offer comes back, and the test then
    // fails at its own check.
    EXPECT_TRUE(r.go(Remote::set_up(&r)));
    auto o = r.go(Remote::offer(&r));
    EXPECT_TRUE(o) << o.error();
    return o ? *o : std::string();
  }
};

// ---- no call -------------------------------------------------------------------------------------------

TEST_F(CallTest, WithoutACallEveryQueryAnswersTheIdleFormAndNothingIsEmitted) {
  EXPECT_EQ(run(call_state_json()),
            Json::parse(R"({"active":false,"peerId":null,"phase":null,"connectedAtMs":null,"isCaller":null})"));
  EXPECT_FALSE(run(call_get_mute()));
  EXPECT_EQ(run(call_toggle_mute()), Result<bool>(fail("Nėra aktyvaus skambučio")));
  EXPECT_EQ(run(call_get_mic_meter()), Json::parse("[0,false]"));
  // Compared as text, not as JSON, since equality of JSON objects would not notice a changed order
  // of keys.
  EXPECT_EQ(run(call_poll_dm_mic_ui()).dump(), R"({"muted":false,"voiceActive":false,"rms":0})");
  EXPECT_EQ(run(add_remote_call_candidate("peer-b", candidate(""))), Result<void>(fail("Nėra aktyvaus skambučio")));
  EXPECT_EQ(run(call_handle_answer(app, "peer-b", "v=0")), Result<void>(fail("Nėra aktyvaus skambučio")));
  run(call_remote_party_accepted(app));
  run(call_end(app));
  run(call_end(app));
  // Covers the accept and both hang-ups above: without a call, none of them may tell the page
  // anything.
  EXPECT_TRUE(fake->emitted().empty());
}

TEST_F(CallTest, CommandsAreRegisteredAndReadTheirArguments) {
  using testing::invoke;
  auto state = invoke("call_get_state", Json::object(), app);
  ASSERT_TRUE(state.handled);
  EXPECT_EQ(state.result.value()["active"], false);
  auto toggle = invoke("call_toggle_mute", Json::object(), app);
  EXPECT_EQ(toggle.result, CommandResult(fail("Nėra aktyvaus skambučio")));
  auto start = invoke("call_start", Json::object(), app);
  ASSERT_FALSE(start.result);
  EXPECT_TRUE(start.result.error().starts_with("invalid args `peerId` for command `call_start`")) << start.result.error();
  auto offer = invoke("call_handle_offer", Json{{"peerId", "a"}}, app);
  ASSERT_FALSE(offer.result);
  EXPECT_TRUE(offer.result.error().starts_with("invalid args `offerSdp` for command `call_handle_offer`"));
  // An sdpMLineIndex is an unsigned 16-bit number in WebRTC, so 70000 lies above its largest
  // value, 65535. There is no call here either, yet the argument is what gets reported: arguments
  // are read before the call is looked up.
  auto ice = invoke("call_add_ice", Json{{"peerId", "a"}, {"candidate", ""}, {"sdpMlineIndex", 70000}}, app);
  ASSERT_FALSE(ice.result);
  EXPECT_TRUE(ice.result.error().starts_with("invalid args `sdpMlineIndex` for command `call_add_ice`"));
  for (const char* name : {"call_end", "call_remote_party_accepted"})
    EXPECT_EQ(invoke(name, Json::object(), app).result, CommandResult(OrderedJson(nullptr))) << name;
  EXPECT_EQ(invoke("call_get_mic_meter", Json::object(), app).result.value().dump(), "[0,false]");
  EXPECT_EQ(invoke("call_get_mute", Json::object(), app).result.value().dump(), "false");
}

// ---- refusals ---------------------------------------------------------------------------------------

TEST_F(CallTest, RefusesWhatTheCurrentCallCannotTake) {
  auto offer = run(call_start(app, to("peer-b")));
  ASSERT_TRUE(offer) << offer.error();
  EXPECT_EQ((*offer)["type"], "offer");
  // The offer goes out without candidates because they are trickled one by one. An offer that
  // carried them would hide a broken candidate path in the connection tests.
  EXPECT_EQ((*offer)["sdp"].get<std::string>().find("a=candidate"), std::string::npos);
  const auto first = probe();
  ASSERT_TRUE(first.present);
  EXPECT_EQ(run(call_state_json()),
            Json::parse(R"({"active":true,"peerId":"peer-b","phase":"calling","connectedAtMs":null,"isCaller":true})"));

  struct Case {
    const char* name;
    Result<void> got;
    std::string want;
  };
  // All five requests run while this list is being built, before the first result is checked. The
  // checks on the call's id and state further down therefore see the effect of all of them.
  const std::vector<Case> caller_cases = {
      {"offer while a call exists, same peer",
       status(run(call_handle_offer(app, to("peer-b"), (*offer)["sdp"].get<std::string>()))),
       "Skambutis jau vyksta"},
      {"offer while a call exists, other peer", status(run(call_handle_offer(app, to("peer-c"), "v=0"))),
       "Skambutis jau vyksta"},
      {"answer from another peer", run(call_handle_answer(app, "peer-c", "v=0")), "peer_id nesutampa"},
      {"answer from the peer in other letter case", run(call_handle_answer(app, "PEER-B", "v=0")), "peer_id nesutampa"},
      {"candidate from another peer", run(add_remote_call_candidate("peer-c", candidate("candidate:1 1 udp 1 127.0.0.1 9 typ host"))),
       "peer_id nesutampa"},
  };
  for (const auto& c : caller_cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error(), c.want);
  }
  // Peer and role are right here, so the request gets as far as the parser. It fails before
  // set_remote_description, which is why the flag is still false and a proper answer could follow.
  auto garbage = run(call_handle_answer(app, "peer-b", "not sdp"));
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().starts_with("Answer parse: ")) << garbage.error();
  // The call went on untouched.
  EXPECT_EQ(probe().id, first.id);
  EXPECT_FALSE(probe().remote_description_set);
  run(call_end(app));

  Remote caller;
  auto remote = remote_offer(caller);
  auto answer = run(call_handle_offer(app, to("peer-a"), remote));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(run(call_state_json()),
            Json::parse(R"({"active":true,"peerId":"peer-a","phase":"connecting","connectedAtMs":null,"isCaller":false})"));
  EXPECT_EQ(run(call_handle_answer(app, "peer-a", "v=0")), Result<void>(fail("call_handle_answer tik skambinančiajam")));
  // The peer is compared before the role: a foreign id is reported as such although this call is a
  // callee's and would refuse an answer anyway.
  EXPECT_EQ(run(call_handle_answer(app, "peer-z", "v=0")), Result<void>(fail("peer_id nesutampa")));
  // Taken as a number because the offer has already emitted one "connecting"; what matters is that
  // the accept adds none.
  const auto phases_before = payloads("call-phase-changed").size();
  run(call_remote_party_accepted(app));  // the callee's call: nothing
  EXPECT_EQ(payloads("call-phase-changed").size(), phases_before);
}

TEST_F(CallTest, AnOfferThatIsNoSdpLeavesTheSlotEmptyForTheNextOne) {
  // The text is parsed only after the connection has been built, so this goes through discard. The
  // events come after the slot is filled, hence none are expected.
  auto bad = run(call_handle_offer(app, to("peer-a"), "no sdp here"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Offer parse: ")) << bad.error();
  EXPECT_FALSE(probe().present);
  EXPECT_TRUE(fake->emitted().empty());
  Remote caller;
  auto ok = run(call_handle_offer(app, to("peer-a"), remote_offer(caller)));
  EXPECT_TRUE(ok) << ok.error();
}

// ---- mute ----------------------------------------------------------------------------------------------

TEST_F(CallTest, MuteFlipsTheCallsOwnFlagAndTheMicUiKeepsItsKeyOrder) {
  ASSERT_TRUE(run(call_start(app, to("peer-b"))));
  EXPECT_FALSE(run(call_get_mute()));
  EXPECT_EQ(run(call_toggle_mute()), Result<bool>(true));
  EXPECT_TRUE(run(call_get_mute()));
  EXPECT_EQ(run(call_poll_dm_mic_ui()).dump(), R"({"muted":true,"voiceActive":false,"rms":0})");
  EXPECT_EQ(run(call_toggle_mute()), Result<bool>(false));
  // The application core reaches the same record: the hot key flips the call's own flag and the
  // media-session state shows the call.
  EXPECT_EQ(run(native_media::toggle_call_mute()), std::optional<bool>(true));
  EXPECT_TRUE(run(call_get_mute()));
  EXPECT_TRUE(run(native_media::call_present()));
  EXPECT_EQ(run(native_media::call_state_json())["peerId"], "peer-b");
  // The hot key left the flag at true, so this toggle brings it to false and the next one back to
  // true. The earlier call is thus muted when the new one starts, or the check on peer-c would
  // prove nothing. ASSERT_TRUE looks at the success of the Result, not at the flag inside it.
  ASSERT_TRUE(run(call_toggle_mute()));
  // A new call starts unmuted.
  ASSERT_TRUE(run(call_toggle_mute()));
  // No call_end comes first: the new start takes down the call to peer-b by itself and builds a
  // fresh record.
  ASSERT_TRUE(run(call_start(app, to("peer-c"))));
  EXPECT_FALSE(run(call_get_mute()));
  run(call_end(app));
  EXPECT_EQ(run(native_media::toggle_call_mute()), std::nullopt);
  EXPECT_FALSE(run(native_media::call_present()));
}

// ---- a whole call, both roles --------------------------------------------------------------------------

TEST_F(CallTest, CallerQueuesEarlyCandidatesConnectsClassifiesAndEndsWithEverythingClosed) {
  Remote callee;
  ASSERT_TRUE(callee.go(Remote::set_up(&callee)));
  auto offer = run(call_start(app, to("peer-b")));
  ASSERT_TRUE(offer) << offer.error();
  // The answer is created now but handed to the call only later. Creating it starts the callee's
  // gathering, which yields candidates for a call that has no remote description yet.
  auto answer = callee.go(Remote::answer(&callee, (*offer)["sdp"].get<std::string>()));
  ASSERT_TRUE(answer) << answer.error();

  // The callee's candidates arrive before its answer: queued, not applied.
  ASSERT_TRUE(eventually([&] { return !callee.gathered().empty(); }));
  // One snapshot serves both the loop and the count below. Gathering may still go on, so asking
  // twice could give two different sizes.
  const auto early = callee.gathered();
  for (const auto& c : early) ASSERT_TRUE(run(add_remote_call_candidate("peer-b", c)));
  auto before = probe();
  EXPECT_EQ(before.pending_candidates, early.size());
  EXPECT_FALSE(before.remote_description_set);
  EXPECT_FALSE(before.capture_started);
  EXPECT_FALSE(mic_open());

  ASSERT_TRUE(run(call_handle_answer(app, "peer-b", *answer)));
  auto after = probe();
  EXPECT_EQ(after.pending_candidates, 0u);
  EXPECT_TRUE(after.remote_description_set);
  EXPECT_TRUE(after.capture_started);
  EXPECT_TRUE(after.watchdog_armed);

  callee.start_audio();
  // The condition also plays the part of signaling: each poll passes newly emitted candidates on
  // to the callee. Checking for the event alone would leave those candidates undelivered.
  ASSERT_TRUE(eventually([&] {
    callee.take_call_candidates(*fake);
    return !payloads("call-connected").empty();
  }));
  EXPECT_EQ(payloads("call-connected")[0]["peerId"], "peer-b");
  auto state = run(call_state_json());
  EXPECT_EQ(state["phase"], "connected");
  EXPECT_TRUE(state["connectedAtMs"].is_number_unsigned());

  ASSERT_TRUE(eventually([&] { return !payloads("call-ice-route").empty(); }));
  auto route = payloads("call-ice-route")[0];
  EXPECT_EQ(route["kind"], "lan");
  EXPECT_EQ(route["label"], "Ryšys: vietinis tinklas (LAN)");
  EXPECT_EQ(route["localType"], "host");
  EXPECT_EQ(route["remoteType"], "host");

  // The microphone since the answer; the speakers once the callee's audio arrived.
  EXPECT_TRUE(eventually([&] { return mic_open(); }));
  EXPECT_TRUE(eventually([&] { return speakers_open(); }));
  std::vector<Json> phases;
  for (auto& p : payloads("call-phase-changed")) phases.push_back(p["phase"]);
  // Being connected is told by "call-connected" and not as a phase event, so a complete call shows
  // just these two, each once.
  EXPECT_EQ(phases, (std::vector<Json>{"calling", "connecting"}));

  // Fetched before the hang-up, as the probe finds no call afterwards. The pointer is weak, so the
  // test does not keep alive what it wants to see released.
  auto media = probe().media;
  run(call_end(app));
  // call_end has returned: the media session is already gone.
  EXPECT_TRUE(media_gone(media));
  EXPECT_FALSE(probe().present);
  // Closing the connection can still set off its state handlers. The pause gives a second
  // "call-ended" time to appear before the list is compared with a single entry.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(payloads("call-ended"), (std::vector<Json>{{{"peerId", "peer-b"}, {"reason", "ended"}}}));
}

// The mirror of the test above: the ICE state reports connected while the answer step is still
// under way; its late "connecting" must not take the call back.
TEST_F(CallTest, AnAnswerStepOvertakenByTheIceStateLeavesTheCallConnected) {
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto settings = test_settings();
  // The hook runs after the queued candidates are applied and before the phase is advanced.
  // Holding it there opens the gap in which the ICE state can overtake the answer step.
  settings.answer_applied = [released] { return wait_for_flag(released, 15s); };
  set_call_settings(settings);
  Remote callee;
  ASSERT_TRUE(callee.go(Remote::set_up(&callee)));
  auto offer = run(call_start(app, to("peer-b")));
  ASSERT_TRUE(offer) << offer.error();
  auto answer = callee.go(Remote::answer(&callee, (*offer)["sdp"].get<std::string>()));
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(eventually([&] { return !callee.gathered().empty(); }));
  // Queued before the answer, so the flush applies them ahead of the hook. Otherwise they might
  // come too late for the connection to form while the hook is waiting.
  for (const auto& c : callee.gathered()) ASSERT_TRUE(run(add_remote_call_candidate("peer-b", c)));

  // Started beside the test, since the test's own thread has to keep carrying candidates while the
  // answer step is held.
  auto pending = asio::co_spawn(runtime_executor(), call_handle_answer(app, "peer-b", *answer), asio::use_future);
  const bool connected = eventually([&] {
    callee.take_call_candidates(*fake);
    return !payloads("call-connected").empty();
  });
  // Let go before anything is asserted: a failed ASSERT leaves the test at once, and the answer
  // step would stay suspended until its 15 s run out.
  released->store(true);
  ASSERT_TRUE(pending.get());
  ASSERT_TRUE(connected);
  EXPECT_EQ(run(call_state_json())["phase"], "connected");
  std::vector<Json> phases;
  for (auto& p : payloads("call-phase-changed")) phases.push_back(p["phase"]);
  EXPECT_EQ(phases, (std::vector<Json>{"calling"})) << "no late \"connecting\" after \"connected\"";
  run(call_remote_party_accepted(app));  // nor from the accept that comes last
  EXPECT_EQ(run(call_state_json())["phase"], "connected");
  EXPECT_EQ(payloads("call-phase-changed").size(), 1u);
}

// Staying in the same phase counts as no move. That result lets the answer and the accept both ask
// for "connecting" while only the first of them emits the event.
TEST(CallPhase, OnlyMovesForward) {
  struct Case {
    CallPhase from, to;
    bool moved;
    CallPhase after;
  };
  for (const auto& c : std::vector<Case>{{CallPhase::Calling, CallPhase::Connecting, true, CallPhase::Connecting},
                                         {CallPhase::Calling, CallPhase::Connected, true, CallPhase::Connected},
                                         {CallPhase::Connecting, CallPhase::Connected, true, CallPhase::Connected},
                                         {CallPhase::Connected, CallPhase::Connecting, false, CallPhase::Connected},
                                         {CallPhase::Connecting, CallPhase::Connecting, false, CallPhase::Connecting},
                                         {CallPhase::Connected, CallPhase::Calling, false, CallPhase::Connected}}) {
    std::atomic<uint8_t> phase{uint8_t(c.from)};
    EXPECT_EQ(advance_phase(phase, c.to), c.moved) << int(c.from) << "->" << int(c.to);
    EXPECT_EQ(phase.load(), uint8_t(c.after));
  }
}

// The ICE server request is made before the call's lock is taken: while it hangs, every reader of
// the call (state, mute, the hot key's presence check) is answered; a hang-up meanwhile wins.
TEST_F(CallTest, ASlowIceServerRequestHoldsNoLockAndAHangUpMeanwhileWins) {
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto asked = std::make_shared<std::atomic<int>>(0);
  auto settings = test_settings();
  // A plain lambda that passes its captures on as arguments. The coroutine copies the shared
  // pointers into its own frame and does not depend on this lambda staying alive.
  settings.ice_config = [released, asked](bool, bool) { return held_ice(released, asked); };
  set_call_settings(settings);
  auto starting = asio::co_spawn(runtime_executor(), call_start(app, to("peer-b")), asio::use_future);
  // The count shows that call_start has passed its first use of the lock and is now inside the
  // server request, the very moment the readers below are to be tested.
  ASSERT_TRUE(eventually([&] { return asked->load() == 1; }));
  auto state = asio::co_spawn(runtime_executor(), call_state_json(), asio::use_future);
  auto mute = asio::co_spawn(runtime_executor(), call_toggle_mute(), asio::use_future);
  // Only the arrival of a reply matters here. With no call in the slot the toggle answers with an
  // error, and that is just as good a proof that the lock was free.
  const bool answered = state.wait_for(10s) == std::future_status::ready && mute.wait_for(10s) == std::future_status::ready;
  EXPECT_FALSE(released->load());
  // Asks for the value only if it is ready, since get() on an unanswered query would block the
  // test before it could release the request.
  const bool idle = answered && state.get()["active"] == false;
  // The order decides the outcome: the hang-up has to be counted before the request is released.
  // The slot is still empty at this time, so the changed count is all that tells call_start to
  // give up.
  run(call_end(app));
  released->store(true);
  auto started = starting.get();
  ASSERT_TRUE(answered) << "a reader waited for the ICE server request";
  EXPECT_TRUE(idle);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Skambutis nutrauktas");
  EXPECT_FALSE(probe().present);
  EXPECT_TRUE(payloads("call-phase-changed").empty());
}

TEST_F(CallTest, CalleeAnswersStartsTheMicrophoneConnectsAndEnds) {
  Remote caller;
  auto offer = remote_offer(caller);
  auto answer = run(call_handle_offer(app, to("peer-a"), offer));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["type"], "answer");
  EXPECT_TRUE(emitted("call-phase-changed", {{"peerId", "peer-a"}, {"phase", "connecting"}}));
  // Read without waiting, as all three flags are set before the call hands back its answer.
  auto p = probe();
  EXPECT_TRUE(p.remote_description_set);
  EXPECT_TRUE(p.watchdog_armed);
  EXPECT_TRUE(p.capture_started);
  EXPECT_TRUE(eventually([&] { return mic_open(); }));

  ASSERT_TRUE(caller.go(Remote::apply_answer(&caller, (*answer)["sdp"].get<std::string>())));
  // The callee's record is stored with its remote description set: candidates apply at once.
  ASSERT_TRUE(eventually([&] { return !caller.gathered().empty(); }));
  for (const auto& c : caller.gathered()) ASSERT_TRUE(run(add_remote_call_candidate("peer-a", c)));
  // The count stays at zero because each candidate was applied directly; unlike the caller, a
  // callee never shows its record in the slot before the offer is applied.
  EXPECT_EQ(probe().pending_candidates, 0u);
  caller.start_audio();
  ASSERT_TRUE(eventually([&] {
    caller.take_call_candidates(*fake);
    return !payloads("call-connected").empty();
  }));
  ASSERT_TRUE(eventually([&] { return !payloads("call-ice-route").empty(); }));
  EXPECT_EQ(payloads("call-ice-route")[0]["kind"], "lan");
  EXPECT_TRUE(eventually([&] { return speakers_open(); }));

  auto media = probe().media;
  run(call_end(app));
  EXPECT_TRUE(media_gone(media));
  EXPECT_TRUE(emitted("call-ended", {{"peerId", "peer-a"}, {"reason", "ended"}}));
}

// A peer may offer more than one audio track. The first plays; a second one waits a moment and
// takes over only if the first brought no sound; any further one is read and thrown away.
TEST_F(CallTest, FurtherRemoteAudioTracksEitherStandByOrTakeOverFromASilentFirst) {
  struct Case {
    const char* name;
    bool first_sends;
    const char* want;
  };
  const Case cases[] = {
      {"the first track has sound", true, "[call] Antras audio takelis: RTP fone (pirmas jau gauna balsą) peer=peer-a"},
      {"the first track brings no sound", false,
       "[call] Pirmas takelis be RTP ~300ms – perjungiame grojimą į antrą takelį peer=peer-a"},
  };
  auto s = test_settings();
  // The log line expected from the silent case contains this very time as "~300ms", so the two
  // have to be changed together.
  s.second_track_settle = 300ms;
  s.second_track_switch_pause = 50ms;
  set_call_settings(s);
  // One capture for both cases: tasks of an ended call finish on other threads, and their last
  // lines must not find the capture going away.
  audio_test::LogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counts below expect exactly one line per case, so the lines of the case before must not
    // be included.
    logs.clear();
    Remote caller;
    ASSERT_TRUE(caller.go(Remote::set_up(&caller)));
    // Added before the offer is made, so that it describes three tracks. They are counted from
    // zero, which makes the last one the idx=2 awaited below.
    ASSERT_TRUE(caller.go(Remote::add_tracks(&caller, 2)));
    auto offer = caller.go(Remote::offer(&caller));
    ASSERT_TRUE(offer) << offer.error();
    auto answer = run(call_handle_offer(app, to("peer-a"), *offer));
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(caller.go(Remote::apply_answer(&caller, (*answer)["sdp"].get<std::string>())));
    ASSERT_TRUE(eventually([&] { return !caller.gathered().empty(); }));
    for (const auto& cand : caller.gathered()) ASSERT_TRUE(run(add_remote_call_candidate("peer-a", cand)));
    // Packets that are no Opus: the first track is there but never brings a sound.
    caller.start_audio_on(caller.track, c.first_sends ? opus_silence_packet() : std::vector<uint8_t>{0xFF, 0xFF, 0xFF});
    ASSERT_TRUE(eventually([&] {
      caller.take_call_candidates(*fake);
      return !payloads("call-connected").empty();
    }));
    // The others only once the first has been taken as the first.
    ASSERT_TRUE(eventually([&] { return logs.count("[call] on_track remote audio peer=peer-a") == 1; }));
    // Tracks are ranked by when they arrive, not by their place in the offer. If all three sent at
    // once, any of them could become the first.
    for (auto& t : caller.extra) caller.start_audio_on(t);
    ASSERT_TRUE(eventually([&] { return logs.count(c.want) == 1; })) << c.want;
    EXPECT_TRUE(eventually([&] { return logs.count("[call] Papildomas audio takelis idx=2 – tik RTP drenažas peer=peer-a") == 1; }));
    // Whichever track plays, it reaches the speakers.
    EXPECT_TRUE(eventually([&] { return speakers_open(); }));
    // After the switch the second track's sound is decoded.
    EXPECT_TRUE(eventually([&] { return logs.count("[call_playback] first Opus decode ok") == 1; }));
    auto media = probe().media;
    run(call_end(app));
    EXPECT_TRUE(media_gone(media));
  }
  // Until no line has come for 300 ms (at most 5 s).
  std::size_t seen = logs.lines().size();
  // Each round lasts 10 ms and any new line sets the count back to zero. Thirty quiet rounds in a
  // row make the 300 ms, and 500 rounds in total make the 5 s.
  for (int still = 0, i = 0; still < 30 && i < 500; ++i) {
    std::this_thread::sleep_for(10ms);
    const std::size_t now = logs.lines().size();
    still = now == seen ? still + 1 : 0;
    seen = now;
  }
}

// ---- the watchdog --------------------------------------------------------------------------------------

TEST_F(CallTest, WatchdogEndsACallNotConnectedByTheDeadlineOnce) {
  set_call_settings(test_settings(300ms));
  ASSERT_TRUE(run(call_start(app, to("peer-b"))));
  auto media = probe().media;
  // On the caller's side the start does not arm the watchdog; the accept does. Without it this
  // call would go on ringing past the 300 ms.
  run(call_remote_party_accepted(app));
  run(call_remote_party_accepted(app));  // the second changes nothing
  // One "calling" from the start and one "connecting" from the first accept. The second accept
  // finds the phase already reached and emits nothing.
  EXPECT_EQ(payloads("call-phase-changed").size(), 2u);
  EXPECT_EQ(run(call_state_json())["phase"], "connecting");
  ASSERT_TRUE(eventually([&] { return !payloads("call-ended").empty(); }));
  EXPECT_EQ(payloads("call-ended"), (std::vector<Json>{{{"peerId", "peer-b"}, {"reason", "ICE timeout"}}}));
  // A separate wait, as the event may be seen before the slot has been emptied.
  ASSERT_TRUE(eventually([&] { return !probe().present; }));
  EXPECT_TRUE(media_gone(media));
}

TEST_F(CallTest, AWatchdogLeavesALaterCallToTheSamePeerAlone) {
  set_call_settings(test_settings(500ms));
  // The times are chosen around one check. The first call is armed shortly after t0 and due about
  // 500 ms later. The second is armed no sooner than 100 + 150 = 250 ms after t0 and so due at 750
  // ms at the earliest. Looking at 650 ms falls between the two.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(call_start(app, to("peer-x"))));
  run(call_remote_party_accepted(app));
  const uint64_t first = probe().id;
  std::this_thread::sleep_for(100ms);
  run(call_end(app));
  ASSERT_TRUE(run(call_start(app, to("peer-x"))));
  std::this_thread::sleep_for(150ms);
  run(call_remote_party_accepted(app));
  const uint64_t second = probe().id;
  // The peer is the same in both calls, so the id is all that lets a watchdog tell them apart.
  ASSERT_NE(first, second);

  // Past the first call's deadline: the second call is still there.
  std::this_thread::sleep_until(t0 + 650ms);
  EXPECT_TRUE(probe().present);
  EXPECT_EQ(probe().id, second);
  EXPECT_TRUE(emitted("call-ended", {{"peerId", "peer-x"}, {"reason", "ended"}}));
  EXPECT_FALSE(emitted("call-ended", {{"peerId", "peer-x"}, {"reason", "ICE timeout"}}));
  // Its own deadline counts from its own arming.
  ASSERT_TRUE(eventually([&] { return !probe().present; }));
  EXPECT_TRUE(emitted("call-ended", {{"peerId", "peer-x"}, {"reason", "ICE timeout"}}));
}

// A relay-only configuration that holds no relay server gathers nothing: waiting for the deadline
// would keep the call (and the callee's microphone) up for its whole length.
TEST_F(CallTest, RelayOnlyWithoutATurnServerEndsTheCallAtOnce) {
  // The policy allows relay candidates only while the list holds nothing but STUN servers, so no
  // candidate can come of it. The two URLs sit in one server block.
  set_test_ice(rtc::RtcConfiguration{{{{"stun:a.example:443", "stun:b.example:443"}, "", ""}}, rtc::RtcIceTransportPolicy::Relay});
  audio_test::LogCapture logs;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(call_start(app, to("peer-b", true))));
  ASSERT_TRUE(eventually([&] { return !payloads("call-ended").empty(); }));
  // The watchdog of these settings waits 60 s, so an end within 5 s cannot have come from the
  // deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(payloads("call-ended"), (std::vector<Json>{{{"peerId", "peer-b"}, {"reason", "ICE timeout"}}}));
  ASSERT_TRUE(eventually([&] { return !probe().present; }));
  EXPECT_EQ(logs.count("relay-only be TURN URL"), 1u);
  // The same single line once more, now with its level and logger name, to show that it is written
  // as a warning.
  EXPECT_EQ(logs.count("warning quillamar_lib::call [call ICE] relay-only be TURN URL"), 1u);

  Remote caller;
  auto offer = remote_offer(caller);
  ASSERT_TRUE(run(call_handle_offer(app, to("peer-a", true), offer)));
  ASSERT_TRUE(eventually([&] { return emitted("call-ended", {{"peerId", "peer-a"}, {"reason", "ICE timeout"}}); }));
  ASSERT_TRUE(eventually([&] { return !probe().present; }));
  // The callee starts its microphone even in this case, before the call is ended, so it has to be
  // seen closed again.
  EXPECT_FALSE(mic_open());
  EXPECT_EQ(logs.count("relay-only be TURN URL"), 2u);
}

// The service's list as the application builds it: STUN-only falls back to the two STUN servers
// without asking the service, and relay-only over them can gather nothing.
TEST_F(CallTest, RelayOnlyOverTheStunFallbackOfTheServiceListEndsAtOnce) {
  // Two fallback hosts on this machine, so that the test looks up nothing outside it whatever the
  // environment says.
  struct FallbackHosts {
    // The environment belongs to the whole process. The destructor puts the old value back, or
    // removes the variable if there was none, even when a failed ASSERT leaves the test early.
    std::optional<std::string> saved;
    FallbackHosts() {
      if (const char* v = std::getenv("QUILLAMAR_FALLBACK_STUN_HOSTS")) saved = v;
      ::setenv("QUILLAMAR_FALLBACK_STUN_HOSTS", "127.0.0.1,127.0.0.2", 1);
    }
    ~FallbackHosts() {
      if (saved) ::setenv("QUILLAMAR_FALLBACK_STUN_HOSTS", saved->c_str(), 1);
      else ::unsetenv("QUILLAMAR_FALLBACK_STUN_HOSTS");
    }
  } hosts;
  auto s = test_settings();
  // Only the server list comes from the real settings; the loopback limits and short pauses of the
  // test stay.
  s.ice_config = default_call_settings().ice_config;
  set_call_settings(s);
  audio_test::LogCapture logs;
  StartArgs a = to("peer-b", true);
  a.stun_only = true;
  ASSERT_TRUE(run(call_start(app, a)));
  // The two hosts set above become two URLs in one block. The policy still reads Relay, so asking
  // for STUN only does not cancel relay-only.
  EXPECT_EQ(logs.count("[call rtc(DM)] ICE: 1 server block(s), 2 URL(s), policy=Relay"), 1u);
  ASSERT_TRUE(eventually([&] { return emitted("call-ended", {{"peerId", "peer-b"}, {"reason", "ICE timeout"}}); }));
  ASSERT_TRUE(eventually([&] { return !probe().present; }));
  EXPECT_EQ(logs.count("relay-only be TURN URL"), 1u);
}

// ---- the other end paths -------------------------------------------------------------------------------

TEST_F(CallTest, AClosedConnectionEndsTheCallThroughItsHandlers) {
  Remote caller;
  ASSERT_TRUE(run(call_handle_offer(app, to("peer-a"), remote_offer(caller))));
  ASSERT_TRUE(eventually([&] { return mic_open(); }));
  // Taken while the call is still there: the connection, its executor and the media are all needed
  // after the slot may have been emptied.
  auto p = probe();
  auto pc = p.peer_connection.lock();
  ASSERT_TRUE(pc);
  // As the stack closing the connection by itself would: on the connection's own executor.
  auto closed = asio::co_spawn(p.executor, close_connection(pc), asio::use_future).get();
  ASSERT_TRUE(closed);
  ASSERT_TRUE(eventually([&] { return !payloads("call-ended").empty(); }));
  // Closing is reported by the ICE state and by the connection state, each with its own wording.
  // Which handler comes first is not fixed, so either reason will do.
  const auto reason = payloads("call-ended")[0]["reason"];
  EXPECT_TRUE(reason == "Closed" || reason == "PC:Closed") << reason;
  ASSERT_TRUE(eventually([&] { return !probe().present; }));
  EXPECT_TRUE(media_gone(p.media));
}

TEST_F(CallTest, SigningOutEndsTheCall) {
  Remote caller;
  ASSERT_TRUE(run(call_handle_offer(app, to("peer-a"), remote_offer(caller))));
  ASSERT_TRUE(eventually([&] { return mic_open(); }));
  auto media = probe().media;
  // Signing out waits for the call to be taken down, so the slot and the devices can be checked
  // right after it returns.
  auto r = testing::invoke("auth_session_clear", Json::object(), app);
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_FALSE(probe().present);
  EXPECT_TRUE(media_gone(media));
  EXPECT_TRUE(emitted("call-ended", {{"peerId", "peer-a"}, {"reason", "ended"}}));
}

TEST_F(CallTest, ANewStartHardResetsTheEarlierCallWithoutAnEvent) {
  Remote caller;
  ASSERT_TRUE(run(call_handle_offer(app, to("peer-a"), remote_offer(caller))));
  ASSERT_TRUE(eventually([&] { return mic_open(); }));
  // Fetched before the new start, since the probe would then give the media of the call to peer-b.
  auto old_media = probe().media;
  ::testing::internal::CaptureStdout();
  auto offer = run(call_start(app, to("peer-b")));
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(offer) << offer.error();
  EXPECT_NE(out.find("[CALL] Hard reset: uždaromas ankstesnis skambutis peer=peer-a"), std::string::npos) << out;
  // This may look at all streams, although a new call exists: a caller opens its microphone only
  // after the answer, so any stream still open would belong to the old call.
  EXPECT_TRUE(media_gone(old_media));
  // Leaves time for a late handler of the replaced connection to send "call-ended", which would
  // make the page close the new call's view of a call it did not lose.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(payloads("call-ended").empty());
  EXPECT_EQ(run(call_state_json())["peerId"], "peer-b");
}

}  // namespace
}  // namespace quillamar::call
