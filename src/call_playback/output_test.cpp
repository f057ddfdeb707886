#include "call_playback/output.hpp"

#include <cmath>
#include <fstream>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "audio_device/fake_host.hpp"
#include "audio_prefs/audio_test_support.hpp"
#include "audio_prefs/label_watcher.hpp"

using namespace quillamar;
using namespace quillamar::call_playback;
namespace ad = quillamar::audio_device;
using F = ad::SampleFormat;

namespace {

using audio_test::eventually;

void send(PlaybackChannel& ch, std::initializer_list<int16_t> v) {
  ASSERT_TRUE(ch.sender->try_send(std::vector<int16_t>(v)));  // one frame
}

}  // namespace

TEST(OutputFormat, SampleConversionTable) {
  struct Case { F f; int16_t s; double expected; };
  const Case cases[] = {{F::I8, -32768, -128},  {F::I8, 32767, 127},      {F::U8, 0, 128},        {F::U8, -32768, 0},
                        {F::U8, 32767, 255},    {F::I16, -5, -5},         {F::U16, 0, 32768},     {F::U16, -32768, 0},
                        {F::I32, -1, -65536},   {F::I32, 32767, 2147418112}, {F::F32, 16384, 0.5}, {F::F64, -32768, -1.0}};
  for (const auto& c : cases) {
    unsigned char buf[16] = {};
    write_sample_as(c.f, buf, 1, c.s);
    double got = 0;
    switch (c.f) {
      case F::I8: got = reinterpret_cast<int8_t*>(buf)[1]; break;
      case F::U8: got = buf[1]; break;
      case F::I16: got = reinterpret_cast<int16_t*>(buf)[1]; break;
      case F::U16: got = reinterpret_cast<uint16_t*>(buf)[1]; break;
      case F::I32: got = reinterpret_cast<int32_t*>(buf)[1]; break;
      case F::F32: got = reinterpret_cast<float*>(buf)[1]; break;
      case F::F64: got = reinterpret_cast<double*>(buf)[1]; break;
      default: break;
    }
    EXPECT_EQ(got, c.expected) << ad::format_name(c.f) << " " << c.s;
  }
  for (F f : {F::I64, F::U32, F::U64}) EXPECT_FALSE(output_format_supported(f));
}

TEST(OutputFormat, BeepIsTwoBurstsOf1100Hz) {
  int peak = 0, crossings = 0;
  for (uint32_t n = 0; n < 1200; ++n) {
    peak = std::max(peak, std::abs(beep_value(n)));
    if (n && (beep_value(n - 1) < 0) != (beep_value(n) < 0) && beep_value(n) != 0) ++crossings;
  }
  EXPECT_GE(peak, 3900);
  EXPECT_LE(peak, 4000);
  EXPECT_NEAR(crossings, 55, 3);  // 27.5 cycles in 25 ms
  for (uint32_t n : {1200u, 1500u, 1899u, 3100u, 5000u, 4294967295u}) EXPECT_EQ(beep_value(n), 0) << n;
  for (uint32_t k = 0; k < 1200; ++k) EXPECT_EQ(beep_value(1900 + k), beep_value(k));
}

TEST(OutputConfig, Choice) {
  auto dev = [](std::vector<ad::ConfigRange> ranges, std::optional<ad::StreamConfig> def) {
    ad::FakeDeviceSpec s;
    s.name = "d";
    s.output_ranges = ranges;
    s.default_output = def;
    return ad::FakeDevice(s);
  };
  const ad::StreamConfig def44{2, 44100, F::F32};
  struct Case { std::vector<ad::ConfigRange> ranges; std::optional<ad::StreamConfig> def; std::optional<ad::StreamConfig> expected; };
  const Case cases[] = {
      {{{2, 8000, 96000, F::F32}, {2, 44100, 48000, F::I16}}, def44, ad::StreamConfig{2, 48000, F::I16}},
      {{{6, 48000, 48000, F::U8}, {2, 48000, 48000, F::I32}}, def44, ad::StreamConfig{2, 48000, F::I32}},
      {{{2, 48000, 48000, F::U32}}, def44, ad::StreamConfig{2, 48000, F::U32}},
      {{{2, 44100, 44100, F::F32}}, def44, def44},
      {{}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = dev(c.ranges, c.def);
    auto got = choose_output_config(d);
    if (!c.expected) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "Nepavyko gauti išvesties konfigūracijos");
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->channels, c.expected->channels);
    EXPECT_EQ(got->rate, c.expected->rate);
    EXPECT_EQ(got->format, c.expected->format);
  }
}

// A finished frame writes to the eventfd only when the sender asked for room: each write wakes the
// sender's thread, waiting or not. Asking covers the next finished frame only; closing always wakes.
TEST(PlaybackChannel, AFinishedFrameWakesTheSenderOnlyWhenItAskedForRoom) {
  auto ch = make_playback_channel(4 * 960);
  const int fd = ch.sender->ring().space_event().fd();
  const auto woken = [fd] {
    uint64_t v = 0;
    return ::read(fd, &v, sizeof v) == sizeof v;
  };
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(ch.sender->try_send(std::vector<int16_t>(960, 1)));
  std::vector<int16_t> out(960);
  struct Step { bool ask; std::size_t take; bool wakes; };
  const Step steps[] = {
      {false, 960, false},  // a whole frame, nobody asked
      {true, 480, false},   // asked, but the frame is only half played
      {false, 480, true},   // the same frame finished: the ask is answered
      {false, 960, false},  // answered once; the next frame is silent again
      {true, 960, true},
  };
  for (const auto& st : steps) {
    if (st.ask) ch.sender->want_space();
    ASSERT_EQ(ch.receiver->ring->read(out.data(), st.take), st.take);
    EXPECT_EQ(woken(), st.wakes) << "ask " << st.ask << " take " << st.take;
  }
  ch.receiver.reset();  // the output gone: the sender learns at once
  EXPECT_TRUE(woken());
}

TEST(OutputCallbacks, DirectCopiesMonoToEveryChannelAndFadesOutWhenEmpty) {
  auto ch = make_playback_channel(100);
  send(ch, {100, -200, 300});
  int16_t buf[10];
  fill_output_direct(*ch.receiver, nullptr, 2, F::I16, buf, 10);
  // Run dry, the output plays what it played last backwards, fading, then silence (no step to 0).
  EXPECT_EQ(std::vector<int16_t>(buf, buf + 10), (std::vector<int16_t>{100, 100, -200, -200, 300, 300, 299, 299, -199, -199}));
  EXPECT_EQ(ch.sender->missed(), 2u);  // frames made up, which the decode side can learn of
  uint8_t u8[6];
  fill_output_direct(*ch.receiver, nullptr, 6, F::U8, u8, 6);
  for (uint8_t v : u8) EXPECT_EQ(v, 128);
  uint16_t u16[2];
  fill_output_direct(*ch.receiver, nullptr, 1, F::U16, u16, 2);
  EXPECT_EQ(u16[0], 32768);
  std::atomic<uint32_t> beep{0};
  std::vector<int16_t> beeped(3200);
  fill_output_direct(*ch.receiver, &beep, 1, F::I16, beeped.data(), beeped.size());
  EXPECT_EQ(beep.load(), 3200u);
  for (uint32_t n = 0; n < 3200; ++n) ASSERT_EQ(beeped[n], beep_value(n)) << n;
}

TEST(OutputCallbacks, ResampledPathConvertsWholeChunksOnly) {
  auto st = ResamplerState::create(44100);
  ASSERT_TRUE(st);
  auto& s = **st;
  EXPECT_EQ(s.in_buf.size(), 320u);
  EXPECT_EQ(s.out_buf.size(), 294u);
  auto ch = make_playback_channel(2000);
  ASSERT_TRUE(ch.sender->try_send(std::vector<int16_t>(319, 1000)));
  float out[4];
  fill_output_resampled(*ch.receiver, s, nullptr, 2, F::F32, out, 4);
  EXPECT_EQ(s.queued(), 0u);  // a partial chunk waits
  EXPECT_EQ(s.pending(), 319u);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 0.0f);
  EXPECT_EQ(ch.sender->missed(), 2u);
  ASSERT_TRUE(ch.sender->try_send(std::vector<int16_t>(1, 1000)));
  fill_output_resampled(*ch.receiver, s, nullptr, 2, F::F32, out, 4);
  EXPECT_EQ(s.pending(), 0u);
  EXPECT_EQ(s.queued(), 294u - 2u);
  EXPECT_EQ(out[2], out[3]);
}

TEST(OutputCallbacks, ResampledQueueIsBoundedAgainstDrift) {
  audio_test::LogCapture logs;
  auto st = ResamplerState::create(16000);
  ASSERT_TRUE(st);
  auto& s = **st;
  // A sender faster than the device for a long time: far more arrives than is played.
  auto ch = make_playback_channel(48000);
  std::vector<int16_t> frame(960);
  for (int round = 0; round < 20; ++round) {
    for (int f = 0; f < 50; ++f) {
      for (int i = 0; i < 960; ++i) frame[std::size_t(i)] = int16_t(16000 * std::sin(0.01 * (f * 960 + i)));
      ASSERT_TRUE(ch.sender->try_send(frame));
    }
    drain_pcm_to_resampler(*ch.receiver, s);
    EXPECT_LE(s.queued(), s.out_limit);
    EXPECT_EQ(ch.sender->len(), 0u);
  }
  EXPECT_EQ(s.queued(), s.out_limit);
  EXPECT_EQ(s.out_limit, 4096u);
  EXPECT_EQ(logs.count("atmesti seniausi"), 0u);  // the device callback never logs
  report_resampler_events(s);
  report_resampler_events(s);
  EXPECT_EQ(logs.count("[call_playback] Išvesties eilė viršijo 4096 mėginių – atmesti seniausi"), 1u);
}

class OutputThread : public ::testing::Test {
 protected:
  std::shared_ptr<ad::FakeHost> host = std::make_shared<ad::FakeHost>();
  audio_test::TempDir dir;
  std::filesystem::path prefs = dir.path() / "audio_prefs.json";
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> switched = std::make_shared<std::atomic<bool>>(false);
  PlaybackChannel ch = make_playback_channel(48000);
  std::jthread thread;

  void SetUp() override { ad::set_host(host); }
  void TearDown() override {
    if (thread.joinable()) {
      thread.request_stop();  // the owner's stop: no flag needed
      thread.join();
    }
    ad::set_host(nullptr);
  }
  void label(const std::string& l) { std::ofstream(prefs) << R"({"outputDeviceLabel": ")" + l + R"("})"; }
  void start(std::optional<std::filesystem::path> path, std::optional<std::string> fallback = std::nullopt) {
    thread = std::jthread(&playback_output_thread, ch.receiver, ended, switched, fallback, path, OutputTiming{});
  }
  static ad::FakeStream* started_stream(const std::shared_ptr<ad::FakeDevice>& d) {
    auto s = d->open_streams();
    return s.size() == 1 && s[0]->started() ? s[0] : nullptr;
  }
};

TEST_F(OutputThread, FollowsTheLabelAndBeepsAfterAChange) {
  audio_test::LogCapture logs;
  auto speakers = host->add_output(ad::fake_spec("Speakers (Test)", 2, 48000, F::I16));
  auto headset = host->add_output(ad::fake_spec("Headset (Test)", 1, 44100, F::F32));
  host->set_default_output(speakers);
  label("Speakers (Test)");
  start(prefs);
  ASSERT_TRUE(eventually([&] { return started_stream(speakers) != nullptr; }));
  auto first = started_stream(speakers)->pull_output_as<int16_t>(3200);
  for (int16_t v : first) ASSERT_EQ(v, 0);  // no beep on the first open

  label("Speakers (Test)");  // same label: nothing happens
  label("Headset (Test)");
  ASSERT_TRUE(eventually([&] { return started_stream(headset) != nullptr; }));
  EXPECT_TRUE(speakers->open_streams().empty());
  auto* hs = started_stream(headset);
  EXPECT_EQ(hs->config().rate, 44100u);  // no 48 kHz range: default configuration, converted
  auto beeped = hs->pull_output_as<float>(1200);
  float peak = 0;
  for (float v : beeped) peak = std::max(peak, std::abs(v));
  EXPECT_GT(peak, 0.1f);
  EXPECT_EQ(logs.count("[call_playback] Išvestis keičiama pagal nustatymus: Some(\"Speakers (Test)\") → Some(\"Headset (Test)\")"), 1u);
  EXPECT_EQ(logs.count("[audio_prefs] Garsiakalbis (pulse, score=2000014): Headset (Test)"), 1u);
}

// The sound server played silence of its own that ends where the next buffer begins: what the
// stream plays next fades in from it instead of starting at full amplitude. An underflow that a
// late buffer already followed changes nothing: what comes next continues that buffer.
TEST_F(OutputThread, AfterAGapTheNextSamplesFadeIn) {
  auto speakers = host->add_output(ad::fake_spec("Speakers (Test)", 1, 48000, F::I16));
  host->set_default_output(speakers);
  const std::vector<int16_t> loud(960, 12000);
  const auto first_played = [&](ad::FakeStream* s, bool gap) {
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(ch.sender->try_send(loud));
    (void)s->pull_output_as<int16_t>(480);  // playing: nothing to fade in yet
    s->config().xruns->fetch_add(1);
    if (gap) s->config().resumes->fetch_add(1);
    return s->pull_output_as<int16_t>(240);
  };
  start(std::nullopt, "Speakers (Test)");
  ASSERT_TRUE(eventually([&] { return started_stream(speakers) != nullptr; }));
  auto* s = started_stream(speakers);
  ASSERT_NE(s->config().xruns, nullptr);
  ASSERT_NE(s->config().resumes, nullptr);
  auto steady = first_played(s, false);
  EXPECT_EQ(steady.front(), 12000);
  EXPECT_EQ(steady.back(), 12000);
  auto after_gap = first_played(s, true);
  EXPECT_LT(std::abs(after_gap.front()), 100);
  EXPECT_EQ(after_gap.back(), 12000 * 240 / 241);
  for (std::size_t i = 1; i < after_gap.size(); ++i) ASSERT_LE(std::abs(after_gap[i] - after_gap[i - 1]), 100) << i;
}

TEST_F(OutputThread, BrokenStreamIsReopenedOnTheDefaultDevice) {
  audio_test::LogCapture logs;
  auto speakers = host->add_output(ad::fake_spec("Speakers (Test)", 2, 48000, F::I16));
  auto headset = host->add_output(ad::fake_spec("Headset (Test)", 2, 48000, F::F32));
  host->set_default_output(speakers);
  label("Headset (Test)");
  start(prefs);
  ASSERT_TRUE(eventually([&] { return started_stream(headset) != nullptr; }));
  // The headset is unplugged: the layer reports the error and the device disappears.
  host->remove(headset);
  started_stream(headset)->raise_error("device removed");
  ASSERT_TRUE(eventually([&] { return started_stream(speakers) != nullptr; }));
  EXPECT_TRUE(headset->open_streams().empty());
  EXPECT_EQ(logs.count("warning quillamar_lib::call_playback [call_playback] pulse: device removed"), 1u);
  // Audio queued meanwhile plays on the new stream.
  send(ch, {1234});
  EXPECT_EQ(started_stream(speakers)->pull_output_as<int16_t>(1)[0], 1234);
}

TEST_F(OutputThread, UnsupportedFormatIsRetriedUntilStopped) {
  audio_test::LogCapture logs;
  auto spec = ad::fake_spec("Odd (Test)", 2, 48000, F::U32);
  host->set_default_output(host->add_output(spec));
  start(prefs);
  ASSERT_TRUE(eventually([&] { return logs.count("[call_playback] Nepalaikomas output formatas: U32") >= 2; }));
  switched->store(true);
  thread.join();
}

TEST_F(OutputThread, WithoutPrefsPathTheFirstFailureEndsTheThread) {
  audio_test::LogCapture logs;
  playback_output_thread(std::stop_token{}, ch.receiver, ended, switched, std::string("Nothing"), std::nullopt);
  EXPECT_EQ(logs.count("warning quillamar_lib::call_playback [call_playback] Nėra grojimo įrenginio"), 1u);
}

TEST_F(OutputThread, StreamsOfOneFileShareOneWatcherAtTheUsualCadence) {
  auto speakers = host->add_output(ad::fake_spec("Speakers (Test)", 2, 48000, F::I16));
  host->set_default_output(speakers);
  label("Speakers (Test)");
  std::vector<PlaybackChannel> channels;
  std::vector<std::jthread> outputs;
  for (int i = 0; i < 4; ++i) channels.push_back(make_playback_channel(4800));
  for (auto& c : channels)
    outputs.emplace_back(&playback_output_thread, c.receiver, ended, switched, std::nullopt, prefs, OutputTiming{});
  ASSERT_TRUE(eventually([&] {
    auto s = speakers->open_streams();
    return s.size() == 4 && std::all_of(s.begin(), s.end(), [](auto* x) { return x->started(); });
  }));
  auto watcher = audio_prefs::OutputLabelWatcher::shared(prefs);
  const uint64_t before = watcher->reads();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const uint64_t reads = watcher->reads() - before;
  EXPECT_GE(reads, 3u);
  EXPECT_LE(reads, 7u);  // one reader every 200 ms, not one per stream
  outputs.clear();       // each jthread is stopped and joined
  EXPECT_TRUE(speakers->open_streams().empty());
}

// The output stream's buffer after underflows: up at once, down a step per quiet spell, within
// its bounds.
TEST(OutputBufferAdapter, GrowsQuicklyAndShrinksSlowly) {
  struct Step { uint64_t underflows, at_ms; std::optional<uint32_t> asked; };
  struct Case { uint32_t start; std::vector<Step> steps; };
  using A = OutputBufferAdapter;
  const Case cases[] = {
      // Quiet from the start: never moves.
      {20'000, {{0, 0, {}}, {0, 60'000, {}}, {0, 600'000, {}}}},
      // One underflow: +10 ms at once; 20 s quiet after it: -5 ms, and again; never below the start.
      {20'000, {{1, 100, 30'000}, {1, 10'000, {}}, {1, 20'100, 25'000}, {1, 40'100, 20'000}, {1, 80'000, {}}}},
      // A burst of five counts as two steps, held to 15 ms above the start; the ceiling holds under more.
      {20'000, {{5, 100, 35'000}, {9, 200, {}}, {12, 300, {}}}},
      {5'000, {{1, 100, 15'000}, {2, 200, 20'000}, {4, 300, {}}}},
      {50'000, {{5, 100, 60'000}, {9, 200, {}}}},
      // Underflows keep the quiet spell from starting.
      {20'000, {{1, 0, 30'000}, {2, 19'000, 35'000}, {2, 38'000, {}}, {2, 39'000, 30'000}}},
      // A stream that starts above the ceiling stays where it started.
      {80'000, {{3, 100, {}}, {3, 60'000, {}}}},
  };
  for (const auto& c : cases) {
    A a(c.start);
    for (const auto& s : c.steps) EXPECT_EQ(a.update(s.underflows, s.at_ms), s.asked) << c.start << " at " << s.at_ms;
  }
  EXPECT_EQ(start_buffer_us({}), 20'000u);
  EXPECT_EQ(start_buffer_us(kVoiceOutputTiming), 60'000u);
}

// What a loaded machine teaches it stays learnt for a while: a step down that the next underflow
// answers is not tried again during the hold, and underflows that keep coming at the most raise it.
TEST(OutputBufferAdapter, KeepsWhatALoadedMachineTaughtIt) {
  struct Step { uint64_t underflows, at_ms; std::optional<uint32_t> asked; };
  struct Case { const char* what; uint32_t start; std::vector<Step> steps; };
  using A = OutputBufferAdapter;
  const Case cases[] = {
      {"a step down answered by an underflow holds the buffer it came from, until the hold ends",
       5'000,
       {{1, 100, 15'000}, {1, 20'100, 10'000}, {2, 25'000, 20'000}, {2, 45'000, 15'000}, {2, 65'000, {}},
        {2, 305'000, {}}, {2, 325'000, 10'000}, {2, 345'000, 5'000}}},
      {"an underflow long after the step down teaches nothing",
       5'000, {{1, 100, 15'000}, {1, 20'100, 10'000}, {2, 45'000, 20'000}, {2, 65'000, 15'000}, {2, 85'000, 10'000}}},
      {"each hold is learnt afresh: the next answered step down holds again",
       5'000,
       {{1, 100, 15'000}, {1, 20'100, 10'000}, {2, 25'000, 20'000}, {2, 45'000, 15'000}, {3, 50'000, 20'000},
        {3, 70'000, {}}, {3, 90'000, {}}, {3, 330'000, {}}, {3, 350'000, 15'000}}},
      {"underflows that recur at the most raise it by 5 ms, up to 25 ms above the start",
       5'000,
       {{1, 100, 15'000}, {2, 200, 20'000}, {4, 300, {}}, {5, 1'500, 25'000}, {6, 2'000, {}}, {7, 3'000, 30'000},
        {9, 5'000, {}}, {12, 9'000, {}}, {12, 29'000, 25'000}}},
      {"a burst at the most is one stall, whatever its length",
       20'000, {{5, 100, 35'000}, {9, 200, {}}, {12, 900, {}}}},
      {"a voice channel's buffer, which starts at the first most, can still be raised",
       60'000,
       {{1, 100, {}}, {2, 1'500, 65'000}, {3, 3'000, 70'000}, {4, 4'500, 75'000}, {5, 6'000, 80'000},
        {6, 7'500, 85'000}, {7, 9'000, {}}, {7, 29'000, 80'000}}},
      {"the raised most still stops at 100 ms",
       80'000, {{1, 1'500, 85'000}, {2, 3'000, 90'000}, {3, 4'500, 95'000}, {4, 6'000, 100'000}, {5, 7'500, {}}}},
  };
  for (const auto& c : cases) {
    A a(c.start);
    for (const auto& s : c.steps) EXPECT_EQ(a.update(s.underflows, s.at_ms), s.asked) << c.what << " at " << s.at_ms;
  }
}
