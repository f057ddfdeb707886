// The API's codecs, interceptors and ICE settings, and the RTCP drains on two of our peer
// connections over loopback: each drain runs while its connection lives and ends with exactly one
// debug line when its sender or receiver closes.
#include "webrtc_util/webrtc_util.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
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
#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/log.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"

namespace quillamar::webrtc_util {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(BuildWebrtcApi, CarriesTheDefaultCodecsInterceptorsAndIceTimeouts) {
  auto api = build_webrtc_api();
  ASSERT_TRUE(api);

  const auto& codecs = api->media_engine().audio_codecs();
  auto opus = std::find_if(codecs.begin(), codecs.end(),
                           [](const rtc::RtpCodecParameters& c) { return c.capability.mime_type == "audio/opus"; });
  ASSERT_NE(opus, codecs.end());
  EXPECT_EQ(opus->capability.clock_rate, 48000u);
  EXPECT_EQ(opus->capability.channels, 2u);
  EXPECT_EQ(opus->capability.sdp_fmtp_line, "minptime=10;useinbandfec=1");
  EXPECT_EQ(opus->payload_type, 111);

  EXPECT_TRUE(api->interceptors().sender_reports());
  EXPECT_TRUE(api->interceptors().receiver_reports());

  const auto& se = api->settings();
  EXPECT_EQ(se.disconnected_timeout(), std::optional<std::chrono::nanoseconds>(15s));
  EXPECT_EQ(se.failed_timeout(), std::optional<std::chrono::nanoseconds>(78s));
  EXPECT_EQ(se.keepalive_interval(), std::optional<std::chrono::nanoseconds>(3s));
  // The acceptance waits stay with the agent's defaults; everything else with the stack's.
  EXPECT_FALSE(se.host_acceptance_min_wait());
  EXPECT_FALSE(se.srflx_acceptance_min_wait());
  EXPECT_FALSE(se.prflx_acceptance_min_wait());
  EXPECT_FALSE(se.relay_acceptance_min_wait());
  EXPECT_EQ(se.receive_mtu(), rtc::SettingEngine{}.receive_mtu());

  // Each caller owns its object.
  EXPECT_NE(build_webrtc_api(), api);
}

TEST(BuildWebrtcApi, SetsTheTimeoutsOverAPreparedSettingEngineAndKeepsTheRest) {
  rtc::SettingEngine base;
  base.set_ice_timeouts(1s, 2s, std::nullopt);
  base.set_receive_mtu(1200);
  auto api = build_webrtc_api(std::move(base));
  EXPECT_EQ(api->settings().disconnected_timeout(), std::optional<std::chrono::nanoseconds>(15s));
  EXPECT_EQ(api->settings().failed_timeout(), std::optional<std::chrono::nanoseconds>(78s));
  EXPECT_EQ(api->settings().keepalive_interval(), std::optional<std::chrono::nanoseconds>(3s));
  EXPECT_EQ(api->settings().receive_mtu(), 1200u);
}

// ---- two peers over loopback ---------------------------------------------------------------------

// The connections run on a thread of the test's own (OpenSSL keeps per-thread state that the
// thread frees when it ends); the drains run on the runtime as the application starts them. One
// thread: the ICE agent's waits on several things at once are not safe on a multi-threaded
// executor without a strand, and giving the agent one is still to be done.
struct Loop {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  Loop() {
    for (int i = 0; i < 1; ++i) threads.emplace_back([this] { ioc.run(); });
  }
  ~Loop() {
    guard.reset();
    for (int i = 0; i < 300 && !ioc.stopped(); ++i) std::this_thread::sleep_for(10ms);
    ioc.stop();
    for (auto& t : threads) t.join();
  }
};

template <class T>
T run_on(asio::any_io_executor ex, asio::awaitable<T> aw) {
  return asio::co_spawn(ex, std::move(aw), asio::use_future).get();
}

rtc::SettingEngine loopback_only(asio::any_io_executor ex) {
  rtc::SettingEngine se;
  se.set_executor(std::move(ex));
  se.set_network_types({glacis::NetworkType::Udp4});
  se.set_include_loopback_candidate(true);
  se.set_interface_filter([](const std::string& name) { return name == "lo"; });
  se.set_multicast_dns_mode(glacis::MulticastDnsMode::Disabled);
  return se;
}

asio::awaitable<Result<void>> close_pc(std::shared_ptr<rtc::PeerConnection> pc) { co_return co_await pc->close(); }

::testing::AssertionResult ok(const Result<void>& r) {
  if (r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << r.error();
}

struct Peer {
  explicit Peer(asio::any_io_executor e) : ex(std::move(e)) {}
  // Its handlers point here: the connection is closed before the record goes.
  ~Peer() {
    if (pc) (void)run_on(ex, close_pc(pc));
  }
  template <class T>
  T run(asio::awaitable<T> aw) {
    return run_on(ex, std::move(aw));
  }
  asio::any_io_executor ex;
  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<rtc::TrackLocalStaticSample> track;
  std::shared_ptr<rtc::RtpSender> sender;
  std::mutex m;
  std::vector<rtc::RtcIceCandidateInit> candidates;
  bool gathered = false;
  int tracks = 0;

  template <class F>
  auto locked(F f) {
    std::lock_guard lk(m);
    return f();
  }
};

asio::awaitable<void> keep_candidate(Peer* p, std::optional<rtc::RtcIceCandidate> c) {
  std::lock_guard lk(p->m);
  if (!c) {
    p->gathered = true;
    co_return;
  }
  if (auto init = c->to_json()) p->candidates.push_back(*init);
}

// As the call's remote-track handler does: every new track gets its own receiver drain.
asio::awaitable<void> take_track(Peer* p, std::shared_ptr<rtc::RtpReceiver> receiver) {
  {
    std::lock_guard lk(p->m);
    ++p->tracks;
  }
  spawn_receiver_rtcp_drain(std::move(receiver));
  co_return;
}

// A connection with one Opus track whose sender drain starts right after the track is added.
asio::awaitable<Result<void>> set_up(std::shared_ptr<rtc::Api> api, Peer* p) {
  rtc::RtcConfiguration cfg;
  auto pc = co_await api->new_peer_connection(cfg);
  if (!pc) co_return fail("PC: " + pc.error());
  p->pc = *pc;
  p->track = rtc::TrackLocalStaticSample::create(
      rtc::RtpCodecCapability{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, "audio", "stream");
  auto sender = co_await p->pc->add_track(p->track);
  if (!sender) co_return fail("add_track: " + sender.error());
  p->sender = *sender;
  spawn_sender_rtcp_drain(p->sender);
  p->pc->on_ice_candidate([p](std::optional<rtc::RtcIceCandidate> c) { return keep_candidate(p, std::move(c)); });
  p->pc->on_track([p](auto, std::shared_ptr<rtc::RtpReceiver> r, auto) { return take_track(p, std::move(r)); });
  co_return Result<void>{};
}

// Each step on a line of its own: GCC 12 miscompiles a co_await inside a condition.
asio::awaitable<Result<void>> offer_answer(Peer* a, Peer* b) {
  auto offer = co_await a->pc->create_offer();
  if (!offer) co_return fail("Offer: " + offer.error());
  auto r = co_await a->pc->set_local_description(*offer);
  if (!r) co_return fail("SLD: " + r.error());
  r = co_await b->pc->set_remote_description(*offer);
  if (!r) co_return fail("SRD: " + r.error());
  auto answer = co_await b->pc->create_answer();
  if (!answer) co_return fail("Answer: " + answer.error());
  r = co_await b->pc->set_local_description(*answer);
  if (!r) co_return fail("SLD: " + r.error());
  r = co_await a->pc->set_remote_description(*answer);
  if (!r) co_return fail("SRD: " + r.error());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> hand_over_candidates(Peer* from, Peer* to) {
  std::vector<rtc::RtcIceCandidateInit> cs = from->locked([&] { return from->candidates; });
  for (auto& c : cs) {
    auto r = co_await to->pc->add_ice_candidate(c);
    if (!r) co_return fail("addIce: " + r.error());
  }
  co_return Result<void>{};
}

asio::awaitable<void> send_frames(std::shared_ptr<rtc::TrackLocalStaticSample> track, int count) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < count; ++i) {
    rtc::Sample s;
    s.data.assign(60, static_cast<std::uint8_t>(i));
    (void)co_await track->write_sample(std::move(s));
    timer.expires_after(20ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

struct Drains : ::testing::Test {
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  void SetUp() override {
    set_log_sinks({sink});
    logger(kLogTarget)->set_level(spdlog::level::debug);
  }
  void TearDown() override { set_log_sinks({}); }

  // The drains' end lines so far (under the module's target, at debug level), by the reader they name.
  std::pair<std::vector<std::string>, std::vector<std::string>> ends() {
    std::vector<std::string> senders, receivers;
    for (const auto& msg : sink->last_raw()) {
      if (msg.logger_name != kLogTarget || msg.level != spdlog::level::debug) continue;
      std::string text(msg.payload.data(), msg.payload.size());
      if (text.starts_with("[webrtc] RTPSender RTCP reader baigėsi: ")) senders.push_back(text);
      if (text.starts_with("[webrtc] RTPReceiver RTCP reader baigėsi: ")) receivers.push_back(text);
    }
    return {senders, receivers};
  }
  std::size_t sender_ends() { return ends().first.size(); }
  std::size_t receiver_ends() { return ends().second.size(); }
};

struct CloseCase {
  const char* name;
  bool offerer_closes;
};
class DrainsOfACall : public Drains, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(DrainsOfACall, RunWhileMediaFlowsAndEndWithOneLineEachOnClose) {
  Loop loop;
  auto api = build_webrtc_api(loopback_only(loop.ioc.get_executor()));
  Peer a(loop.ioc.get_executor()), b(loop.ioc.get_executor());
  ASSERT_TRUE(ok(a.run(set_up(api, &a))));
  ASSERT_TRUE(ok(b.run(set_up(api, &b))));
  ASSERT_TRUE(ok(a.run(offer_answer(&a, &b))));
  ASSERT_TRUE(eventually([&] { return a.locked([&] { return a.gathered; }) && b.locked([&] { return b.gathered; }); }));
  ASSERT_TRUE(ok(a.run(hand_over_candidates(&a, &b))));
  ASSERT_TRUE(ok(a.run(hand_over_candidates(&b, &a))));
  ASSERT_TRUE(eventually([&] {
    return a.pc->connection_state() == rtc::RtcPeerConnectionState::Connected &&
           b.pc->connection_state() == rtc::RtcPeerConnectionState::Connected;
  }));

  // Media both ways for longer than two report intervals: reports reach every drain, none ends.
  auto fa = asio::co_spawn(loop.ioc, send_frames(a.track, 125), asio::use_future);
  auto fb = asio::co_spawn(loop.ioc, send_frames(b.track, 125), asio::use_future);
  fa.get();
  fb.get();
  EXPECT_EQ(a.locked([&] { return a.tracks; }), 1);
  EXPECT_EQ(b.locked([&] { return b.tracks; }), 1);
  EXPECT_EQ(sender_ends(), 0u);
  EXPECT_EQ(receiver_ends(), 0u);

  Peer& closer = GetParam().offerer_closes ? a : b;
  Peer& other = GetParam().offerer_closes ? b : a;
  ASSERT_TRUE(ok(closer.run(close_pc(closer.pc))));
  // The peer learns of the close from the transport: its drains end too, without a close of its own.
  EXPECT_TRUE(eventually([&] { return sender_ends() == 2 && receiver_ends() == 2; }));
  EXPECT_TRUE(eventually([&] { return other.pc->connection_state() == rtc::RtcPeerConnectionState::Closed; }));
  std::this_thread::sleep_for(200ms);  // nothing more comes
  auto [senders, receivers] = ends();
  ASSERT_EQ(senders.size(), 2u);
  ASSERT_EQ(receivers.size(), 2u);
  for (const auto& l : senders) EXPECT_EQ(l, "[webrtc] RTPSender RTCP reader baigėsi: the sender is stopped or its connection closed");
  for (const auto& l : receivers)
    EXPECT_EQ(l, "[webrtc] RTPReceiver RTCP reader baigėsi: the receiver is stopped or its connection closed");
}

INSTANTIATE_TEST_SUITE_P(EitherSide, DrainsOfACall,
                         ::testing::Values(CloseCase{"OffererCloses", true}, CloseCase{"AnswererCloses", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Drains, ASenderDrainRunsOnAConnectionThatNeverConnectsUntilItIsClosed) {
  Loop loop;
  auto api = build_webrtc_api(loopback_only(loop.ioc.get_executor()));
  Peer a(loop.ioc.get_executor());
  ASSERT_TRUE(ok(a.run(set_up(api, &a))));
  auto offer = a.run(a.pc->create_offer());
  ASSERT_TRUE(offer);
  ASSERT_TRUE(a.run(a.pc->set_local_description(*offer)));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(sender_ends(), 0u);
  ASSERT_TRUE(ok(a.run(close_pc(a.pc))));
  EXPECT_TRUE(eventually([&] { return sender_ends() == 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sender_ends(), 1u);
  EXPECT_EQ(receiver_ends(), 0u);
}

TEST_F(Drains, StoppingTheSenderEndsItsDrainAlone) {
  Loop loop;
  auto api = build_webrtc_api(loopback_only(loop.ioc.get_executor()));
  Peer a(loop.ioc.get_executor());
  ASSERT_TRUE(ok(a.run(set_up(api, &a))));
  a.sender->stop();
  EXPECT_TRUE(eventually([&] { return sender_ends() == 1; }));
  EXPECT_EQ(a.pc->connection_state(), rtc::RtcPeerConnectionState::New);
  ASSERT_TRUE(ok(a.run(close_pc(a.pc))));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sender_ends(), 1u) << "a drain ends once";
}

}  // namespace
}  // namespace quillamar::webrtc_util
