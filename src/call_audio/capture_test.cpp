#include "call_audio/capture.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "audio_diagnostic/glitches.hpp"

#include "audio_device/fake_host.hpp"
#include "audio_prefs/audio_test_support.hpp"

using namespace quillamar;
using namespace quillamar::call_audio;
namespace ad = quillamar::audio_device;
using Clock = std::chrono::steady_clock;

namespace {

class CountingTrack final : public LocalSampleTrack {
 public:
  std::atomic<int> written{0};
  boost::asio::awaitable<Result<void>> write_sample(MediaSample) override {
    ++written;
    co_return Result<void>{};
  }
};

using audio_test::eventually;

struct CaptureFixture : ::testing::Test {
  std::shared_ptr<ad::FakeHost> host = std::make_shared<ad::FakeHost>();
  std::shared_ptr<CountingTrack> track = std::make_shared<CountingTrack>();
  CaptureControl control{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false),
                         std::make_shared<std::atomic<uint32_t>>(0), std::make_shared<std::atomic<bool>>(false),
                         std::make_shared<std::atomic<CaptureStatus>>(CaptureStatus::Starting)};
  std::unique_ptr<MicCapture> capture;
  void SetUp() override { ad::set_host(host); }
  void TearDown() override {
    capture.reset();  // returns once the capture thread is gone
    auto s = control.status->load();
    EXPECT_TRUE(s != CaptureStatus::Capturing && s != CaptureStatus::Starting);
    ad::set_host(nullptr);
  }
};

}  // namespace

TEST_F(CaptureFixture, NoMicrophoneIsReportedAndTheCallGoesOn) {
  audio_test::LogCapture logs;
  testing::internal::CaptureStdout();
  capture = start_mic_capture(track, control, {});
  ASSERT_TRUE(eventually([&] { return control.status->load() == CaptureStatus::NoMicrophone; }));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(logs.count("warning quillamar_lib::call_audio [call_audio] Nėra jokio mikrofono įrenginio (pulse)"), 1u);
  EXPECT_EQ(track->written.load(), 0);
}

TEST_F(CaptureFixture, ConfigurationsTriedInOrderAndFailuresFallThrough) {
  audio_test::LogCapture logs;
  auto spec = ad::fake_spec("Stereo Mic", 2, 44100, ad::SampleFormat::I16);
  spec.input_ranges = std::vector<ad::ConfigRange>{{6, 8000, 96000, ad::SampleFormat::F32},
                                                   {2, 48000, 48000, ad::SampleFormat::I16},
                                                   {4, 8000, 44100, ad::SampleFormat::I16}};
  spec.build_error = "refused";
  auto refusing = host->add_input(spec);
  auto wide = host->add_input(ad::fake_spec("Wide Mic", 6, 48000, ad::SampleFormat::I32));
  auto unnamed_spec = ad::fake_spec("", 1, 48000, ad::SampleFormat::F32);
  unnamed_spec.name = std::nullopt;
  unnamed_spec.start_error = "device busy";
  host->add_input(unnamed_spec);
  host->set_default_input(refusing);

  testing::internal::CaptureStdout();
  // Label "Mic" matches the named ones; the unnamed device is not a candidate, the default is
  // already taken: all candidates fail.
  capture = start_mic_capture(track, control, CaptureSettings{false, "Mic", 1.0f, false});
  ASSERT_TRUE(eventually([&] { return control.status->load() == CaptureStatus::NoMicrophone; }));
  const std::string out = testing::internal::GetCapturedStdout();
  std::vector<uint16_t> channels;
  for (auto& c : refusing->build_attempts()) {
    channels.push_back(c.channels);
    EXPECT_EQ(c.rate, 48000u);
  }
  EXPECT_EQ(channels, (std::vector<uint16_t>{1, 2, 6}));
  EXPECT_NE(out.find("[PULSE] Bandau atidaryti: Stereo Mic\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[PULSE] Klaida „Stereo Mic“: nepavyko build_input_stream (I16) – visi 48 kHz variantai atmesti\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[PULSE] Klaida „Wide Mic“: nepalaikomas formatas: I32\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[PULSE] Klaida: nepavyko atidaryti jokio mikrofono (visi kandidatai)\n"), std::string::npos) << out;
  EXPECT_TRUE(wide->build_attempts().empty());
  EXPECT_EQ(logs.count("error quillamar_lib::call_audio [call_audio] Nepavyko atidaryti pulse įvesties nė vienam kandidatui"), 1u);
}

// A call's microphone hands over 2.5 ms at a time; a voice channel's a 20 ms frame at a time.
TEST_F(CaptureFixture, TheDevicePeriodIsTheCallsOrTheVoiceChannels) {
  for (const bool voice : {false, true}) {
    auto spec = ad::fake_spec(voice ? "Voice Mic" : "Call Mic", 1, 48000, ad::SampleFormat::I16);
    spec.build_error = "refused";
    spec.build_fails = [](const ad::StreamConfig&) { return true; };
    auto mic = host->add_input(spec);
    control.stop->store(false);  // the last capture's stop set it
    control.status->store(CaptureStatus::Starting);
    capture = start_mic_capture(track, control, CaptureSettings{voice, voice ? "Voice Mic" : "Call Mic", 1.0f, false});
    ASSERT_TRUE(eventually([&] { return control.status->load() == CaptureStatus::NoMicrophone; }));
    capture.reset();
    ASSERT_FALSE(mic->build_attempts().empty());
    for (const auto& c : mic->build_attempts()) EXPECT_EQ(c.period_us, voice ? 20000u : 2500u) << "voice " << voice;
  }
}

TEST_F(CaptureFixture, StartFailureTriesTheNextCandidateAndNamelessIsUnknown) {
  auto spec = ad::fake_spec("", 1, 48000, ad::SampleFormat::F32);
  spec.name = std::nullopt;
  spec.start_error = "device busy";
  auto busy = host->add_input(spec);
  host->set_default_input(busy);
  testing::internal::CaptureStdout();
  capture = start_mic_capture(track, control, {});
  ASSERT_TRUE(eventually([&] { return control.status->load() == CaptureStatus::NoMicrophone; }));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[PULSE] Klaida „(unknown)“: pulse play: device busy\n"), std::string::npos) << out;
  EXPECT_TRUE(busy->open_streams().empty());  // released
}

TEST_F(CaptureFixture, StereoFloatMicrophoneIsEncodedUntilStop) {
  auto mic = host->add_input(ad::fake_spec("Headset Mic", 2, 48000, ad::SampleFormat::F32));
  host->set_default_input(mic);
  testing::internal::CaptureStdout();
  capture = start_mic_capture(track, control, CaptureSettings{false, std::nullopt, 1.0f, true});
  ASSERT_TRUE(eventually([&] { auto s = mic->open_streams(); return !s.empty() && s[0]->started(); }));
  // The thread reports Capturing just after the stream has started: wait for it, don't race it.
  EXPECT_TRUE(eventually([&] { return control.status->load() == CaptureStatus::Capturing; }));
  auto* stream = mic->open_streams()[0];
  EXPECT_EQ(stream->config().channels, 1);  // one channel is tried first
  // Ten 20 ms buffers of a loud tone on a mono stream.
  std::vector<float> buf(960);
  for (int b = 0; b < 10; ++b) {
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = 0.3f * std::sin(0.13f * float(b * 960 + i));
    stream->push_input(buf.data(), buf.size());
  }
  stream->raise_error("unplugged");  // only logged
  ASSERT_TRUE(eventually([&] { return track->written.load() >= 10; }));
  EXPECT_GT(control.meter->load(), 0u);
  capture->stop();  // joins: the stream is closed and the thread gone when it returns
  EXPECT_EQ(control.status->load(), CaptureStatus::Ended);
  EXPECT_TRUE(mic->open_streams().empty());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[PULSE] Sėkmė: Headset Mic\n"), std::string::npos);
}

// Only whole 20 ms frames reach the encode loop; a callback's samples fill the frame in place.
TEST(CaptureCallbacks, BuffersFoldToMonoFrames) {
  auto dev = std::make_shared<ad::FakeDevice>(ad::fake_spec("Mic", 2, 48000, ad::SampleFormat::I16));
  dev->spec().build_fails = [](const ad::StreamConfig& c) { return c.channels == 1; };
  dev->spec().build_error = "mono refused";
  auto ch = make_chunk_channel(4);
  auto stream = open_input_stream(*dev, ch);
  ASSERT_TRUE(stream);
  ASSERT_TRUE((*stream)->start());
  auto* fake = dev->open_streams()[0];
  EXPECT_EQ(fake->config().channels, 2);
  std::vector<int16_t> buf(2 * 959 + 1, 2);  // 959 frames and a trailing partial frame (dropped)
  const int16_t first[] = {-3, 0, 100, 200, 32767, 32767};
  std::copy(std::begin(first), std::end(first), buf.begin());
  fake->push_input(buf.data(), buf.size());
  PcmChunk got;
  EXPECT_EQ(ch->try_recv(got), ChunkChannel::Recv::Empty);  // 959 of 960
  const int16_t last[] = {-7, -8};
  fake->push_input(last, 2);
  ASSERT_EQ(ch->try_recv(got), ChunkChannel::Recv::Chunk);
  ASSERT_EQ(got.samples.size(), kCaptureFrameSamples);
  EXPECT_EQ(std::vector<int16_t>(got.samples.begin(), got.samples.begin() + 4), (std::vector<int16_t>{-1, 150, 32767, 2}));
  EXPECT_EQ(got.samples.back(), -7);
}

TEST(CaptureCallbacks, MonoFloatScaling) {
  auto dev = std::make_shared<ad::FakeDevice>(ad::fake_spec("Mic", 1, 48000, ad::SampleFormat::F32));
  auto ch = make_chunk_channel(4);
  auto stream = open_input_stream(*dev, ch);
  ASSERT_TRUE(stream && (*stream)->start());
  std::vector<float> in(kCaptureFrameSamples, 0.0f);
  in[0] = 1.5f, in[1] = -1.0f, in[2] = 0.99999f, in[3] = NAN;
  dev->open_streams()[0]->push_input(in.data(), in.size());
  PcmChunk got;
  ASSERT_EQ(ch->try_recv(got), ChunkChannel::Recv::Chunk);
  EXPECT_EQ(std::vector<int16_t>(got.samples.begin(), got.samples.begin() + 4), (std::vector<int16_t>{32767, -32767, 32766, 0}));
}

// Frames end with the device's callbacks once those keep one size: the open frame's oldest samples
// are let go when it is out of step with them, once for each change, and no sample is lost
// otherwise.
TEST(CaptureCallbacks, FramesFallIntoStepWithSteadyCallbacks) {
  struct Case {
    const char* what;
    std::vector<std::size_t> sizes;  // callback sizes; the last one repeats, or all of them in turn
    std::size_t dropped;             // samples let go in all
    bool in_step;                    // from the sixth frame on, every frame ends with a callback
    bool in_turn = false;
  };
  std::vector<std::size_t> odd_one(20, 120);
  odd_one.insert(odd_one.end(), {57, 120});
  const Case cases[] = {
      {"steady from the start", {120}, 0, true},
      // 100 + 8 x 120: one frame out, 100 open.
      {"a short first callback", {100, 120}, 100, true},
      // 430 open, then 8 x 240 more: two frames out, 430 open; 430 % 240 go.
      {"a change of size", {120, 120, 120, 70, 240}, 190, true},
      // 480 open, +57, +8 x 120: one frame out, 537 open; 537 % 120 go.
      {"one odd callback part-way", odd_one, 57, true},
      {"a size that does not divide a frame", {441}, 0, false},
      {"sizes that keep changing", {100, 120, 110, 130}, 0, false, true},
  };
  for (const auto& c : cases) {
    auto ch = make_chunk_channel(64);
    int16_t next = 0;
    std::size_t callbacks = 0, frames = 0, in_step = 0, out_of_step = 0;
    std::vector<int16_t> got_samples;
    PcmChunk got;
    while (frames < 16) {
      const std::size_t n = c.sizes[c.in_turn ? callbacks % c.sizes.size() : std::min(callbacks, c.sizes.size() - 1)];
      std::vector<int16_t> cb(n);
      for (auto& v : cb) v = next++;
      push_mic_chunk(*ch, cb);
      ++callbacks;
      bool ended_here = false;
      while (ch->try_recv(got) == ChunkChannel::Recv::Chunk) {
        got_samples.insert(got_samples.end(), got.samples.begin(), got.samples.end());
        ended_here = true;
        ++frames;
      }
      // In step, the samples handed over so far end where this callback ended.
      if (frames > 5 && ended_here) ++(got_samples.back() == int16_t(next - 1) ? in_step : out_of_step);
    }
    ASSERT_FALSE(got_samples.empty()) << c.what;
    std::size_t dropped = std::size_t(got_samples.front());
    for (std::size_t i = 1; i < got_samples.size(); ++i) dropped += std::size_t(int16_t(got_samples[i] - got_samples[i - 1]) - 1);
    EXPECT_EQ(dropped, c.dropped) << c.what;
    if (c.in_step) EXPECT_EQ(out_of_step, 0u) << c.what;
    else EXPECT_GT(out_of_step, 0u) << c.what;
  }
}

TEST(CaptureCallbacks, OverflowDropsAndIsReportedOnce) {
  auto ch = make_chunk_channel(2);
  auto& overruns = audio_diagnostic::glitch_counters().captureOverruns;
  const uint64_t before = overruns.load();
  for (int i = 0; i < 5; ++i) push_mic_chunk(*ch, std::vector<int16_t>(kCaptureFrameSamples, int16_t(i)));
  EXPECT_EQ(overruns.load() - before, 3 * kCaptureFrameSamples);  // every sample lost is counted
  EXPECT_TRUE(ch->take_first_overflow());
  EXPECT_FALSE(ch->take_first_overflow());  // the encode loop warns once per capture
  PcmChunk got;
  ASSERT_EQ(ch->try_recv(got), ChunkChannel::Recv::Chunk);
  EXPECT_EQ(got.samples[0], 0);
  ASSERT_EQ(ch->try_recv(got), ChunkChannel::Recv::Chunk);
  EXPECT_EQ(got.samples[0], 1);
  EXPECT_EQ(ch->try_recv(got), ChunkChannel::Recv::Empty);
  ch->close_sender();
  EXPECT_EQ(ch->try_recv(got), ChunkChannel::Recv::Disconnected);
}
