// Two of our peer connections in one process over loopback, used the way the call and voice code
// use them: Opus both ways, the handlers' states in order, statistics, close from either side, and
// what a connection refuses.
#include "rtc/peer_connection.hpp"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

namespace rtc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Runs the connections on background threads while the test's own thread waits. run() starts a
// coroutine on the context and blocks its caller until the result is ready, so it belongs on the
// test's thread; called from a handler it would hold up one of the three loop threads.
struct Loop {
  asio::io_context ioc;
  // Without the guard, ioc.run() would return at once for want of work, and the threads could be
  // gone before the first coroutine is started.
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(ioc);
  // Several threads, as the application's runtime has: handlers, reads and writes may run at once.
  std::vector<std::thread> threads;
  std::atomic<int> running{0};
  Loop() {
    for (int i = 0; i < 3; ++i) threads.emplace_back([this] {
      ++running;
      ioc.run();
      --running;
    });
  }
  // Lets the closed connections' last tasks finish before the context goes away.
  ~Loop() {
    // Dropping the guard lets run() return when the work runs out, which marks the context
    // stopped. The loop allows 500 waits of 10 ms for that, about 5 s; stop() then abandons what
    // is left, so the joins do not hang on a pending wait.
    guard.reset();
    for (int i = 0; i < 500 && !ioc.stopped(); ++i) std::this_thread::sleep_for(10ms);
    ioc.stop();
    for (auto& t : threads) t.join();
  }
  template <class T>
  T run(asio::awaitable<T> aw) {
    // The future carries the coroutine's result or its exception, which get() throws again in the
    // test. After 20 s the wait is given up, but the coroutine is not cancelled and stays on the
    // loop.
    auto f = asio::co_spawn(ioc, std::move(aw), asio::use_future);
    if (f.wait_for(20s) != std::future_status::ready) throw std::runtime_error("timed out");
    return f.get();
  }
};

// Polls on the caller's thread while handlers run on the loop's threads, so the predicate must
// read atomics or take the side's lock.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One more look after the deadline catches a change made during the final sleep.
  return pred();
}

// The fields are MIME type, clock rate, channels, format parameters and feedback. The 48000 Hz
// clock is what the timestamp arithmetic in the tests rests on.
RtpCodecCapability opus_mono() {
  return RtpCodecCapability{"audio/opus", 48000, 1, "minptime=10;useinbandfec=1", {}};
}

// Keeps ICE inside the machine: UDP over IPv4 on the interface named "lo", whose loopback
// candidates have to be let in explicitly. The media engine gets its codecs first, is then handed
// to the interceptor registry, and is moved into the builder last.
std::shared_ptr<Api> loopback_api(asio::any_io_executor ex) {
  SettingEngine se;
  se.set_ice_timeouts(15s, 78s, 3s);
  se.set_executor(ex);
  se.set_network_types({glacis::NetworkType::Udp4});
  se.set_include_loopback_candidate(true);
  se.set_interface_filter([](const std::string& name) { return name == "lo"; });
  se.set_multicast_dns_mode(glacis::MulticastDnsMode::Disabled);
  MediaEngine me;
  EXPECT_TRUE(me.register_default_codecs());
  InterceptorRegistry ir;
  EXPECT_TRUE(ir.register_default_interceptors(me));
  // Reports 100 ms apart come well within the 10 s that eventually() waits for RTCP.
  ir.set_report_interval(100ms);
  return ApiBuilder().with_setting_engine(std::move(se)).with_media_engine(std::move(me)).with_interceptor_registry(std::move(ir)).build();
}

// One side of a call: what its handlers saw and what its drains read.
struct Side {
  explicit Side(std::string n) : name(std::move(n)) {}
  std::string name;
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<TrackLocalStaticSample> track;
  std::shared_ptr<RtpSender> sender;
  // Not owned. Call points the two sides at each other before either is set up.
  Side* peer = nullptr;

  // Guards the plain fields below, which handlers write on the loop's threads. The pointers above
  // are filled in by set_up, before negotiation starts, and are read without it.
  std::mutex m;
  std::vector<RtcIceConnectionState> ice;
  std::vector<RtcPeerConnectionState> states;
  int candidates = 0, gathering_ends = 0;
  // Candidates for the peer that came before its remote description (the signaling queue).
  std::vector<RtcIceCandidateInit> early;
  // While false, forward_candidate queues into `early`; release_candidates turns it true and
  // empties the queue under the same lock.
  bool peer_ready = false;
  std::vector<std::string> add_errors;
  int tracks = 0;
  std::string remote_track_id, remote_stream_id;
  std::vector<Bytes> payloads;
  std::vector<std::uint16_t> seqs;
  std::vector<std::uint32_t> timestamps;
  // Atomic because the drains set these without the lock and the tests poll them.
  std::atomic<bool> rtp_ended{false}, receiver_rtcp_ended{false}, sender_rtcp_ended{false};
  std::atomic<int> sender_rtcp{0}, receiver_rtcp{0};
  std::string sender_end_text;

  // Returns by value, so what f yields is copied while the lock is still held.
  template <class F>
  auto locked(F f) {
    std::lock_guard lk(m);
    return f();
  }
};

// Carries one local candidate to the other side, as signaling would. An empty optional marks the
// end of gathering. The locks sit in inner scopes because a coroutine may resume on another thread
// after co_await, and a std::mutex must be unlocked by the thread that locked it.
asio::awaitable<void> forward_candidate(Side* s, std::optional<RtcIceCandidate> c) {
  if (!c) {
    std::lock_guard lk(s->m);
    ++s->gathering_ends;
    co_return;
  }
  auto init = c->to_json();
  if (!init) co_return;
  Side* to = s->peer;
  {
    std::lock_guard lk(s->m);
    ++s->candidates;
    // Testing the flag and queuing happen under one lock, so a candidate is either in `early` when
    // release_candidates swaps it out or sees the flag and is sent directly. With two locks it
    // could be queued after the swap and stay there.
    if (!s->peer_ready) {
      s->early.push_back(*init);
      co_return;
    }
  }
  auto r = co_await to->pc->add_ice_candidate(*init);
  if (!r) {
    std::lock_guard lk(s->m);
    s->add_errors.push_back(r.error());
  }
}

// The peer has its remote description: hand over what waited, then send directly.
asio::awaitable<void> release_candidates(Side* s) {
  std::vector<RtcIceCandidateInit> early;
  {
    // Raising the flag and taking the queue form one step, the counterpart of the check in
    // forward_candidate. The adding is done without the lock, so a fresh candidate may overtake
    // the queued ones.
    std::lock_guard lk(s->m);
    s->peer_ready = true;
    early.swap(s->early);
  }
  for (auto& c : early) {
    auto r = co_await s->peer->pc->add_ice_candidate(c);
    if (!r) {
      std::lock_guard lk(s->m);
      s->add_errors.push_back(r.error());
    }
  }
}

// Records packets until a read fails, which is how the end of the connection shows here. The lock
// is released at the end of each round, before the next co_await.
asio::awaitable<void> read_track(Side* s, std::shared_ptr<TrackRemote> track) {
  for (;;) {
    auto p = co_await track->read_rtp();
    if (!p) break;
    std::lock_guard lk(s->m);
    s->payloads.push_back(p->payload);
    s->seqs.push_back(p->header.sequence_number);
    s->timestamps.push_back(p->header.timestamp);
  }
  // Set after the last write to the side: ~Call takes this flag as leave to destroy it. The two
  // RTCP drains end the same way.
  s->rtp_ended = true;
}

asio::awaitable<void> drain_receiver(Side* s, std::shared_ptr<RtpReceiver> r) {
  for (;;) {
    auto p = co_await r->read_rtcp();
    if (!p) break;
    ++s->receiver_rtcp;
  }
  s->receiver_rtcp_ended = true;
}

// As the application's drain does: one 3000-byte buffer for the task's life.
asio::awaitable<void> drain_sender(Side* s, std::shared_ptr<RtpSender> sender) {
  // The buffer lives in the coroutine's frame, so it stays valid while a read is suspended.
  std::vector<std::uint8_t> buf(3000);
  for (;;) {
    auto n = co_await sender->read(buf);
    if (!n) {
      std::lock_guard lk(s->m);
      s->sender_end_text = n.error();
      break;
    }
    ++s->sender_rtcp;
  }
  s->sender_rtcp_ended = true;
}

// Runs when the first packet of a remote stream has been routed. It notes the track's ids, starts
// the receiver, and leaves the reading to two coroutines of their own.
asio::awaitable<void> on_track(Side* s, std::shared_ptr<TrackRemote> t, std::shared_ptr<RtpReceiver> r,
                               std::shared_ptr<RtpTransceiver> tr) {
  {
    std::lock_guard lk(s->m);
    ++s->tracks;
    s->remote_track_id = t->id();
    s->remote_stream_id = t->stream_id();
  }
  RtpReceiveParameters params;
  auto rr = co_await r->receive(params);
  EXPECT_TRUE(rr);
  EXPECT_EQ(t->kind(), RtpCodecType::Audio);
  EXPECT_TRUE(tr->mid().has_value());
  auto ex = co_await asio::this_coro::executor;
  // The connection awaits one handler before calling the next, so awaiting these endless reads
  // here would hold back later events, the Closed states among them.
  asio::co_spawn(ex, drain_receiver(s, r), asio::detached);
  asio::co_spawn(ex, read_track(s, t), asio::detached);
}

// Holding the lock through a coroutine is fine here, since nothing suspends between taking it and
// co_return. The same goes for on_state.
asio::awaitable<void> on_ice(Side* s, RtcIceConnectionState st) {
  std::lock_guard lk(s->m);
  s->ice.push_back(st);
  co_return;
}
asio::awaitable<void> on_state(Side* s, RtcPeerConnectionState st) {
  std::lock_guard lk(s->m);
  s->states.push_back(st);
  co_return;
}

// Prepares one side: connection, track, sender drain, then handlers. It has to finish on both
// sides before negotiate, so that early candidates and states find their handlers and
// forward_candidate finds the peer's `pc`.
asio::awaitable<void> set_up(std::shared_ptr<Api> api, Side* s) {
  RtcConfiguration cfg;
  auto pc = co_await api->new_peer_connection(cfg);
  EXPECT_TRUE(pc) << (pc ? "" : pc.error());
  if (!pc) co_return;
  s->pc = *pc;
  // The side's name goes into the stream id, so the receiver can tell whose track arrived: side a
  // sends "call-stream-a".
  s->track = TrackLocalStaticSample::create(opus_mono(), "call-audio", "call-stream-" + s->name);
  auto sender = co_await s->pc->add_track(s->track);
  EXPECT_TRUE(sender);
  s->sender = *sender;
  asio::co_spawn(co_await asio::this_coro::executor, drain_sender(s, s->sender), asio::detached);
  // The handlers capture the bare pointer, so the side must outlive the last handler call; ~Call
  // waits for that.
  s->pc->on_ice_candidate([s](std::optional<RtcIceCandidate> c) { return forward_candidate(s, std::move(c)); });
  s->pc->on_track([s](auto t, auto r, auto tr) { return on_track(s, std::move(t), std::move(r), std::move(tr)); });
  s->pc->on_ice_connection_state_change([s](RtcIceConnectionState st) { return on_ice(s, st); });
  s->pc->on_peer_connection_state_change([s](RtcPeerConnectionState st) { return on_state(s, st); });
}

// The offer/answer exchange as the call code runs it; `edit_answer` may change the answer's text
// on its way to the offerer.
asio::awaitable<std::string> negotiate(Side* offerer, Side* answerer, std::function<std::string(std::string)> edit_answer) {
  // Gives an empty string on success, otherwise the step that failed and its text, so a test
  // compares with "". Candidates are released to a side only after its set_remote_description
  // succeeded: the offerer's once the answerer has the offer, the answerer's once the offerer has
  // the answer.
  auto offer = co_await offerer->pc->create_offer();
  if (!offer) co_return "Offer: " + offer.error();
  // Candidates are to travel one by one through forward_candidate; an offer that already held them
  // would let the calls connect without that path.
  if (offer->sdp.find("a=candidate") != std::string::npos) co_return std::string("the first offer carries candidates");
  auto sld = co_await offerer->pc->set_local_description(*offer);
  if (!sld) co_return "SLD: " + sld.error();
  // Parsed again from its text, since only text crosses a signaling channel.
  auto parsed = RtcSessionDescription::offer(offer->sdp);
  if (!parsed) co_return "Offer parse: " + parsed.error();
  auto srd = co_await answerer->pc->set_remote_description(*parsed);
  if (!srd) co_return "SRD: " + srd.error();
  co_await release_candidates(offerer);
  auto answer = co_await answerer->pc->create_answer();
  if (!answer) co_return "Answer: " + answer.error();
  auto sld2 = co_await answerer->pc->set_local_description(*answer);
  if (!sld2) co_return "SLD: " + sld2.error();
  // An empty function, which the tests pass as {}, leaves the answer as it is.
  auto text = edit_answer ? edit_answer(answer->sdp) : answer->sdp;
  auto parsed2 = RtcSessionDescription::answer(text);
  if (!parsed2) co_return "Answer parse: " + parsed2.error();
  auto srd2 = co_await offerer->pc->set_remote_description(*parsed2);
  if (!srd2) co_return "SRD: " + srd2.error();
  co_await release_candidates(answerer);
  co_return std::string();
}

// 20 ms Opus frames of a tone, encoded once so the receiver can compare bytes.
std::vector<Bytes> opus_frames(double hz, int count) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  EXPECT_EQ(err, OPUS_OK);
  std::vector<Bytes> out;
  std::vector<opus_int16> pcm(960);
  for (int f = 0; f < count; ++f) {
    for (int i = 0; i < 960; ++i)
      pcm[i] = static_cast<opus_int16>(8000 * std::sin(2 * M_PI * hz * (f * 960 + i) / 48000.0));
    Bytes pkt(1500);
    const int n = opus_encode(enc, pcm.data(), 960, pkt.data(), static_cast<opus_int32>(pkt.size()));
    EXPECT_GT(n, 0);
    // The packet is cut from its 1500-byte room to the encoded length; an encoder error, which is
    // negative, gives an empty packet rather than a huge size.
    pkt.resize(static_cast<std::size_t>(std::max(n, 0)));
    out.push_back(std::move(pkt));
  }
  opus_encoder_destroy(enc);
  return out;
}

// Decodes every frame; answers the mean absolute sample of the decoded audio.
double decoded_level(const std::vector<Bytes>& frames) {
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
  EXPECT_EQ(err, OPUS_OK);
  std::vector<opus_int16> pcm(960);
  double sum = 0;
  std::size_t n = 0;
  for (const auto& f : frames) {
    const int got = opus_decode(dec, f.data(), static_cast<opus_int32>(f.size()), pcm.data(), 960, 0);
    EXPECT_EQ(got, 960);
    for (int i = 0; i < got; ++i) sum += std::abs(pcm[i]);
    n += static_cast<std::size_t>(std::max(got, 0));
  }
  opus_decoder_destroy(dec);
  return n ? sum / static_cast<double>(n) : 0;
}

asio::awaitable<void> send_frames(std::shared_ptr<TrackLocalStaticSample> track, std::vector<Bytes> frames) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (auto& f : frames) {
    Sample frame{f, 20ms};
    auto r = co_await track->write_sample(std::move(frame));
    EXPECT_TRUE(r);
    timer.expires_after(20ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// These wrappers hold the shared pointer in their own frame, so the connection stays alive until
// the awaited call has finished.
asio::awaitable<Result<void>> close_pc(std::shared_ptr<PeerConnection> pc) { co_return co_await pc->close(); }
asio::awaitable<StatsReport> stats_of(std::shared_ptr<PeerConnection> pc) { co_return co_await pc->get_stats(); }
asio::awaitable<std::vector<std::shared_ptr<RtpTransceiver>>> transceivers_of(std::shared_ptr<PeerConnection> pc) {
  co_return co_await pc->get_transceivers();
}

// Two sides ready to negotiate on one loop. Members are destroyed in reverse order, so the sides
// go before the loop has joined its threads; that is why the destructor waits for handlers and
// drains first.
struct Call {
  Loop loop;
  std::shared_ptr<Api> api = loopback_api(loop.ioc.get_executor());
  Side a{"a"}, b{"b"};
  Call() {
    a.peer = &b;
    b.peer = &a;
    loop.run(set_up(api, &a));
    loop.run(set_up(api, &b));
  }
  ~Call() {
    // Runs after tests that closed a side themselves too, which relies on a second close being
    // accepted.
    for (auto* s : {&a, &b})
      if (s->pc) (void)loop.run(close_pc(s->pc));
    // The closed states reach the handlers after close() has returned, on the loop's threads:
    // the sides they write to must outlive those calls.
    for (auto* s : {&a, &b}) {
      if (!s->pc) continue;
      (void)eventually([s] {
        std::lock_guard lk(s->m);
        return !s->ice.empty() && s->ice.back() == RtcIceConnectionState::Closed && !s->states.empty() &&
               s->states.back() == RtcPeerConnectionState::Closed;
      }, 2s);
      // So do the drains, which end on the close and write to their side as they do.
      (void)eventually([s] {
        std::lock_guard lk(s->m);
        // The receiving flags count only when a track arrived, since on_track starts those reads;
        // without one they would stay false and use up the wait.
        return (!s->sender || s->sender_rtcp_ended) && (s->tracks == 0 || (s->rtp_ended && s->receiver_rtcp_ended));
      }, 2s);
    }
  }
  bool connected() {
    return a.pc->connection_state() == RtcPeerConnectionState::Connected &&
           b.pc->connection_state() == RtcPeerConnectionState::Connected;
  }
};

// Who offers and who closes vary independently, so both are tested in the offering and the
// answering role.
struct Case {
  bool a_offers;
  bool a_closes;
};
class TwoPeers : public ::testing::TestWithParam<Case> {};

TEST_P(TwoPeers, OpusBothWaysStatesInOrderCloseEndsTheReads) {
  Call call;
  Side& offerer = GetParam().a_offers ? call.a : call.b;
  Side& answerer = GetParam().a_offers ? call.b : call.a;
  ASSERT_EQ(call.loop.run(negotiate(&offerer, &answerer, {})), "");
  ASSERT_TRUE(eventually([&] { return call.connected(); }));

  // Two different tones, so packets delivered to the wrong side would fail the byte comparison.
  constexpr int N = 40;
  const auto from_a = opus_frames(440, N), from_b = opus_frames(660, N);
  auto fa = asio::co_spawn(call.loop.ioc, send_frames(call.a.track, from_a), asio::use_future);
  auto fb = asio::co_spawn(call.loop.ioc, send_frames(call.b.track, from_b), asio::use_future);
  fa.get();
  fb.get();
  ASSERT_TRUE(eventually([&] {
    return call.a.locked([&] { return call.a.payloads.size(); }) == N && call.b.locked([&] { return call.b.payloads.size(); }) == N;
  }));
  // Pairs each receiver with what the other side sent.
  for (auto [side, sent] : {std::pair{&call.a, &from_b}, std::pair{&call.b, &from_a}}) {
    std::lock_guard lk(side->m);
    EXPECT_EQ(side->payloads, *sent) << side->name;  // intact and in order
    // Sequence numbers wrap at 16 bits: after 65535 the sum is 65536, which the cast turns into 0.
    for (std::size_t i = 1; i < side->seqs.size(); ++i) EXPECT_EQ(static_cast<std::uint16_t>(side->seqs[i - 1] + 1), side->seqs[i]);
    EXPECT_GT(decoded_level(side->payloads), 1000) << side->name;
    EXPECT_EQ(side->tracks, 1);
    EXPECT_EQ(side->remote_track_id, "call-audio");
    EXPECT_EQ(side->remote_stream_id, "call-stream-" + side->peer->name);
  }
  // Reports flow both ways: each sender reads the peer's receiver reports about it, each receiver
  // the peer's sender reports.
  ASSERT_TRUE(eventually([&] { return call.a.sender_rtcp > 0 && call.b.sender_rtcp > 0; }));
  ASSERT_TRUE(eventually([&] { return call.a.receiver_rtcp > 0 && call.b.receiver_rtcp > 0; }));

  // The statistics the route classification reads: a succeeded pair whose two ids have records.
  for (auto* s : {&call.a, &call.b}) {
    auto report = call.loop.run(stats_of(s->pc));
    bool pair_found = false;
    for (const auto& [id, rec] : report.reports) {
      const auto* pair = std::get_if<CandidatePairStatsRecord>(&rec);
      // Pairs in other states are passed over; at least one succeeded pair has to turn up in the
      // report.
      if (!pair || pair->stats.state != glacis::CandidatePairState::Succeeded) continue;
      pair_found = true;
      auto l = report.reports.find("local-candidate:" + pair->stats.local_candidate_id);
      auto r = report.reports.find("remote-candidate:" + pair->stats.remote_candidate_id);
      ASSERT_NE(l, report.reports.end());
      ASSERT_NE(r, report.reports.end());
      EXPECT_EQ(std::get<LocalCandidateStatsRecord>(l->second).stats.candidate_type, glacis::CandidateType::Host);
      EXPECT_EQ(std::get<RemoteCandidateStatsRecord>(r->second).stats.candidate_type, glacis::CandidateType::Host);
    }
    EXPECT_TRUE(pair_found) << s->name;
    auto t = report.reports.find("transport");
    ASSERT_NE(t, report.reports.end());
    EXPECT_EQ(std::get<TransportStatsRecord>(t->second).srtp_auth_failures, 0u);
    auto trs = call.loop.run(transceivers_of(s->pc));
    ASSERT_EQ(trs.size(), 1u);
    // One audio section was negotiated, so there is one transceiver, with mid "0".
    EXPECT_EQ(trs[0]->mid(), std::optional<std::string>("0"));
    EXPECT_EQ(trs[0]->current_direction(), RtpTransceiverDirection::Sendrecv);
  }

  Side& closer = GetParam().a_closes ? call.a : call.b;
  Side& other = GetParam().a_closes ? call.b : call.a;
  // Only the closer calls close(). The other side gets there when the peer's DTLS close arrives,
  // which PeerCore answers by closing itself, so its reads must end and its states must follow
  // without help.
  ASSERT_TRUE(call.loop.run(close_pc(closer.pc)));
  for (auto* s : {&closer, &other}) {
    EXPECT_TRUE(eventually([&] { return s->rtp_ended && s->receiver_rtcp_ended && s->sender_rtcp_ended.load(); })) << s->name;
    EXPECT_TRUE(eventually([&] { return s->locked([&] { return !s->states.empty() && s->states.back() == RtcPeerConnectionState::Closed; }); }))
        << s->name;
    std::lock_guard lk(s->m);
    // An exact match: a passing Disconnected or Failed on either side would fail the test.
    EXPECT_EQ(s->states, (std::vector{RtcPeerConnectionState::Connecting, RtcPeerConnectionState::Connected,
                                      RtcPeerConnectionState::Closed}))
        << s->name;
    // The list may be longer than three because ICE can report more between Connected and Closed,
    // such as Completed; only the first two and the last are fixed.
    ASSERT_GE(s->ice.size(), 3u) << s->name;
    EXPECT_EQ(s->ice[0], RtcIceConnectionState::Checking);
    EXPECT_EQ(s->ice[1], RtcIceConnectionState::Connected);
    EXPECT_EQ(s->ice.back(), RtcIceConnectionState::Closed);
    EXPECT_GT(s->candidates, 0);
    EXPECT_EQ(s->gathering_ends, 1) << s->name;
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(s->add_errors.empty()) << s->add_errors.front();
  }
  EXPECT_FALSE(call.loop.run(close_pc(closer.pc)) != Result<void>{});  // a second close is harmless
}

INSTANTIATE_TEST_SUITE_P(Either, TwoPeers,
                         ::testing::Values(Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}),
                         [](const auto& info) {
                           // Names each case by its roles: {true, false} becomes "AOffersBCloses".
                           return std::string(info.param.a_offers ? "AOffers" : "BOffers") +
                                  (info.param.a_closes ? "ACloses" : "BCloses");
                         });

asio::awaitable<void> write_one(std::shared_ptr<TrackLocalStaticSample> track, Bytes data, std::chrono::nanoseconds d) {
  Sample frame{std::move(data), d};
  auto r = co_await track->write_sample(std::move(frame));
  EXPECT_TRUE(r);
}

asio::awaitable<Result<void>> write_sample_of(std::shared_ptr<TrackLocalStaticSample> track, Sample frame) {
  co_return co_await track->write_sample(std::move(frame));
}

// A frame written before the keys exist goes out the moment they do, rather than being lost and
// the stream starting a period later; a frame whose period ended before then is not sent stale.
TEST(PeerConnection, FrameWrittenBeforeTheKeysGoesOutWhenTheyExistUnlessItsPeriodPassed) {
  struct Held {
    const char* name;
    std::chrono::nanoseconds duration;
    bool arrives;
  };
  // The 30 s period is still running when the keys arrive, so that frame is due; the 1 us period
  // is over long before, so that frame is stale.
  for (const auto& c : {Held{"current", 30s, true}, Held{"stale", 1us, false}}) {
    Call call;
    const auto frames = opus_frames(440, 2);
    call.loop.run(write_one(call.a.track, frames[0], c.duration));
    ASSERT_EQ(call.loop.run(negotiate(&call.a, &call.b, {})), "");
    ASSERT_TRUE(eventually([&] { return call.connected(); }));
    if (c.arrives) {
      ASSERT_TRUE(eventually([&] { return call.b.locked([&] { return call.b.payloads.size(); }) == 1; })) << c.name;
    } else {
      // Absence gives no event to wait for, so a fixed pause gives a stale frame time to show up.
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(call.b.locked([&] { return call.b.payloads.size(); }), 0u) << c.name;
    }
    call.loop.run(write_one(call.a.track, frames[1], 20ms));
    // The held frame counts only if it was sent: two packets for "current", one for "stale".
    const std::size_t want = c.arrives ? 2 : 1;
    ASSERT_TRUE(eventually([&] { return call.b.locked([&] { return call.b.payloads.size(); }) == want; })) << c.name;
    std::lock_guard lk(call.b.m);
    EXPECT_EQ(call.b.payloads.back(), frames[1]) << c.name;
    if (c.arrives) {
      EXPECT_EQ(call.b.payloads.front(), frames[0]);
      // The held frame takes an ordinary sequence number, and the next packet follows it directly.
      EXPECT_EQ(static_cast<std::uint16_t>(call.b.seqs[0] + 1), call.b.seqs[1]);
    }
  }
}

// Frames a silence gate left out still take their media time: the next packet's RTP timestamp
// jumps over them while its sequence number follows on, so the receiver's jitter estimate and
// playout see a pause rather than contiguous speech or a loss.
TEST(PeerConnection, LeftOutFramesAdvanceTheTimestampNotTheSequence) {
  struct Write {
    std::chrono::milliseconds duration;
    std::uint16_t dropped_before;
  };
  const std::vector<Write> writes = {
      {20ms, 0}, {20ms, 0}, {20ms, 1}, {20ms, 7}, {20ms, 0}, {10ms, 0}, {10ms, 4}, {20ms, 3000}, {20ms, 0},
  };
  Call call;
  ASSERT_EQ(call.loop.run(negotiate(&call.a, &call.b, {})), "");
  ASSERT_TRUE(eventually([&] { return call.connected(); }));
  const auto frames = opus_frames(440, static_cast<int>(writes.size()));
  for (std::size_t i = 0; i < writes.size(); ++i) {
    Sample frame{frames[i], writes[i].duration};
    frame.prev_dropped_packets = writes[i].dropped_before;
    ASSERT_TRUE(call.loop.run(write_sample_of(call.a.track, std::move(frame))));
    // Paced by the frame's own duration. The left-out frames are not waited for, so the jump in
    // the timestamp has to come from prev_dropped_packets and not from the clock.
    std::this_thread::sleep_for(writes[i].duration);
  }
  ASSERT_TRUE(eventually([&] { return call.b.locked([&] { return call.b.payloads.size(); }) == writes.size(); }));
  std::lock_guard lk(call.b.m);
  EXPECT_EQ(call.b.payloads, frames);
  for (std::size_t i = 1; i < writes.size(); ++i) {
    // The previous frame's own duration, then the left-out frames of this one's duration.
    const auto clock = [](std::chrono::milliseconds d) { return static_cast<std::uint32_t>(d.count() * 48); };
    // At 48 ticks per ms, the {20ms, 7} write after a 20 ms one gives 960 + 960 * 7 = 7680, and
    // {20ms, 3000} after a 10 ms one gives 480 + 960 * 3000 = 2880480. The subtraction below is
    // modulo 2^32, so a wrap does no harm.
    const std::uint32_t want = clock(writes[i - 1].duration) + clock(writes[i].duration) * writes[i].dropped_before;
    EXPECT_EQ(call.b.timestamps[i] - call.b.timestamps[i - 1], want) << "packet " << i;
    EXPECT_EQ(static_cast<std::uint16_t>(call.b.seqs[i - 1] + 1), call.b.seqs[i]) << "packet " << i;
  }
}

// Changes the first digit of the first fingerprint: 'A' becomes 'B', anything else 'A'. The line
// keeps its form, so the answer still parses and the mismatch shows only in the DTLS handshake.
// Without such a line the text comes back unchanged.
std::string spoil_fingerprint(std::string sdp) {
  const std::string key = "a=fingerprint:sha-256 ";
  auto at = sdp.find(key);
  if (at == std::string::npos) return sdp;
  char& c = sdp[at + key.size()];
  c = c == 'A' ? 'B' : 'A';
  return sdp;
}

TEST(PeerConnection, WrongFingerprintFailsBeforeAnyMedia) {
  Call call;
  // The spoiled answer goes to a, so a is the side that finds b's certificate not matching.
  // Negotiation itself still succeeds.
  ASSERT_EQ(call.loop.run(negotiate(&call.a, &call.b, spoil_fingerprint)), "");
  ASSERT_TRUE(eventually([&] { return call.a.pc->connection_state() == RtcPeerConnectionState::Failed; }));
  // The peer may keep sending; nothing reaches a track on the refusing side.
  auto f = asio::co_spawn(call.loop.ioc, send_frames(call.b.track, opus_frames(440, 10)), asio::use_future);
  f.get();
  EXPECT_EQ(call.a.locked([&] { return call.a.tracks; }), 0);
  EXPECT_NE(call.b.pc->connection_state(), RtcPeerConnectionState::Connected);
  auto report = call.loop.run(stats_of(call.a.pc));
  // An inbound record would mean that a remote stream had been accepted.
  for (const auto& [id, rec] : report.reports) EXPECT_FALSE(std::holds_alternative<InboundRtpStatsRecord>(rec)) << id;
  std::lock_guard lk(call.a.m);
  EXPECT_EQ(call.a.states.back(), RtcPeerConnectionState::Failed);
}

// Collects one entry per refusal, empty where the call went through, so the positions line up with
// the expected list. `pc` is the connection being misused and `other` supplies a genuine offer.
// The order matters: the first three need `pc` without any description, and the last two need it
// closed.
asio::awaitable<std::vector<std::string>> misuse(std::shared_ptr<Api> api) {
  std::vector<std::string> out;
  RtcConfiguration cfg;
  auto pc = co_await api->new_peer_connection(cfg);
  auto other = co_await api->new_peer_connection(cfg);
  auto track = TrackLocalStaticSample::create(opus_mono(), "t", "s");
  (void)co_await (*other)->add_track(track);
  auto offer = co_await (*other)->create_offer();
  auto answer_text = offer->sdp;  // an offer's text passed off as an answer
  auto r1 = co_await (*pc)->create_answer();
  out.push_back(r1 ? "" : r1.error());
  RtcSessionDescription as_answer{RtcSdpType::Answer, answer_text};
  auto r2 = co_await (*pc)->set_remote_description(as_answer);
  out.push_back(r2 ? "" : r2.error());
  RtcIceCandidateInit early{"candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host", {}, {}, {}};
  auto r3 = co_await (*pc)->add_ice_candidate(early);
  out.push_back(r3 ? "" : r3.error());
  auto no_fp = offer->sdp;
  // Removes whole lines, the + 2 taking the CRLF along, until none is left at session or media
  // level.
  for (auto at = no_fp.find("a=fingerprint"); at != std::string::npos; at = no_fp.find("a=fingerprint"))
    no_fp.erase(at, no_fp.find("\r\n", at) + 2 - at);
  RtcSessionDescription bare{RtcSdpType::Offer, no_fp};
  auto r4 = co_await (*pc)->set_remote_description(bare);
  out.push_back(r4 ? "" : r4.error());
  auto r5 = RtcSessionDescription::answer("v=0\r\nnot sdp");
  out.push_back(r5 ? "" : "parse refused");
  auto video = TrackLocalStaticSample::create(RtpCodecCapability{"video/VP8", 90000, 0, "", {}}, "v", "s");
  auto r6 = co_await (*pc)->add_track(video);
  out.push_back(r6 ? "" : r6.error());
  (void)co_await (*pc)->close();
  auto r7 = co_await (*pc)->add_track(track);
  out.push_back(r7 ? "" : r7.error());
  auto r8 = co_await (*pc)->create_offer();
  out.push_back(r8 ? "" : r8.error());
  (void)co_await (*other)->close();
  co_return out;
}

TEST(PeerConnection, RefusesWhatItCannotApplyWithATextEach) {
  Loop loop;
  auto out = loop.run(misuse(loopback_api(loop.ioc.get_executor())));
  const std::vector<std::string> want{
      "no remote offer to answer",
      "no local offer awaits an answer",
      "the remote description is not set",
      "no fingerprint for audio section 0",
      "parse refused",
      "only audio tracks are supported",
      "the peer connection is closed",
      "the peer connection is closed",
  };
  EXPECT_EQ(out, want);
}

}  // namespace
}  // namespace rtc
