// End to end through a real sound server: a tone played into a virtual microphone is captured,
// encoded, decoded and played on a null sink whose monitor is recorded and analysed; then a
// voice-like sound in noise goes the same way with the noise suppressor on. Runs only
// when QUILLAMAR_PULSE_E2E is set (tests/ci.d/40-audio-e2e.sh starts a private PulseAudio with
// the sinks "Speakers (Test)" at 48 kHz, "Headset (Test)" at 44.1 kHz, "Mic Feed (Test)" and the
// source "Virtual Mic (Test)" remapped from the feed's monitor).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <numbers>
#include <random>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "audio_device/audio_device.hpp"
#include "audio_prefs/audio_prefs.hpp"
#include "audio_prefs/audio_test_support.hpp"
#include "audio_prefs/devices.hpp"
#include "call_audio/capture.hpp"
#include "call_playback/decode.hpp"

using namespace quillamar;
namespace ad = quillamar::audio_device;
using Clock = std::chrono::steady_clock;

namespace {

// The outgoing track of one side wired to the incoming track of the other.
class Loopback final : public call_audio::LocalSampleTrack, public call_playback::RemoteTrack {
 public:
  boost::asio::awaitable<Result<void>> write_sample(call_audio::MediaSample s) override {
    std::lock_guard lock(m_);
    q_.push_back(std::move(s.data));
    co_return Result<void>{};
  }
  boost::asio::awaitable<Result<call_playback::RtpPacket>> read_rtp() override {
    for (;;) {
      {
        std::lock_guard lock(m_);
        if (closed_) co_return closed_result();
        if (!q_.empty()) {
          call_playback::RtpPacket p{std::move(q_.front()), 111};
          q_.pop_front();
          co_return p;
        }
      }
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(2));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
  }
  void close() {
    std::lock_guard lock(m_);
    closed_ = true;
  }

 private:
  static Result<call_playback::RtpPacket> closed_result() { return std::unexpected(std::string("closed")); }
  std::mutex m_;
  std::deque<std::vector<uint8_t>> q_;
  bool closed_ = false;
};

// Records a device (a monitor) as mono floats at the device's own rate (a stream at another rate
// could make the server switch the sink's rate).
class Recorder {
 public:
  Recorder(const ad::DevicePtr& dev, uint32_t rate) : rate(rate) {
    auto s = dev->build_input_stream(ad::StreamConfig{1, rate, ad::SampleFormat::F32},
                                     [this](const void* d, std::size_t n) {
                                       auto* f = static_cast<const float*>(d);
                                       std::lock_guard lock(m_);
                                       samples_.insert(samples_.end(), f, f + n);
                                     },
                                     [](const std::string&) {});
    if (s && (*s)->start()) stream_ = std::move(*s);
  }
  bool ok() const { return stream_ != nullptr; }
  const uint32_t rate;
  std::size_t mark() {
    std::lock_guard lock(m_);
    return samples_.size();
  }
  // The samples [from, to), once they have been recorded.
  std::vector<float> window(std::size_t from, std::size_t to) {
    for (int i = 0; i < 500 && mark() < to; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return range(from, to);
  }
  std::vector<float> range(std::size_t from, std::size_t to) {
    std::lock_guard lock(m_);
    to = std::min(to, samples_.size());
    return from < to ? std::vector<float>(samples_.begin() + std::ptrdiff_t(from), samples_.begin() + std::ptrdiff_t(to))
                     : std::vector<float>{};
  }

 private:
  std::mutex m_;
  std::vector<float> samples_;
  std::unique_ptr<ad::Stream> stream_;
};

// Amplitude of the component at `freq` (Goertzel), in full-scale units.
double tone_amplitude(const std::vector<float>& x, double freq, double rate = 48000) {
  if (x.empty()) return 0;
  const double w = 2 * std::numbers::pi * freq / rate, c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / double(x.size());
}

double rms(const std::vector<float>& x) {
  double e = 0;
  for (float v : x) e += double(v) * v;
  return x.empty() ? 0 : std::sqrt(e / double(x.size()));
}

// The strongest `freq` component over the 100 ms stretches of x. A loaded machine can leave
// short gaps in live audio; the tone only has to be there most of the time.
double best_tone(const std::vector<float>& x, double freq, uint32_t rate) {
  const std::size_t w = rate / 10;
  double best = 0;
  for (std::size_t i = 0; i + w <= x.size(); i += w / 2)
    best = std::max(best, tone_amplitude(std::vector<float>(x.begin() + std::ptrdiff_t(i), x.begin() + std::ptrdiff_t(i + w)), freq, rate));
  return best;
}

// Share of 10 ms blocks louder than `level`.
double loud_share(const std::vector<float>& x, uint32_t rate, double level) {
  const std::size_t b = rate / 100;
  std::size_t loud = 0, all = 0;
  for (std::size_t i = 0; i + b <= x.size(); i += b, ++all)
    loud += rms(std::vector<float>(x.begin() + std::ptrdiff_t(i), x.begin() + std::ptrdiff_t(i + b))) > level;
  return all ? double(loud) / double(all) : 0.0;
}

template <class C>
bool wait_for(C cond, int seconds = 10) {
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

ad::DevicePtr find(const std::vector<ad::DevicePtr>& list, const std::string& name) {
  for (auto& d : list)
    if (d->name().value_or("") == name) return d;
  return nullptr;
}

// First index from `from` where a 5 ms block exceeds the level.
std::optional<std::size_t> onset(Recorder& r, std::size_t from, double level) {
  const std::size_t end = r.mark(), block = r.rate / 200;
  for (std::size_t i = from; i + block <= end; i += block)
    if (rms(r.range(i, i + block)) > level) return i;
  return std::nullopt;
}

// Level of the 10 ms blocks of x between the given quantiles of their rms (0 = quietest):
// the mean rms of those blocks. Robust to a few blocks lost on a loaded machine.
double block_level(const std::vector<float>& x, double from_q, double to_q) {
  std::vector<double> r;
  for (std::size_t i = 0; i + 480 <= x.size(); i += 480)
    r.push_back(rms(std::vector<float>(x.begin() + std::ptrdiff_t(i), x.begin() + std::ptrdiff_t(i + 480))));
  std::sort(r.begin(), r.end());
  const auto a = std::size_t(from_q * double(r.size())), b = std::max(a + 1, std::size_t(to_q * double(r.size())));
  double sum = 0;
  for (std::size_t i = a; i < b && i < r.size(); ++i) sum += r[i];
  return r.empty() ? 0 : sum / double(b - a);
}

double db20(double ratio) { return 20 * std::log10(std::max(ratio, 1e-9)); }

// A vowel-like voice: harmonics of a 120..180 Hz glide shaped by two formants (700 and 1,200 Hz),
// in 250 ms syllables with 20 ms edges, one every 400 ms; peak level 0.3.
std::vector<float> vowel_syllables(std::size_t cycles) {
  const std::size_t on = 12000, cycle = 19200;
  std::vector<double> v(cycles * cycle, 0.0);
  auto formant = [](double f, double c, double w) { return 1.0 / (1.0 + std::pow((f - c) / w, 2)); };
  double peak = 0;
  for (std::size_t c = 0; c < cycles; ++c) {
    double phase = 0;
    for (std::size_t i = 0; i < on; ++i) {
      const double f0 = 120 + 60 * double(i) / double(on);
      phase += 2 * std::numbers::pi * f0 / 48000.0;
      double x = 0;
      for (int h = 1; f0 * h < 4000; ++h)
        x += (formant(f0 * h, 700, 150) + 0.6 * formant(f0 * h, 1200, 200) + 0.05) * std::sin(h * phase);
      const double edge = 960;
      const double env = i < edge ? 0.5 - 0.5 * std::cos(std::numbers::pi * double(i) / edge)
                       : i > on - edge ? 0.5 - 0.5 * std::cos(std::numbers::pi * double(on - i) / edge) : 1.0;
      v[c * cycle + i] = env * x;
      peak = std::max(peak, std::abs(v[c * cycle + i]));
    }
  }
  std::vector<float> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = float(0.3 * v[i] / peak);
  return out;
}

// A playback stream of a steady 0.1 (the stream never writes a zero) whose callback answers
// request k (counted in `calls`) late: by `late_ms` when k is a multiple of `every` up to `stalls`
// of them, else by `jitter_ms` when k is a multiple of 7 and that is set.
std::expected<std::unique_ptr<ad::Stream>, std::string> late_answering_stream(ad::Device& dev, const ad::StreamConfig& cfg,
                                                                          std::atomic<uint64_t>& calls, uint64_t every,
                                                                          uint64_t stalls, int late_ms, int jitter_ms = 0) {
  return dev.build_output_stream(
      cfg,
      [&calls, every, stalls, late_ms, jitter_ms](void* d, std::size_t n) {
        std::fill_n(static_cast<float*>(d), n, 0.1f);
        const uint64_t k = calls.fetch_add(1) + 1;
        if (k % every == 0 && k <= stalls * every) std::this_thread::sleep_for(std::chrono::milliseconds(late_ms));
        else if (jitter_ms && k % 7 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(jitter_ms));
      },
      [](const std::string&) {});
}

}  // namespace

TEST(PulseEndToEnd, CaptureEncodeDecodePlayAndSwitchDevice) {
  if (!std::getenv("QUILLAMAR_PULSE_E2E")) GTEST_SKIP() << "needs the private sound server of 40-audio-e2e.sh";
  audio_test::TempDir cfg;
  audio_test::ScopedEnv xdg("XDG_CONFIG_HOME", cfg.path().string());
  const auto prefs = *audio_prefs::audio_prefs_path();
  std::filesystem::create_directories(prefs.parent_path());
  auto write_prefs = [&](const std::string& output) {
    auto bytes = audio_prefs::serialize_prefs(Json{{"inputDeviceLabel", "Virtual Mic (Test)"},
                                                   {"outputDeviceLabel", output},
                                                   {"noiseSuppression", false},
                                                   {"inputVolume", 1.0}});
    ASSERT_TRUE(audio_prefs::save_audio_prefs_in(prefs.parent_path(), Json::parse(*bytes)));
  };
  write_prefs("Speakers (Test)");
  audio_test::LogCapture logs;

  // The device list as the page sees it: microphones without monitors, then the sinks.
  auto list = audio_prefs::native_audio_devices();
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> labels;
  for (auto& d : *list) labels.push_back(d["kind"].get<std::string>() + ":" + d["label"].get<std::string>());
  EXPECT_EQ(labels, (std::vector<std::string>{"audioinput:Virtual Mic (Test)", "audiooutput:Speakers (Test)",
                                              "audiooutput:Headset (Test)", "audiooutput:Mic Feed (Test)"}));

  auto monitors = ad::make_pulse_host(true)->input_devices();
  ASSERT_TRUE(monitors);
  Recorder speakers(find(*monitors, "Monitor of Speakers (Test)"), 48000);
  Recorder headset(find(*monitors, "Monitor of Headset (Test)"), 44100);
  ASSERT_TRUE(speakers.ok() && headset.ok());

  // A 440 Hz tone into the microphone's feed.
  auto feed_dev = find(*ad::host()->output_devices(), "Mic Feed (Test)");
  ASSERT_TRUE(feed_dev);
  std::atomic<uint64_t> phase{0};
  auto feed = feed_dev->build_output_stream(
      ad::StreamConfig{1, 48000, ad::SampleFormat::F32},
      [&phase](void* d, std::size_t n) {
        auto* f = static_cast<float*>(d);
        for (std::size_t i = 0; i < n; ++i)
          f[i] = 0.3f * float(std::sin(2 * std::numbers::pi * 440.0 * double(phase++) / 48000.0));
      },
      [](const std::string&) {});
  ASSERT_TRUE(feed);
  ASSERT_TRUE((*feed)->start());

  auto loop = std::make_shared<Loopback>();
  call_audio::CaptureControl capture{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false),
                                     std::make_shared<std::atomic<uint32_t>>(0), std::make_shared<std::atomic<bool>>(false),
                                     std::make_shared<std::atomic<call_audio::CaptureStatus>>()};
  const auto labels_read = audio_prefs::read_device_labels();
  auto mic = call_audio::start_mic_capture(loop, capture,
                                {false, labels_read.input, audio_prefs::read_input_volume(), audio_prefs::read_noise_suppression()});
  call_playback::PlaybackControl playback{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false),
                                          std::make_shared<std::atomic<bool>>(false), nullptr, nullptr, nullptr};
  const std::size_t start = speakers.mark();
  auto remote = call_playback::start_remote_playback(loop, playback, labels_read.output, prefs);

  // The tone arrives on the speakers, faded in over its first 100 ms.
  ASSERT_TRUE(wait_for([&] { auto m = speakers.mark(); return m > 4800 && tone_amplitude(speakers.range(m - 4800, m), 440) > 0.1; }))
      << "no tone on the speakers";
  EXPECT_EQ(capture.status->load(), call_audio::CaptureStatus::Capturing);
  sleep_ms(300);
  auto on = onset(speakers, start, 0.002);
  ASSERT_TRUE(on);
  const auto heard = speakers.window(*on, *on + 48000);
  EXPECT_GT(best_tone(heard, 440, 48000), 0.25);
  EXPECT_GT(loud_share(heard, 48000, 0.1), 0.6);
  EXPECT_LT(rms(speakers.window(*on, *on + 480)), 0.05) << "no fade-in";  // the ramp is at most 1/10 here

  // Muted: silence goes out.
  capture.mute->store(true);
  sleep_ms(700);
  std::size_t a = speakers.mark();
  EXPECT_LT(rms(speakers.window(a, a + 19200)), 0.003) << "not silent while muted";
  const std::size_t unmuted_at = speakers.mark();
  capture.mute->store(false);
  sleep_ms(500);
  // A figure, not a check: from unmuting to the tone on the sink's monitor (encode pacing, the
  // playback queue and both sound-server buffers).
  if (auto back = onset(speakers, unmuted_at, 0.01))
    std::printf("[figure] unmute to speakers: %.0f ms\n", double(*back - unmuted_at) / 48.0);
  a = speakers.mark();
  EXPECT_GT(best_tone(speakers.window(a, a + 48000), 440, 48000), 0.25);

  // The label now names the headset: the stream moves there with the test beep first.
  const std::size_t head_start = headset.mark();
  write_prefs("Headset (Test)");
  std::optional<std::size_t> head_on;
  ASSERT_TRUE(wait_for([&] { return (head_on = onset(headset, head_start, 0.01)).has_value(); })) << "nothing on the headset";
  EXPECT_EQ(logs.count("[call_playback] Išvestis: 44100 Hz, 2 kanalų (mono → visi kanalai)"), 1u);
  // The beep counts device frames: 1,200 of them at 44.1 kHz, its 1100 Hz scaled to 1010.6 Hz.
  const auto beep = headset.window(*head_on, *head_on + 1100);
  const double beep_freq = 1100.0 * 44100.0 / 48000.0;
  EXPECT_GT(tone_amplitude(beep, beep_freq, 44100), 0.03) << "no beep";
  const auto later = headset.window(*head_on + 8820, *head_on + 52920);
  EXPECT_GT(best_tone(later, 440, 44100), 0.25);
  EXPECT_GT(loud_share(later, 44100, 0.1), 0.6);
  EXPECT_LT(tone_amplitude(later, beep_freq, 44100), 0.01);
  a = speakers.mark();
  EXPECT_LT(rms(speakers.window(a, a + 14400)), 0.003) << "speakers still playing";

  // The headset is unplugged: its stream breaks and playback reopens on the default device.
  const std::size_t unplugged_at = speakers.mark();
  ASSERT_EQ(std::system("pactl unload-module \"$(pactl list short modules | awk '/sink_name=headset/ {print $1}')\""), 0);
  ASSERT_TRUE(wait_for([&] { auto m = speakers.mark(); return m > unplugged_at + 4800 && tone_amplitude(speakers.range(m - 4800, m), 440) > 0.1; }))
      << "playback did not come back after the device was removed:\n" << [&] {
           std::string all;
           for (auto& l : logs.lines())
             if (l.find("call_playback") != std::string::npos || l.find("audio_prefs") != std::string::npos) all += l + "\n";
           return all;
         }();
  EXPECT_EQ(logs.count("[call_playback] Išvesties srautas nutrūko – atidaroma iš naujo po 400 ms"), 1u);
  EXPECT_EQ(logs.count("[audio_prefs] Nerastas garsiakalbis pagal „Headset (Test)“ – naudojamas numatytasis"), 1u);

  mic->stop();  // returns once the capture thread and its stream are gone
  EXPECT_EQ(capture.status->load(), call_audio::CaptureStatus::Ended);
  loop->close();
  remote->stop();  // likewise for the decode task and the output thread
}

// The capture with the noise suppressor on (its preference): a vowel-like voice in white noise
// about 15 dB below it is captured, encoded, decoded and played. On the speakers the voiced
// stretches keep their level within 3 dB, the pauses between syllables are at least 10 dB below
// the noise fed in, and the noise alone, once the voice stops, at least 12 dB below it. Without
// the suppressor the pauses and the noise alone come out at the level fed in.
TEST(PulseEndToEnd, NoiseSuppressorKeepsVoiceAndRemovesNoise) {
  if (!std::getenv("QUILLAMAR_PULSE_E2E")) GTEST_SKIP() << "needs the private sound server of 40-audio-e2e.sh";
  audio_test::TempDir cfg;
  audio_test::ScopedEnv xdg("XDG_CONFIG_HOME", cfg.path().string());
  const auto prefs = *audio_prefs::audio_prefs_path();
  std::filesystem::create_directories(prefs.parent_path());
  auto bytes = audio_prefs::serialize_prefs(Json{{"inputDeviceLabel", "Virtual Mic (Test)"},
                                                 {"outputDeviceLabel", "Speakers (Test)"},
                                                 {"noiseSuppression", true},
                                                 {"inputVolume", 1.0}});
  ASSERT_TRUE(audio_prefs::save_audio_prefs_in(prefs.parent_path(), Json::parse(*bytes)));
  ASSERT_TRUE(audio_prefs::read_noise_suppression());

  const auto voice = vowel_syllables(10);  // 4 s, looped
  std::vector<float> noise(voice.size());
  std::minstd_rand rng(9);
  std::normal_distribution<float> white(0.0f, 1.0f);
  for (auto& x : noise) x = white(rng);
  const double voiced_in = block_level(voice, 0.5, 1.0);  // the syllables' level (they fill 62.5 %)
  const double noise_in = voiced_in / 5.6;                // -15 dB
  for (auto& x : noise) x *= float(noise_in);

  auto monitors = ad::make_pulse_host(true)->input_devices();
  ASSERT_TRUE(monitors);
  Recorder speakers(find(*monitors, "Monitor of Speakers (Test)"), 48000);
  ASSERT_TRUE(speakers.ok());
  auto feed_dev = find(*ad::host()->output_devices(), "Mic Feed (Test)");
  ASSERT_TRUE(feed_dev);
  std::atomic<uint64_t> pos{0};
  std::atomic<bool> with_voice{true};
  auto feed = feed_dev->build_output_stream(
      ad::StreamConfig{1, 48000, ad::SampleFormat::F32},
      [&](void* d, std::size_t n) {
        auto* f = static_cast<float*>(d);
        const bool v = with_voice.load();
        for (std::size_t i = 0; i < n; ++i) {
          const std::size_t k = std::size_t(pos++ % voice.size());
          f[i] = (v ? voice[k] : 0.0f) + noise[k];
        }
      },
      [](const std::string&) {});
  ASSERT_TRUE(feed);
  ASSERT_TRUE((*feed)->start());

  auto loop = std::make_shared<Loopback>();
  call_audio::CaptureControl capture{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false),
                                     std::make_shared<std::atomic<uint32_t>>(0), std::make_shared<std::atomic<bool>>(false),
                                     std::make_shared<std::atomic<call_audio::CaptureStatus>>()};
  const auto labels = audio_prefs::read_device_labels();
  auto mic = call_audio::start_mic_capture(loop, capture, {false, labels.input, audio_prefs::read_input_volume(), audio_prefs::read_noise_suppression()});
  call_playback::PlaybackControl playback{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false),
                                          std::make_shared<std::atomic<bool>>(false), nullptr, nullptr, nullptr};
  auto remote = call_playback::start_remote_playback(loop, playback, labels.output, prefs);

  ASSERT_TRUE(wait_for([&] { auto m = speakers.mark(); return m > 4800 && rms(speakers.range(m - 4800, m)) > 0.02; }))
      << "nothing on the speakers";
  sleep_ms(1500);  // past the fade-in and the suppressor's first estimate of the noise
  std::size_t a = speakers.mark();
  const auto heard = speakers.window(a, a + 3 * 48000);
  const double voiced_out = block_level(heard, 0.5, 1.0), pauses_out = block_level(heard, 0.0, 0.25);

  with_voice.store(false);
  sleep_ms(1500);
  a = speakers.mark();
  const auto alone = speakers.window(a, a + 24000);
  ASSERT_EQ(heard.size(), 3u * 48000);
  ASSERT_EQ(alone.size(), 24000u);
  const double noise_out = rms(alone);
  std::printf("[figure] suppressor end to end: voice %+.1f dB, pauses %.1f dB and noise alone %.1f dB against the noise fed in\n",
              db20(voiced_out / voiced_in), db20(pauses_out / noise_in), db20(noise_out / noise_in));
  EXPECT_GT(db20(voiced_out / voiced_in), -3.0);
  EXPECT_LT(db20(voiced_out / voiced_in), 3.0);
  EXPECT_LT(db20(pauses_out / noise_in), -10.0);
  EXPECT_LT(db20(noise_out / noise_in), -12.0);

  mic->stop();
  loop->close();
  remote->stop();
}

// The underflow count of a playback stream is the gaps of silence the server played, one per gap:
// a callback stalled longer than any buffer a busy server grants leaves one, a callback that is
// only late (the buffer still covers it) none. The sink's monitor hears what was played; exact
// zeros between the first and the last of the stream's samples are a gap (the stream never writes
// a zero).
TEST(PulseEndToEnd, UnderflowsCountTheGapsTheServerPlayed) {
  if (!std::getenv("QUILLAMAR_PULSE_E2E")) GTEST_SKIP() << "needs the private sound server of 40-audio-e2e.sh";
  auto dev = find(*ad::host()->output_devices(), "Speakers (Test)");
  ASSERT_TRUE(dev);
  auto monitors = ad::make_pulse_host(true)->input_devices();
  ASSERT_TRUE(monitors);
  Recorder speakers(find(*monitors, "Monitor of Speakers (Test)"), 48000);
  ASSERT_TRUE(speakers.ok());
  constexpr uint64_t kStalls = 3, kEvery = 60, kCalls = (kStalls + 1) * kEvery;
  std::atomic<uint64_t> underflows{0}, resumes{0}, calls{0};
  ad::StreamConfig cfg{1, 48000, ad::SampleFormat::F32};
  cfg.period_us = 10'000;  // a call's stream
  cfg.resumes = &resumes;
  cfg.buffer_us = 20'000;
  cfg.xruns = &underflows;
  // The callback's lateness is what is under test: every 60th request is answered 150 ms late,
  // every 7th 3 ms late (well inside the 20 ms buffer).
  auto stream = late_answering_stream(*dev, cfg, calls, kEvery, kStalls, 150, 3);
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->start());
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (calls.load() < kCalls && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(calls.load(), kCalls);
  // What was played until now, once the monitor has it (its latency is well under 200 ms).
  const std::size_t end = speakers.mark() + 9600;
  const auto heard_samples = speakers.window(0, end);
  const uint64_t counted = underflows.load();
  stream->reset();
  ASSERT_GE(heard_samples.size(), end);
  const auto first = std::find_if(heard_samples.begin(), heard_samples.end(), [](float v) { return v != 0.0f; });
  const auto last = std::find_if(heard_samples.rbegin(), heard_samples.rend(), [](float v) { return v != 0.0f; }).base();
  ASSERT_LT(first, last);
  uint64_t heard = 0;
  std::size_t zeros = 0;
  for (auto it = first; it != last; ++it) {
    if (*it == 0.0f) {
      if (++zeros == 1) ++heard;
    } else {
      zeros = 0;
    }
  }
  std::printf("[pulse-e2e] underflows counted %llu, gaps heard %llu (%llu stalls), %llu ending at a buffer\n",
              (unsigned long long)counted, (unsigned long long)heard, (unsigned long long)kStalls,
              (unsigned long long)resumes.load());
  EXPECT_GE(heard, kStalls);
  // A gap still open when the count was read is counted and not yet heard to end.
  EXPECT_GE(counted, heard);
  EXPECT_LE(counted, heard + 1);
  // Some gaps end where the next buffer begins, the rest after a buffer written late; never more.
  EXPECT_LE(resumes.load(), underflows.load());
}

// A call's stream asks for each period as soon as it has played and keeps the whole buffer
// queued: a request answered late by most of the buffer (the sound server's main thread, which
// passes every request and write, held up that long) leaves no gap.
TEST(PulseEndToEnd, AStreamThatAsksForEachPeriodRidesOutALateAnswer) {
  if (!std::getenv("QUILLAMAR_PULSE_E2E")) GTEST_SKIP() << "needs the private sound server of 40-audio-e2e.sh";
  auto dev = find(*ad::host()->output_devices(), "Speakers (Test)");
  ASSERT_TRUE(dev);
  constexpr uint64_t kStalls = 5, kEvery = 200;
  std::atomic<uint64_t> underflows{0}, calls{0};
  ad::StreamConfig cfg{1, 48000, ad::SampleFormat::F32};
  cfg.period_us = 2'500;
  cfg.buffer_us = 30'000;
  cfg.request_each_period = true;
  cfg.xruns = &underflows;
  // Every 200th request is answered 15 ms late: half the buffer.
  auto stream = late_answering_stream(*dev, cfg, calls, kEvery, kStalls, 15);
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->start());
  // The first moments are the server settling the new stream's latency.
  ASSERT_TRUE(wait_for([&] { return calls.load() >= kEvery / 2; }, 30));
  const uint64_t at_start = underflows.load();
  ASSERT_TRUE(wait_for([&] { return calls.load() >= (kStalls + 1) * kEvery; }, 60));
  const uint64_t counted = underflows.load() - at_start;
  stream->reset();
  std::printf("[pulse-e2e] %llu late answers of 15 ms in a 30 ms buffer: %llu underflows\n",
              (unsigned long long)kStalls, (unsigned long long)counted);
  EXPECT_EQ(counted, 0u);
}
