/*
 * Checks the microphone path from raw chunks to Opus packets, first in pieces and then as a whole.
 * The early tests call the helpers directly: backlog splitting and trimming, environment switches,
 * downmix, metering, the voice gate and gain. The loop tests push frames into a ChunkChannel, run
 * mic_encode_loop on a single-threaded io_context and read what a fake track recorded. A run ends
 * either because the sender was closed before the loop started or because the stop flag was set
 * and the channel woken. Where the sound itself matters, the recorded packets are decoded again
 * and compared by RMS.
 */
#include "call_audio/encode_loop.hpp"

#include <cmath>
#include <numbers>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <opus/opus.h>

#include "audio_prefs/audio_test_support.hpp"
#include "noise_suppressor/noise_suppressor.hpp"

using namespace quillamar;
using namespace quillamar::call_audio;
using audio_test::ScopedEnv;
using Clock = std::chrono::steady_clock;

namespace {

// All n samples share one value, so a test can tell from any sample which chunk it came from.
PcmChunk chunk(std::size_t n, int16_t value, Clock::time_point at = Clock::now()) {
  return PcmChunk{std::vector<int16_t>(n, value), at};
}

class RecordingTrack final : public LocalSampleTrack {
 public:
  std::vector<MediaSample> samples;
  bool fail = false;
  boost::asio::awaitable<Result<void>> write_sample(MediaSample s) override {
    // Stored before the failure check, so a failed write still shows up in samples and can be
    // counted.
    samples.push_back(std::move(s));
    if (fail) co_return fail_result();
    co_return Result<void>{};
  }
  static Result<void> fail_result() { return std::unexpected(std::string("track closed")); }
};

// A tone frame at a given RMS on the 16-bit scale.
std::vector<int16_t> tone_frame(double rms, std::size_t index) {
  // A sine's peak is its RMS times sqrt(2), so 3000 gives a peak near 4243. The RMS must stay
  // below about 23170 or the cast to int16_t overflows. The index keeps the phase running from
  // frame to frame, so there is no click at the joins.
  std::vector<int16_t> f(kFrameSamples);
  for (std::size_t i = 0; i < kFrameSamples; ++i)
    f[i] = int16_t(std::lround(rms * std::sqrt(2.0) * std::sin(2 * std::numbers::pi * 1000.0 * double(index * kFrameSamples + i) / 48000.0)));
  return f;
}

// Fails the test when the loop ends by an exception.
struct FailOnException {
  // co_spawn hands its completion handler a null pointer when the coroutine ends normally, hence
  // the early return.
  void operator()(std::exception_ptr e) const {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      ADD_FAILURE() << "encode loop threw: " << x.what();
    } catch (...) {
      ADD_FAILURE() << "encode loop threw";
    }
  }
};

struct LoopRun {
  std::shared_ptr<RecordingTrack> track = std::make_shared<RecordingTrack>();
  // The test and the loop share these atomics, so a test can set mute or stop before the run and
  // read the meter after it. They start as false and zero: not muted, not stopped.
  CaptureControl control{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false),
                         std::make_shared<std::atomic<uint32_t>>(0), std::make_shared<std::atomic<bool>>(false), nullptr};
  // Feeds the frames as one chunk each, disconnects, and runs the loop to its end.
  void run(const std::vector<std::vector<int16_t>>& frames, bool voice_channel, float volume = 1.0f, bool ns = false) {
    // All frames are queued before the loop takes the first one, so the ring must hold the whole
    // list; produce() drops what finds no room.
    auto ch = make_chunk_channel(1024);
    for (auto& f : frames) ch->push(f);
    // Closing first is what lets run() finish: once the ring is empty, try_recv reports
    // Disconnected instead of Empty.
    ch->close_sender();
    boost::asio::io_context io(1);
    boost::asio::co_spawn(io, mic_encode_loop(track, control, voice_channel, volume, ns, ch), FailOnException{});
    io.run();
  }
};

// Decodes the packets in order with one decoder, as the receiving side does.
std::vector<std::vector<float>> decode_all(const std::vector<MediaSample>& samples) {
  int err = 0;
  // Opus carries state from packet to packet, so one decoder has to see them all in sending order.
  OpusDecoder* d = opus_decoder_create(48000, 1, &err);
  std::vector<std::vector<float>> frames;
  for (const auto& s : samples) {
    std::vector<float> out(kFrameSamples);
    const int n = opus_decode_float(d, s.data.data(), int(s.data.size()), out.data(), int(kFrameSamples), 0);
    // A negative n is a decoder error and becomes an empty frame, for which rms_of gives 0.
    out.resize(n < 0 ? 0 : std::size_t(n));
    frames.push_back(std::move(out));
  }
  opus_decoder_destroy(d);
  return frames;
}

double rms_of(const std::vector<float>& v) {
  double e = 0;
  for (float x : v) e += double(x) * x;
  return v.empty() ? 0 : std::sqrt(e / double(v.size()));
}

}  // namespace

// The first take leaves 1024 - 960 = 64 samples of chunk one. The second uses those 64 plus 896 of
// the next 900, which leaves 4, too few for a third frame.
TEST(MicBacklog, TakeFrameSplitsChunksAndKeepsArrival) {
  const auto t0 = Clock::now(), t1 = t0 + std::chrono::milliseconds(10);
  Backlog b;
  b.push_back(chunk(1024, 1, t0));
  b.push_back(chunk(900, 2, t1));
  auto f = take_frame_from_backlog(b, 960);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->arrival, t0);
  ASSERT_EQ(b.front().samples.size(), 64u);
  EXPECT_EQ(b.front().arrival, t0);
  auto g = take_frame_from_backlog(b, 960);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->arrival, t0);  // started in the split chunk's remainder
  EXPECT_EQ(g->samples[63], 1);
  EXPECT_EQ(g->samples[64], 2);
  EXPECT_EQ(mic_backlog_len(b), 4u);
  EXPECT_FALSE(take_frame_from_backlog(b, 960));
  EXPECT_EQ(mic_backlog_len(b), 4u);  // unchanged
}

TEST(MicBacklog, TrimDropsOldWholeChunksAndWarnsOnce) {
  audio_test::LogCapture logs;
  struct Case { std::size_t chunks, chunk_len, remaining; };
  // At 48 kHz the limit of 28800 samples is 600 ms and the target of 5760 is 120 ms. 61x480 =
  // 29280 is over and shrinks to 12 chunks; 60x480 is exactly at the limit and stays. 30x1000 ends
  // at 5000 because a sixth chunk would exceed 5760, and a single chunk of 30000 goes entirely.
  const Case cases[] = {{61, 480, 5760}, {60, 480, 28800}, {30, 1000, 5000}, {1, 30000, 0}};
  // Shared by all cases on purpose: three of them trim, yet the log line must appear once.
  bool warned = false;
  for (const auto& c : cases) {
    Backlog b;
    for (std::size_t i = 0; i < c.chunks; ++i) b.push_back(chunk(c.chunk_len, int16_t(i)));
    trim_mic_backlog(b, warned);
    EXPECT_EQ(mic_backlog_len(b), c.remaining) << c.chunks << "x" << c.chunk_len;
    // Leaves out the untouched backlog and the empty one, on which back() would be undefined.
    if (c.remaining && c.remaining < 28800) {
      EXPECT_EQ(b.back().samples[0], int16_t(c.chunks - 1));  // the newest stay
    }
  }
  EXPECT_EQ(logs.count("[call_audio] Mikrofono backlog > ~600 ms – atmesti seni mėginiai (lieka ~120 ms)"), 1u);
}

TEST(MicSwitches, VadThresholdAndFlags) {
  struct Case { std::optional<std::string> v; double thr; };
  // Zero, negative numbers and text that is not wholly a number fall back to 450. Surrounding
  // spaces are not trimmed, so "300 " does not count as 300.
  const Case cases[] = {{"0", 450}, {"-5", 450}, {"abc", 450}, {" 300", 450}, {"300 ", 450}, {"300", 300}, {"12.5", 12.5},
                        {std::nullopt, 450}, {"", 450}};
  for (const auto& c : cases) {
    ScopedEnv e("QUILLAMAR_VAD_RMS", c.v);
    EXPECT_DOUBLE_EQ(vad_rms_threshold(), c.thr) << c.v.value_or("(unset)");
  }
  struct Flag { std::optional<std::string> v; bool on; };
  const Flag flags[] = {{"1", true}, {"true", true}, {"TRUE", true}, {"yes", false}, {" 1", false}, {"on", false}, {std::nullopt, false}};
  for (const auto& f : flags) {
    ScopedEnv a("QUILLAMAR_VAD_DISABLE", f.v), b("QUILLAMAR_MIC_DEBUG", f.v), c("QUILLAMAR_MIC_STATUS_LOG", f.v),
        d("QUILLAMAR_AUDIO_LATENCY", f.v);
    EXPECT_EQ(vad_disabled(), f.on);
    EXPECT_EQ(mic_debug_enabled(), f.on);
    EXPECT_EQ(mic_status_log_enabled(), f.on);
    EXPECT_EQ(audio_latency_log_enabled(), f.on);
  }
}

TEST(MicFrame, DownmixRmsAndMeter) {
  // Four stereo frames are asked for, so the ninth value, half a frame, is not used. Full scale
  // maps to 32767 on both sides, and the NaN frame becomes 0.
  const float f1[] = {0.5f, -0.5f, 1.0f, 1.0f, -1.0f, -1.0f, NAN, 0.0f, 2.0f};
  EXPECT_EQ(downmix_f32_to_mono_i16(f1, 2, 0, 4), (std::vector<int16_t>{0, 32767, -32767, 0}));
  // The average truncates toward zero: (-3 + 0) / 2 gives -1, not -2. The pair of -32768 needs a
  // sum wider than 16 bits.
  const int16_t i1[] = {-3, 0, 32767, 32767, -32768, -32768, 5};
  EXPECT_EQ(downmix_i16_to_mono(i1, 2, 0, 3), (std::vector<int16_t>{-1, 32767, -32768}));
  const int16_t six[] = {6, 6, 6, 6, 6, 7};
  EXPECT_EQ(downmix_i16_to_mono(six, 6, 0, 1), (std::vector<int16_t>{6}));

  struct Case { double rms; uint32_t meter; };
  // The meter is rms / 3000 * 10000, capped at 10000 and cut rather than rounded: 2999.9 gives
  // 9999.67 and reads 9999.
  const Case cases[] = {{0, 0}, {1500, 5000}, {3000, 10000}, {9000, 10000}, {300, 1000}, {2999.9, 9999}};
  for (const auto& c : cases) EXPECT_EQ(meter_value(c.rms), c.meter) << c.rms;
  EXPECT_DOUBLE_EQ(frame_rms(std::vector<int16_t>(960, -200)), 200.0);
  EXPECT_DOUBLE_EQ(frame_rms({}), 0.0);
}

TEST(MicFrame, VoiceGateHangover) {
  VoiceGate g;
  // rms per frame and whether it passes, threshold 450.
  const std::pair<double, bool> seq[] = {{10, false}, {500, true}, {10, true}, {10, true}, {10, true},  {10, true},
                                         {10, true},  {10, true},  {10, false}, {450, true}, {449, true}};
  for (std::size_t i = 0; i < std::size(seq); ++i) EXPECT_EQ(g.pass(seq[i].first, 450), seq[i].second) << i;
}

namespace {
class RecordingSuppressor final : public noise_suppressor::NoiseSuppressor {
 public:
  std::vector<float> seen;
  float process_frame(std::span<const float> in, std::span<float> out) override {
    // Appends, so input from several calls adds up, while the halved output shows that the
    // suppressor's result is what gets used.
    seen.insert(seen.end(), in.begin(), in.end());
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = in[i] * 0.5f;
    return 0.0f;
  }
};
}  // namespace

TEST(MicFrame, GainSuppressionAndMute) {
  std::vector<int16_t> frame(kFrameSamples, 32767);
  frame[1] = -32768;
  std::vector<float> out(kFrameSamples);
  fill_frame_buffer(frame, false, 2.0f, nullptr, out);
  // Without a suppressor the limit is applied on the float scale: 2 * 32767 / 32768 is cut to
  // exactly 1.0, whereas a cut at 32767 would give 0.99997.
  EXPECT_FLOAT_EQ(out[0], 1.0f);
  EXPECT_FLOAT_EQ(out[1], -1.0f);
  fill_frame_buffer(frame, false, 2.5f, nullptr, out);  // acts as 2
  EXPECT_FLOAT_EQ(out[0], 1.0f);
  fill_frame_buffer(frame, false, 0.5f, nullptr, out);
  EXPECT_NEAR(out[0], 0.5f, 1e-4);
  fill_frame_buffer(frame, false, 0.0f, nullptr, out);
  EXPECT_FLOAT_EQ(out[0], 0.0f);
  fill_frame_buffer(frame, true, 1.0f, nullptr, out);
  EXPECT_FLOAT_EQ(out[0], 0.0f);

  RecordingSuppressor ns;
  fill_frame_buffer(frame, false, 2.0f, &ns, out);
  ASSERT_EQ(ns.seen.size(), kFrameSamples);  // two halves of 480
  EXPECT_FLOAT_EQ(ns.seen[0], 32767.0f);     // clamped on the 16-bit scale before suppression
  EXPECT_FLOAT_EQ(ns.seen[1], -32768.0f);
  // The suppressor works on the 16-bit scale, so its output is divided by 32768 afterwards.
  EXPECT_NEAR(out[0], 32767.0f * 0.5f / 32768.0f, 1e-6);
}

TEST(MicEncodeLoop, DirectCallSendsEveryFrameWithRunningTimestamps) {
  audio_test::LogCapture logs;
  LoopRun r;
  std::vector<std::vector<int16_t>> frames;
  for (std::size_t i = 0; i < 10; ++i) frames.push_back(tone_frame(i < 5 ? 3000.0 : 130.0, i));
  frames.push_back(std::vector<int16_t>(500, 0));  // partial frame at the end: dropped unencoded
  r.run(frames, false);
  ASSERT_EQ(r.track->samples.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    const auto& s = r.track->samples[i];
    // The timestamp counts the frame being sent as well, so the first packet carries 960 rather
    // than 0.
    EXPECT_EQ(s.packet_timestamp, 960u * (i + 1));
    EXPECT_EQ(s.prev_dropped_packets, 0u);
    EXPECT_EQ(s.duration, std::chrono::milliseconds(20));
    EXPECT_LE(s.data.size(), 4000u);
  }
  // Decoded back, the loud frames carry the tone at about its level (0.0916 of full scale).
  const auto decoded = decode_all(r.track->samples);
  // The first two frames are skipped because the codec's delay and start-up keep them below the
  // full level.
  for (std::size_t i = 2; i < 5; ++i) {
    ASSERT_EQ(decoded[i].size(), kFrameSamples);
    EXPECT_NEAR(rms_of(decoded[i]), 3000.0 / 32768.0, 0.01) << i;
  }
  EXPECT_NEAR(rms_of(decoded[8]), 130.0 / 32768.0, 0.002);
  // The meter still shows the last whole frame. The 500 zeros never filled a channel frame, so the
  // loop did not see them; otherwise it would read 0.
  EXPECT_EQ(r.control.meter->load(), meter_value(frame_rms(frames[9])));
  EXPECT_TRUE(r.control.voice_active->load());  // rms 130 is above the direct-call threshold 120
  EXPECT_EQ(logs.count("[call_audio] first write_sample ok: "), 1u);
}

TEST(MicEncodeLoop, VoiceChannelGatesSilenceAndKeepsMediaTime) {
  LoopRun r;
  // Both pointers are optional to the loop, which has to run without them.
  r.control.meter = nullptr;
  r.control.voice_active = nullptr;
  std::vector<std::vector<int16_t>> frames;
  frames.push_back(tone_frame(10, 0));   // dropped: the hangover starts at 0
  frames.push_back(tone_frame(500, 1));  // sent, hangover 6
  for (std::size_t i = 2; i < 10; ++i) frames.push_back(tone_frame(10, i));  // 6 sent, 2 dropped
  frames.push_back(tone_frame(800, 10));  // sent
  r.run(frames, true);
  ASSERT_EQ(r.track->samples.size(), 8u);
  // A gated frame still advances media time: frame 0 was not sent, so frame 1 carries 2 * 960.
  EXPECT_EQ(r.track->samples[0].packet_timestamp, 1920u);
  EXPECT_EQ(r.track->samples[0].prev_dropped_packets, 1u);
  for (std::size_t i = 1; i < 7; ++i) {
    EXPECT_EQ(r.track->samples[i].packet_timestamp, 1920u + 960u * i);
    EXPECT_EQ(r.track->samples[i].prev_dropped_packets, 0u);
  }
  // The last packet before the gap had 7680; two gated frames and this one add 3 * 960, giving
  // 10560.
  EXPECT_EQ(r.track->samples[7].packet_timestamp, 960u * 11);
  EXPECT_EQ(r.track->samples[7].prev_dropped_packets, 2u);
}

TEST(MicEncodeLoop, MutedVoiceChannelSendsSilenceForEveryFrame) {
  LoopRun r;
  r.control.mute->store(true);
  std::vector<std::vector<int16_t>> frames;
  // The quiet frames, at RMS 5, would fail the gate, the first one at once. Five packets therefore
  // show that mute bypasses it, and the decoded level shows that the loud frames were silenced.
  for (std::size_t i = 0; i < 5; ++i) frames.push_back(tone_frame(i % 2 ? 5000.0 : 5.0, i));
  r.run(frames, true);
  ASSERT_EQ(r.track->samples.size(), 5u);
  for (auto& f : decode_all(r.track->samples)) EXPECT_LT(rms_of(f), 1e-3);
}

TEST(MicEncodeLoop, GateSwitchedOffSendsSilentFrames) {
  ScopedEnv off("QUILLAMAR_VAD_DISABLE", "1");
  LoopRun r;
  // RMS 1 is far below the threshold, so these frames get through only because the gate is
  // disabled.
  r.run({tone_frame(1, 0), tone_frame(1, 1), tone_frame(1, 2)}, true);
  EXPECT_EQ(r.track->samples.size(), 3u);
}

TEST(MicEncodeLoop, FailedWritesAreLoggedAndTheLoopGoesOn) {
  audio_test::LogCapture logs;
  LoopRun r;
  r.track->fail = true;
  r.run({tone_frame(1000, 0), tone_frame(1000, 1), tone_frame(1000, 2)}, false, 1.0f, true);
  ASSERT_EQ(r.track->samples.size(), 3u);
  // A failed write uses up its media time too: 3 * 960 = 2880.
  EXPECT_EQ(r.track->samples[2].packet_timestamp, 2880u);
  EXPECT_EQ(logs.count("[call_audio] write_sample: track closed"), 3u);
  EXPECT_EQ(logs.count("first write_sample ok"), 0u);
}

TEST(MicEncodeLoop, StopFlagEndsTheLoopWithoutDisconnect) {
  LoopRun r;
  auto ch = make_chunk_channel();
  for (int i = 0; i < 3; ++i) ch->push(tone_frame(1000, i));
  boost::asio::io_context io(1);
  boost::asio::co_spawn(io, mic_encode_loop(r.track, r.control, false, 1.0f, false, ch), FailOnException{});
  while (r.track->samples.size() < 3 && !io.stopped()) io.run_one();
  ASSERT_EQ(r.track->samples.size(), 3u);
  // An io_context counts as stopped once it runs out of work, so the check below shows that the
  // loop is still pending.
  io.run_for(std::chrono::milliseconds(300));  // waiting on the channel: the sender is alive, so no end yet
  EXPECT_FALSE(io.stopped());
  // A frame that arrives later wakes the loop at once: only ready work runs here, no timer expires.
  ch->push(tone_frame(1000, 3));
  // poll() runs only handlers that are ready. Waking may take several rounds, and the bound of 50
  // keeps a missed wake-up from hanging the test.
  for (int i = 0; i < 50 && r.track->samples.size() < 4; ++i) io.poll();
  EXPECT_EQ(r.track->samples.size(), 4u);
  // The flag is set before the wake-up: a loop on another thread that woke first would find it
  // clear and wait again. The sender stays open here, so the flag alone ends the run.
  r.control.stop->store(true);
  ch->wake();
  io.run();  // returns once the loop has seen the flag
  EXPECT_EQ(r.track->samples.size(), 4u);
}

// A copy of an owning handle would free its object twice: handles move, and the sanitizer build
// catches a double free if a move left the source owning.
TEST(MicHandles, EncoderHandleIsMoveOnly) {
  static_assert(!std::is_copy_constructible_v<OpusEncoderHandle> && !std::is_copy_assignable_v<OpusEncoderHandle>);
  static_assert(std::is_nothrow_move_constructible_v<OpusEncoderHandle> && std::is_nothrow_move_assignable_v<OpusEncoderHandle>);
  static_assert(!std::is_copy_constructible_v<noise_suppressor::NoiseSuppressor>);
  int err = 0;
  OpusEncoderHandle a(opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err));
  OpusEncoder* raw = a.get();
  ASSERT_NE(raw, nullptr);
  OpusEncoderHandle b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), raw);
  OpusEncoderHandle c(opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err));
  c = std::move(b);  // c's own encoder is destroyed, raw taken over
  EXPECT_EQ(c.get(), raw);
  // Only c still owns raw, so it is destroyed once when the handles go out of scope.
  EXPECT_FALSE(b);
}
