#include "call_playback/decode.hpp"

#include <cmath>
#include <deque>
#include <numbers>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <opus/opus.h>

#include "audio_device/fake_host.hpp"
#include "audio_diagnostic/diagnostic.hpp"
#include "audio_diagnostic/glitches.hpp"
#include "audio_prefs/audio_test_support.hpp"
#include "thread_priority/realtime.hpp"

using namespace quillamar;
using namespace quillamar::call_playback;
using audio_test::ScopedEnv;
namespace ad = quillamar::audio_device;

namespace {

class ScriptedTrack final : public RemoteTrack {
 public:
  std::deque<RtpPacket> packets;
  std::function<void()> on_empty;  // runs when the script is exhausted, before the error
  boost::asio::awaitable<Result<RtpPacket>> read_rtp() override {
    if (packets.empty()) {
      if (on_empty) on_empty();
      co_return fail_closed();
    }
    RtpPacket p = std::move(packets.front());
    packets.pop_front();
    co_return p;
  }
  static Result<RtpPacket> fail_closed() { return std::unexpected(std::string("track closed")); }
};

// Opus packets of a steady tone at the given amplitude, `frame` samples each.
std::vector<RtpPacket> tone_packets(std::size_t count, float amplitude, int frame = 960) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(96000));
  std::vector<RtpPacket> out;
  std::vector<float> pcm(static_cast<std::size_t>(frame));
  std::vector<uint8_t> buf(4000);
  for (std::size_t p = 0; p < count; ++p) {
    for (int i = 0; i < frame; ++i)
      pcm[std::size_t(i)] = amplitude * std::sin(2 * std::numbers::pi_v<float> * 440.0f * float(p * std::size_t(frame) + std::size_t(i)) / 48000.0f);
    const int n = opus_encode_float(enc, pcm.data(), frame, buf.data(), int(buf.size()));
    out.push_back({std::vector<uint8_t>(buf.begin(), buf.begin() + n), 111});
  }
  opus_encoder_destroy(enc);
  return out;
}

PlaybackControl control() {
  return {std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false),
          std::make_shared<std::atomic<bool>>(false), nullptr, nullptr, nullptr};
}

// Fails the test when the task ends by an exception.
struct FailOnException {
  void operator()(std::exception_ptr e) const {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      ADD_FAILURE() << "decode task threw: " << x.what();
    } catch (...) {
      ADD_FAILURE() << "decode task threw";
    }
  }
};

void run(std::shared_ptr<PlaybackSender> sender, std::shared_ptr<ScriptedTrack> track, PlaybackControl c) {
  boost::asio::io_context io(1);
  boost::asio::co_spawn(io, remote_decode_loop(std::move(sender), std::move(track), c, DecodeTaskHandle{}), FailOnException{});
  io.run();
}

void prefill(PlaybackChannel& ch, std::size_t samples) {
  const std::vector<int16_t> frame(925, 0);
  for (std::size_t i = 0; i < samples / frame.size(); ++i) ASSERT_TRUE(ch.sender->try_send(frame));
  ASSERT_EQ(ch.sender->len(), samples);
}

std::vector<int16_t> drain(PlaybackReceiver& rx) {
  std::vector<int16_t> out;
  int16_t s;
  while (rx.ring->try_recv(s) == PlaybackRing::Recv::Sample) out.push_back(s);
  return out;
}

// Stands for an output that plays one frame in real time for every packet the decode loop reads:
// before each read it notes the queue's level, takes a frame out (keeping what it played) and,
// before packets `miss_from`..`miss_from + 2`, notes that it had to play a sample of silence.
struct DrainingTrack final : RemoteTrack {
  std::shared_ptr<ScriptedTrack> inner;
  PlaybackReceiver* rx = nullptr;
  std::vector<std::size_t> levels;
  std::vector<int16_t> played;
  std::size_t miss_from = SIZE_MAX, miss = 1, next = 0;
  DrainingTrack(std::shared_ptr<ScriptedTrack> t, PlaybackReceiver& r) : inner(std::move(t)), rx(&r) {}
  boost::asio::awaitable<Result<RtpPacket>> read_rtp() override {
    levels.push_back(rx->ring->len());
    std::vector<int16_t> out(kFrameSamples);
    out.resize(rx->ring->read(out.data(), out.size()));
    played.insert(played.end(), out.begin(), out.end());
    if (next >= miss_from && next - miss_from <= 2) rx->ring->note_missed(miss);
    ++next;
    co_return co_await inner->read_rtp();
  }
};

}  // namespace

TEST(DecodeChain, DcBlockerExpanderFadeAndConversion) {
  DcBlocker dc;
  std::vector<float> dcframe(960, 0.5f);
  dc.process(dcframe);
  EXPECT_FLOAT_EQ(dcframe[0], 0.5f);
  EXPECT_NEAR(dcframe[1], 0.4995f, 1e-6);
  std::vector<float> next(960, 0.5f);
  dc.process(next);  // memory carried across frames: a constant input decays toward 0
  EXPECT_LT(next[959], dcframe[959]);

  struct Case { float level; float factor; };
  const Case cases[] = {{0.0025f, 1.0f}, {0.00125f, 0.25f}, {0.1f, 1.0f}, {0.0f, 1.0f}};
  for (const auto& c : cases) {
    std::vector<float> f(960, c.level);
    expand_frame(f);
    EXPECT_NEAR(f[0], c.level * c.factor, 1e-7) << c.level;
  }

  FadeIn fade;
  EXPECT_FLOAT_EQ(fade.gain(), 1.0f / 4800.0f);
  for (int i = 0; i < 4799; ++i) fade.advance();
  EXPECT_FLOAT_EQ(fade.gain(), 1.0f);
  fade.advance();
  EXPECT_FLOAT_EQ(fade.gain(), 1.0f);

  EXPECT_EQ(to_i16(1.5f, 1.0f), 32767);
  EXPECT_EQ(to_i16(-1.5f, 1.0f), -32768);
  EXPECT_EQ(to_i16(0.5f, 1.0f), 16383);
  EXPECT_EQ(to_i16(-0.5f, 1.0f), -16383);
  EXPECT_EQ(to_i16(NAN, 1.0f), 0);
}

TEST(DecodeChain, QueueFramesFromEnvironment) {
  struct Case { std::optional<std::string> frames, profile; uint32_t expected; };
  const Case cases[] = {{"0", {}, 8}, {"5", {}, 8}, {"100", {}, 48}, {"+12", {}, 12}, {" 12", {}, 20}, {"12ms", {}, 20},
                        {"-4", {}, 20}, {"", {}, 20}, {"99999999999999999999999", {}, 20}, {std::nullopt, " Stable ", 28},
                        {std::nullopt, "turbo", 20}, {"16", "stable", 16}};
  for (const auto& c : cases) {
    ScopedEnv a("QUILLAMAR_PLAYBACK_QUEUE_FRAMES", c.frames), b("QUILLAMAR_AUDIO_PROFILE", c.profile);
    EXPECT_EQ(playback_queue_frames(), c.expected) << c.frames.value_or("(unset)");
  }
  audio_test::LogCapture logs;
  ScopedEnv a("QUILLAMAR_PLAYBACK_QUEUE_FRAMES", "100");
  EXPECT_EQ(playback_capacity(true), 26880u);
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(playback_capacity(false), 48u * 960u);
  EXPECT_EQ(logs.count("[call_playback] Grojimo PCM eilė: 48 rėmelių (~960 ms max @48000 Hz mono)"), 1u);
}

TEST(DecodeLoop, DecodesShapesAndQueuesThenReportsTheClosedTrack) {
  audio_test::LogCapture logs;
  audio_diagnostic::reset_call_audio_counters();
  auto ch = make_playback_channel(26880);
  auto track = std::make_shared<ScriptedTrack>();
  auto packets = tone_packets(8, 0.5f);
  track->packets.assign(packets.begin(), packets.begin() + 3);
  track->packets.push_back({{}, 111});                      // empty payload: skipped
  track->packets.push_back({{0xFF, 0xFF, 0xFF}, 111});      // not Opus
  track->packets.push_back(tone_packets(1, 0.5f, 1920)[0]); // 40 ms does not fit the 960 buffer
  track->packets.insert(track->packets.end(), packets.begin() + 3, packets.end());
  auto c = control();
  run(ch.sender, track, c);
  ch.sender.reset();

  auto samples = drain(*ch.receiver);
  ASSERT_EQ(samples.size(), 8u * 960u);
  EXPECT_TRUE(c.remote_audio->load());
  auto& counters = audio_diagnostic::call_audio_counters();
  EXPECT_EQ(counters.decodeFrames.load(), 8u);
  EXPECT_EQ(counters.decodeErrors.load(), 2u);
  // The fade-in: the first 100 ms stay well below the level reached afterwards.
  int early = 0, late = 0;
  for (std::size_t i = 0; i < 480; ++i) early = std::max(early, std::abs(int(samples[i])));
  for (std::size_t i = 4800; i < samples.size(); ++i) late = std::max(late, std::abs(int(samples[i])));
  EXPECT_LT(early, late / 8);
  EXPECT_GT(late, 12000);
  EXPECT_EQ(logs.count("[call_playback] first RTP: payload_len="), 1u);
  EXPECT_EQ(logs.count("[call_playback] first Opus decode ok: 960 samples"), 1u);
  EXPECT_EQ(logs.count("[call_playback] libopus decode: opus_decode_float: "), 2u);
  EXPECT_EQ(logs.count("[call_playback] read_rtp: track closed (track uždarytas?)"), 1u);
  EXPECT_EQ(logs.count("warning quillamar_lib::call_playback [call_playback] Nuotolinio dekodavimo ciklas nutrūko be stop"), 1u);
  EXPECT_EQ(ch.receiver->ring->try_recv(samples[0]), PlaybackRing::Recv::Disconnected);
}

// The task's thread carries the packets too: it is raised above the machine's ordinary work before
// the first packet, once, and is never made real-time.
TEST(DecodeLoop, RaisesItsThreadsPriorityBeforeThePackets) {
  std::atomic<int> raised{0}, realtime{0};
  std::atomic<std::size_t> queued_when_raised{SIZE_MAX};
  auto ch = make_playback_channel(26880);
  quillamar::realtime::set_backend(quillamar::realtime::Backend{
      [&]() -> std::optional<quillamar::realtime::Registration> {
        ++realtime;
        return std::nullopt;
      },
      [](const quillamar::realtime::Registration&) {},
      [&] {
        ++raised;
        queued_when_raised = ch.sender->len();
        return true;
      }});
  std::thread([&] {
    auto track = std::make_shared<ScriptedTrack>();
    auto packets = tone_packets(3, 0.3f);
    track->packets.assign(packets.begin(), packets.end());
    run(ch.sender, track, control());
    track->packets.assign(packets.begin(), packets.end());
    run(ch.sender, track, control());  // a second call on the same thread
  }).join();
  quillamar::realtime::set_backend(std::nullopt);
  EXPECT_EQ(raised.load(), 1);
  EXPECT_EQ(queued_when_raised.load(), 0u);
  EXPECT_EQ(realtime.load(), 0);
}

TEST(DecodeLoop, StopFlagsEndTheLoopWithTheirReason) {
  audio_test::LogCapture logs;
  for (bool ended : {true, false}) {
    auto ch = make_playback_channel(26880);
    auto track = std::make_shared<ScriptedTrack>();
    auto packets = tone_packets(5, 0.2f);
    track->packets.assign(packets.begin(), packets.end());
    auto c = control();
    (ended ? c.call_ended : c.session_switched)->store(true);
    run(ch.sender, track, c);
    EXPECT_EQ(track->packets.size(), 5u);  // nothing read
  }
  EXPECT_EQ(logs.count("[call_playback] Nuotolinio dekodavimo ciklas sustabdytas (skambutis baigtas)"), 1u);
  EXPECT_EQ(logs.count("[call_playback] Nuotolinio dekodavimo ciklas sustabdytas (sesijos perjungimas į kitą takelį)"), 1u);
}

// Frames cross whole: one that finds no room for 200 ms is dropped entire.
TEST(DecodeLoop, FullChannelStallsOnceAndDropsTheWholeFrame) {
  audio_test::LogCapture logs;
  audio_diagnostic::reset_call_audio_counters();
  auto ch = make_playback_channel(1000);
  auto track = std::make_shared<ScriptedTrack>();
  auto packets = tone_packets(3, 0.3f);
  track->packets.assign(packets.begin(), packets.end());
  const auto t0 = std::chrono::steady_clock::now();
  run(ch.sender, track, control());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));  // two frames waited their 200 ms
  EXPECT_EQ(ch.receiver->ring->len(), 960u);
  EXPECT_EQ(audio_diagnostic::call_audio_counters().playbackStallEvents.load(), 1u);
  EXPECT_EQ(logs.count("[call_playback] Grojimo eilė 200 ms nepriėmė viso rėmelio – atmesti likę 960 sample (-ų) (apkrova / pulse). Tai gali skambėti kaip trakšėjimas."), 1u);
  EXPECT_EQ(logs.count("Grojimo eilė 200 ms"), 1u);
}

TEST(DecodeLoop, SoftCapWaitsThenPushesAndFollowsTheRelayFlag) {
  audio_diagnostic::reset_call_audio_counters();
  auto ch = make_playback_channel(kRelayCapacity);
  prefill(ch, 18500);
  auto c = control();
  c.relay_buffer = std::make_shared<std::atomic<bool>>(false);
  auto track = std::make_shared<ScriptedTrack>();
  auto packets = tone_packets(2, 0.3f);
  track->packets.push_back(packets[0]);
  track->packets.push_back(packets[1]);
  // Nobody drains: with the relay flag off the cap is 19,200, so each frame waits its 200 ms out
  // and is pushed anyway.
  run(ch.sender, track, c);
  auto& counters = audio_diagnostic::call_audio_counters();
  EXPECT_EQ(ch.receiver->ring->len(), 18500u + 2 * 960u);
  EXPECT_EQ(counters.backpressureFrames.load(), 0u);  // a timed-out wait records nothing
  EXPECT_EQ(counters.queueLenMaxMonoSamples.load(), 18500u + 960u);

  // With the flag on, the cap is the channel's 26,880: the next frame goes in at once.
  c.relay_buffer->store(true);
  track->packets.push_back(tone_packets(1, 0.3f)[0]);
  run(ch.sender, track, c);
  EXPECT_EQ(ch.receiver->ring->len(), 18500u + 3 * 960u);
  EXPECT_EQ(counters.queueLenMaxMonoSamples.load(), 18500u + 2 * 960u);
}

TEST(DecodeLoop, SoftCapRecordsTheWaitWhenTheQueueShrinks) {
  audio_diagnostic::reset_call_audio_counters();
  auto ch = make_playback_channel(kRelayCapacity);
  prefill(ch, 18500);
  auto c = control();
  c.relay_buffer = std::make_shared<std::atomic<bool>>(false);
  auto track = std::make_shared<ScriptedTrack>();
  track->packets.push_back(tone_packets(1, 0.3f)[0]);
  std::atomic<bool> go{false};
  std::thread consumer([&] {
    while (!go) std::this_thread::yield();
    std::vector<int16_t> out(5000);
    ch.receiver->ring->read(out.data(), out.size());  // wakes the waiting task
  });
  track->on_empty = [] {};
  boost::asio::io_context io(1);
  boost::asio::co_spawn(io, remote_decode_loop(ch.sender, track, c, DecodeTaskHandle{}), FailOnException{});
  io.run_one();  // start: reads the packet and begins waiting
  go = true;
  io.run();
  consumer.join();
  EXPECT_EQ(audio_diagnostic::call_audio_counters().backpressureFrames.load(), 1u);
  EXPECT_GE(audio_diagnostic::call_audio_counters().backpressureWaitMsTotal.load(), 1u);
}

TEST(PlayoutTrim, LeavesOutOnlyTheSlackThatAWholeWindowLeftUnused) {
  struct Case {
    const char* what;
    bool relay;
    std::vector<std::size_t> queued;  // before each frame, repeated for three windows
    std::size_t dropped;              // samples
  };
  const std::size_t f = kFrameSamples;
  const Case cases[] = {
      {"a queue that empties between packets", false, {0, f, f / 2, 0}, 0},
      {"jitter that once needs 20 ms keeps it", false, {2 * f, f, f / 2, 0}, 0},
      // 200 ms always queued: all but the 5 ms of slack go once, then the queue is short.
      {"a standing 200 ms queue", false, {10 * f}, 10 * f - f / 4},
      {"through a relay 60 ms are kept", true, {10 * f}, 7 * f},
      {"5 ms above the slack", false, {f / 4 + 240}, 240},
      {"1 ms above the slack is left alone", false, {f / 4 + 48}, 0},
  };
  for (const auto& c : cases) {
    auto trim = PlayoutTrim::for_route(c.relay);
    std::size_t level = c.queued.front(), dropped = 0;
    for (std::size_t i = 0; i < 75; ++i) {
      const std::size_t q = c.queued.size() > 1 ? c.queued[i % c.queued.size()] : level;
      const std::size_t cut = trim.cut(q, f);
      ASSERT_LE(cut, f) << c.what;
      dropped += cut;
      level -= cut;  // the output went on draining while only the rest of the frame was added
    }
    EXPECT_EQ(dropped, c.dropped) << c.what;
    EXPECT_EQ(trim.dropped(), c.dropped) << c.what;
  }
}

TEST(PlayoutTrim, AStallsBacklogGoesWithinAFewFramesAndLessWaitsForTheWindow) {
  struct Case {
    const char* what;
    std::vector<std::size_t> queued;  // before each frame, over and over
    std::size_t by_15, by_30;         // samples dropped after 15 and after 30 frames
  };
  const std::size_t f = kFrameSamples, slack = f / 4;
  const Case cases[] = {
      // Seen through 5 frames, then cut a whole frame at a time.
      {"a standing 200 ms", {10 * f}, 10 * f - slack, 10 * f - slack},
      // Once in 5 frames less than a frame above the slack: the window's rule, after 25 frames.
      {"a frame above the slack but for one dip", {2 * f, 2 * f, 2 * f, 2 * f, slack + f - 1}, 0, f - 1},
  };
  for (const auto& c : cases) {
    auto trim = PlayoutTrim::for_route(false);
    std::size_t level = c.queued.front(), dropped = 0;
    for (std::size_t i = 0; i < 30; ++i) {
      const std::size_t q = c.queued.size() > 1 ? c.queued[i % c.queued.size()] : level;
      const std::size_t cut = trim.cut(q, f);
      dropped += cut;
      level -= cut;
      if (i + 1 == 15) EXPECT_EQ(dropped, c.by_15) << c.what;
    }
    EXPECT_EQ(dropped, c.by_30) << c.what;
  }
}

TEST(PlayoutTrim, TheSlackGrowsWhenTheOutputRunsDryAndShrinksInCalmWindows) {
  const std::size_t f = kFrameSamples;
  // A standing queue of 200 ms, cut down to whatever the slack is; returns the slack that stood.
  const auto kept = [&](PlayoutTrim& trim, std::size_t frames) {
    std::size_t level = 10 * f;
    for (std::size_t i = 0; i < frames; ++i) level -= trim.cut(level, f);
    return level;
  };
  auto trim = PlayoutTrim::for_route(false);
  EXPECT_EQ(kept(trim, 75), f / 4);
  // A lone hiccup, and another one more than 5 s of frames later, leave the slack alone.
  trim.underrun(1);
  EXPECT_EQ(kept(trim, PlayoutTrim::kRecurFrames + 1), f / 4);
  trim.underrun(1);
  EXPECT_EQ(trim.slack(), f / 4);
  // Within 5 s it recurs: the jitter needs more.
  EXPECT_EQ(kept(trim, PlayoutTrim::kRecurFrames), f / 4);
  trim.underrun(1);
  EXPECT_EQ(trim.slack(), f / 4 + PlayoutTrim::kLeastCut);  // short by next to nothing: the least step
  trim.underrun(150);  // short by 3 ms: 3 ms more
  EXPECT_EQ(trim.slack(), f / 4 + PlayoutTrim::kLeastCut + 150);
  trim.underrun(240);  // by 5 ms: all of it at once
  EXPECT_EQ(trim.slack(), f / 4 + PlayoutTrim::kLeastCut + 150 + 240);
  // A stall longer than the most slack: up to the most, 20 ms on a direct route.
  trim.underrun(5 * f);
  EXPECT_EQ(trim.slack(), f);
  trim.underrun(48);
  EXPECT_EQ(trim.slack(), f);
  // 19 calm windows keep it; the 20th takes 2 ms off, and so on down to 2.5 ms. The 14 frames to
  // the end of the first cut (5 that see the stall, 9 that cut it) count in no window.
  std::size_t level = 10 * f;
  for (std::size_t i = 0; i < 14 + 19 * 25; ++i) level -= trim.cut(level, f);
  EXPECT_EQ(trim.slack(), f);
  EXPECT_EQ(level, f);
  for (std::size_t i = 0; i < 25; ++i) level -= trim.cut(level, f);
  EXPECT_EQ(trim.slack(), f - PlayoutTrim::kLeastCut);
  for (std::size_t i = 0; i < 400 * 25; ++i) level -= trim.cut(level, f);
  EXPECT_EQ(trim.slack(), f / 8);
  EXPECT_LT(level, f / 8 + PlayoutTrim::kLeastCut);
  // Through a relay the 60 ms stay whatever happens.
  auto relay = PlayoutTrim::for_route(true);
  relay.underrun(1);
  relay.underrun(1);
  EXPECT_EQ(relay.slack(), 3 * f);
  EXPECT_EQ(kept(relay, 75), 3 * f);
}

// The decode loop tells the trim of an output that ran dry only when the packet that was late
// follows a settled run in media time; after a gap (the sender's voice gate, a lost packet) the
// silence was no lateness, and early in a run the queue had nothing to give yet. A stall that left
// the output short of more than the most slack raises it to the most.
TEST(DecodeLoop, OnlyAnOutputThatRanDryWithinASettledRunRaisesTheSlack) {
  struct Case {
    const char* what;
    std::size_t first;         // the output runs dry before packets first..first+2
    uint32_t step_after_miss;  // RTP timestamp step of those packets
    std::size_t missed;        // samples it is short each time
    std::size_t slack;
  };
  // Three times in a row: the first is a lone hiccup until the second one follows it.
  const Case cases[] = {{"in a settled run", 6, 960, 1, kFrameSamples / 4 + 2 * PlayoutTrim::kLeastCut},
                        {"after a gap", 6, 1920, 1, kFrameSamples / 4},
                        {"early in the run", 1, 960, 1, kFrameSamples / 4},
                        {"stalls of 130 ms", 6, 960, 6240, kFrameSamples}};
  for (const auto& c : cases) {
    auto ch = make_playback_channel(26880);
    prefill(ch, 925 * 12);
    auto track = std::make_shared<ScriptedTrack>();
    auto packets = tone_packets(120, 0.3f);
    uint32_t ts = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      ts += (i >= c.first && i <= c.first + 2) ? c.step_after_miss : 960;
      packets[i].timestamp = ts;
    }
    track->packets.assign(packets.begin(), packets.end());
    auto draining = std::make_shared<DrainingTrack>(track, *ch.receiver);
    draining->miss_from = c.first;
    draining->miss = c.missed;
    boost::asio::io_context io(1);
    boost::asio::co_spawn(io, remote_decode_loop(ch.sender, draining, control(), DecodeTaskHandle{}), FailOnException{});
    io.run();
    const auto& levels = draining->levels;
    ASSERT_EQ(levels.size(), 121u) << c.what;
    // Seen before a frame goes out: what stood before the last one came in, and that frame.
    const std::size_t least = *std::min_element(levels.end() - 25, levels.end()) - kFrameSamples;
    EXPECT_GE(least, c.slack) << c.what;
    EXPECT_LT(least, c.slack + PlayoutTrim::kLeastCut) << c.what;
  }
}

// A queue that a burst left long stays that long while the output drains in real time (one
// frame out per frame in); the decode loop brings it back to the slack, and the frame after the
// gap is spliced on rather than stepped to.
TEST(DecodeLoop, AStandingQueueLeftByABurstShrinksToTheSlack) {
  audio_test::LogCapture logs;
  auto ch = make_playback_channel(26880);
  prefill(ch, 925 * 12);
  auto track = std::make_shared<ScriptedTrack>();
  auto packets = tone_packets(80, 0.3f);
  track->packets.assign(packets.begin(), packets.end());
  auto draining = std::make_shared<DrainingTrack>(track, *ch.receiver);
  boost::asio::io_context io(1);
  boost::asio::co_spawn(io, remote_decode_loop(ch.sender, draining, control(), DecodeTaskHandle{}), FailOnException{});
  io.run();
  const auto& levels = draining->levels;
  const auto& played = draining->played;
  ASSERT_EQ(levels.size(), 81u);
  EXPECT_GE(levels[4], 11u * 925u);           // untouched while it is seen to stand (5 frames)
  EXPECT_LE(levels[20], kFrameSamples / 4 + kFrameSamples);  // and gone well within the window
  // Then down to the slack and a frame more (seen here before a frame goes out).
  EXPECT_LE(levels.back(), kFrameSamples / 4 + kFrameSamples);
  EXPECT_EQ(logs.count("[call_playback] Grojimo eilė ilgesnė nei reikia – praleista 20 ms"), 1u);
  // No step where the tone resumes: neighbouring samples of a 440 Hz tone at 0.3 differ by
  // at most about 570; the cut here, unspliced, jumps by about 1,400.
  int worst = 0;
  for (std::size_t i = 925 * 12 + 1; i < played.size(); ++i) worst = std::max(worst, std::abs(played[i] - played[i - 1]));
  EXPECT_LT(worst, 800);
}

namespace {
// A peer that never sends: every read waits (an hour) for a packet that does not come.
class SilentTrack final : public RemoteTrack {
 public:
  std::atomic<int> reads{0};
  std::atomic<bool> gone{false};
  ~SilentTrack() override { gone = true; }
  boost::asio::awaitable<Result<RtpPacket>> read_rtp() override {
    ++reads;
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(boost::asio::use_awaitable);
    co_return ScriptedTrack::fail_closed();
  }
};
}  // namespace

TEST(RemotePlaybackOwner, SilentPeerIsCancelledWhileWaitingAndEverythingIsGoneAfterStop) {
  auto host = std::make_shared<ad::FakeHost>();
  ad::set_host(host);
  auto speakers = host->add_output(ad::fake_spec("Speakers (Test)", 2, 48000, ad::SampleFormat::I16));
  host->set_default_output(speakers);
  boost::asio::thread_pool pool(2);
  std::weak_ptr<SilentTrack> watch;
  auto c = control();
  {
    auto track = std::make_shared<SilentTrack>();
    watch = track;
    auto playback = std::make_unique<RemotePlayback>(track, c, std::nullopt, std::nullopt, pool.get_executor());
    track.reset();
    ASSERT_TRUE(audio_test::eventually([&] { auto t = watch.lock(); return t && t->reads.load() == 1; }));
    ASSERT_TRUE(audio_test::eventually([&] { auto s = speakers->open_streams(); return s.size() == 1 && s[0]->started(); }));
    EXPECT_TRUE(playback->decode_running());
    const auto t0 = std::chrono::steady_clock::now();
    playback->stop();  // the task waits in read_rtp: only cancellation ends it
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_FALSE(playback->decode_running());
    EXPECT_TRUE(speakers->open_streams().empty());  // the output thread closed its stream and ended
    EXPECT_TRUE(watch.expired());                   // the task's frame (holding the track) is gone
  }
  EXPECT_FALSE(c.call_ended->load());  // the call's shared flags are not the owner's to set
  EXPECT_FALSE(c.session_switched->load());
  pool.join();
  ad::set_host(nullptr);
}

TEST(DecodeHandles, DecoderHandleIsMoveOnly) {
  static_assert(!std::is_copy_constructible_v<OpusDecoderHandle> && !std::is_copy_assignable_v<OpusDecoderHandle>);
  static_assert(std::is_nothrow_move_constructible_v<OpusDecoderHandle> && std::is_nothrow_move_assignable_v<OpusDecoderHandle>);
  static_assert(!std::is_copy_constructible_v<ad::Stream>);
  int err = 0;
  OpusDecoderHandle a(opus_decoder_create(48000, 1, &err));
  OpusDecoder* raw = a.get();
  ASSERT_NE(raw, nullptr);
  OpusDecoderHandle b(std::move(a));
  EXPECT_FALSE(a);
  OpusDecoderHandle c(opus_decoder_create(48000, 1, &err));
  c = std::move(b);
  EXPECT_EQ(c.get(), raw);
  EXPECT_FALSE(b);
}

// Packets lost in a settled run are made up by the decoder while the queue still plays what came
// before; a packet behind the last one played is late and goes unplayed; a long pause (a voice
// gate's) is no loss.
TEST(DecodeLoop, LostPacketsAreConcealedAndLatePacketsDropped) {
  auto& g = audio_diagnostic::glitch_counters();
  const auto before = g.read();
  auto track = std::make_shared<ScriptedTrack>();
  auto packets = tone_packets(40, 0.3f);
  for (std::size_t k = 0; k < packets.size(); ++k) packets[k].timestamp = uint32_t(k * kFrameSamples);
  for (std::size_t k = 0; k < packets.size(); ++k) {
    if (k == 12 || k == 13) continue;  // two lost
    if (k >= 25) packets[k].timestamp += uint32_t(20 * kFrameSamples);  // a pause of 20 frames
    track->packets.push_back(packets[k]);
    if (k == 18) track->packets.push_back(packets[16]);  // comes again, late
  }
  auto ch = make_playback_channel(48'000);
  run(ch.sender, track, control());
  const auto d = g.read().since(before);
  EXPECT_EQ(d.packetsLost, 2u);
  EXPECT_EQ(d.packetsConcealed, 2u);
  EXPECT_EQ(d.jitterLate, 1u);
}
