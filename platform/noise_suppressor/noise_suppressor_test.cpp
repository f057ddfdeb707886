#include "noise_suppressor/noise_suppressor.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rnnoise_module.hpp"

using quillamar::noise_suppressor::kFrameSamples;
using quillamar::noise_suppressor::NoiseSuppressor;

namespace {

constexpr double kRate = 48000;
constexpr std::size_t kLeadIn = 48000;       // 1 s of noise alone before the first syllable
constexpr std::size_t kSyllable = 12000;     // 250 ms voiced
constexpr std::size_t kGap = 7200;           // 150 ms unvoiced
constexpr std::size_t kSyllables = 12;
constexpr std::size_t kTotal = kLeadIn + kSyllables * (kSyllable + kGap);  // 5.6 s, a whole number of frames
static_assert(kTotal % kFrameSamples == 0);

// A voiced vowel-like sound: harmonics of a gliding 110..170 Hz fundamental shaped by two
// formant peaks (700 Hz and 1,200 Hz, an open "a"), in 250 ms syllables with 20 ms raised-cosine
// edges, 150 ms apart, after a noise-only lead-in. Roughly 3,000 rms on the 16-bit scale while voiced.
std::vector<float> voice_signal() {
  std::vector<float> v(kTotal, 0.0f);
  auto formant = [](double f, double centre, double width) { return 1.0 / (1.0 + std::pow((f - centre) / width, 2)); };
  for (std::size_t s = 0; s < kSyllables; ++s) {
    const std::size_t start = kLeadIn + s * (kSyllable + kGap);
    double phase = 0;
    for (std::size_t i = 0; i < kSyllable; ++i) {
      const double t = double(i) / kRate;
      const double f0 = 110 + 60 * double(i) / kSyllable + 3 * std::sin(2 * std::numbers::pi * 5 * t);
      phase += 2 * std::numbers::pi * f0 / kRate;
      double x = 0;
      for (int h = 1; f0 * h < 4000; ++h) {
        const double f = f0 * h;
        x += (formant(f, 700, 150) + 0.6 * formant(f, 1200, 200) + 0.05) * std::sin(h * phase);
      }
      const double edge = 960;
      const double env = i < edge ? 0.5 - 0.5 * std::cos(std::numbers::pi * double(i) / edge)
                       : i > kSyllable - edge ? 0.5 - 0.5 * std::cos(std::numbers::pi * double(kSyllable - i) / edge)
                                              : 1.0;
      v[start + i] = float(2500 * env * x);
    }
  }
  return v;
}

enum class Colour { Pink, Brown };

// Stationary coloured noise of the given rms: pink from white through the usual set of
// first-order sections (-3 dB per octave), brown as leaky integrated white (-6 dB per octave).
std::vector<float> noise_signal(Colour colour, double rms, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> white(0, 1);
  std::vector<double> x(kTotal);
  double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0, acc = 0;
  for (auto& s : x) {
    const double w = white(rng);
    if (colour == Colour::Pink) {
      b0 = 0.99886 * b0 + w * 0.0555179;
      b1 = 0.99332 * b1 + w * 0.0750759;
      b2 = 0.96900 * b2 + w * 0.1538520;
      b3 = 0.86650 * b3 + w * 0.3104856;
      b4 = 0.55000 * b4 + w * 0.5329522;
      b5 = -0.7616 * b5 - w * 0.0168980;
      s = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
      b6 = w * 0.115926;
    } else {
      acc = 0.995 * acc + w;
      s = acc;
    }
  }
  double e = 0;
  for (double s : x) e += s * s;
  const double scale = rms / std::sqrt(e / double(x.size()));
  std::vector<float> out(kTotal);
  for (std::size_t i = 0; i < kTotal; ++i) out[i] = float(x[i] * scale);
  return out;
}

std::vector<float> add(const std::vector<float>& a, const std::vector<float>& b) {
  std::vector<float> out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] + b[i];
  return out;
}

// The whole signal through one suppressor, frame by frame; the voice probabilities beside it.
std::vector<float> suppress(NoiseSuppressor& ns, const std::vector<float>& in, std::vector<float>* vad = nullptr) {
  std::vector<float> out(in.size());
  for (std::size_t f = 0; f * kFrameSamples < in.size(); ++f) {
    const float p = ns.process_frame(std::span(in).subspan(f * kFrameSamples, kFrameSamples),
                                     std::span(out).subspan(f * kFrameSamples, kFrameSamples));
    if (vad) vad->push_back(p);
  }
  return out;
}

double energy(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double e = 0;
  for (std::size_t i = from; i < to; ++i) e += double(x[i]) * x[i];
  return e;
}

double db(double ratio) { return 10 * std::log10(ratio); }

// Sample ranges away from the syllable edges (60 ms in from each side) where only noise, or
// voice and noise, are present.
struct Span {
  std::size_t from, to;
};
std::vector<Span> gap_centres() {
  std::vector<Span> g;
  for (std::size_t s = 0; s < kSyllables; ++s) {
    const std::size_t end = kLeadIn + s * (kSyllable + kGap) + kSyllable;
    g.push_back({end + 2880, end + kGap - 2880});
  }
  return g;
}
std::vector<Span> syllable_centres() {
  std::vector<Span> g;
  for (std::size_t s = 0; s < kSyllables; ++s) {
    const std::size_t start = kLeadIn + s * (kSyllable + kGap);
    g.push_back({start + 2880, start + kSyllable - 2880});
  }
  return g;
}
// Energy of `x` over the spans, read `delay` samples later (the suppressor's output lags).
double energy_in(const std::vector<float>& x, const std::vector<Span>& spans, std::size_t delay = 0) {
  double e = 0;
  for (auto s : spans) e += energy(x, s.from + delay, s.to + delay);
  return e;
}

// The suppressor's delay, found as the lag (whole samples, up to two frames) at which the
// output best matches the clean voice over the voiced stretches.
std::size_t best_lag(const std::vector<float>& out, const std::vector<float>& voice) {
  std::size_t best = 0;
  double best_c = -1e300;
  for (std::size_t lag = 0; lag <= 2 * kFrameSamples; ++lag) {
    double c = 0;
    for (auto s : syllable_centres())
      for (std::size_t i = s.from; i < s.to; ++i) c += double(out[i + lag]) * voice[i];
    if (c > best_c) best_c = c, best = lag;
  }
  return best;
}

}  // namespace

// Stationary white noise is what the suppressor exists to remove: after it has adapted, the
// output keeps far less energy than the input.
TEST(NoiseSuppressor, AttenuatesStationaryNoise) {
  auto ns = NoiseSuppressor::create();
  ASSERT_TRUE(ns);
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 800.0f);
  const std::size_t frames = 300;  // 3 s
  std::vector<float> in(frames * kFrameSamples), out(in.size());
  for (auto& s : in) s = noise(rng);
  for (std::size_t f = 0; f < frames; ++f) {
    std::span<const float> src(in.data() + f * kFrameSamples, kFrameSamples);
    std::span<float> dst(out.data() + f * kFrameSamples, kFrameSamples);
    float p = ns->process_frame(src, dst);
    EXPECT_GE(p, 0.0f);
    EXPECT_LE(p, 1.0f);
  }
  const std::size_t tail = 200 * kFrameSamples;
  EXPECT_LT(energy(out, tail, out.size()), 0.25 * energy(in, tail, in.size()));
}

// Processing in place works and keeps samples on the 16-bit scale.
TEST(NoiseSuppressor, InPlaceStaysInRange) {
  auto ns = NoiseSuppressor::create();
  ASSERT_TRUE(ns);
  std::vector<float> buf(kFrameSamples);
  for (int f = 0; f < 50; ++f) {
    for (std::size_t i = 0; i < kFrameSamples; ++i)
      buf[i] = 30000.0f * std::sin(2 * std::numbers::pi * 440.0 * double(f * kFrameSamples + i) / 48000.0);
    ns->process_frame(buf, buf);
    for (float s : buf) {
      ASSERT_TRUE(std::isfinite(s));
      ASSERT_LE(std::abs(s), 32768.0f);
    }
  }
}

// Voice in stationary noise, each colour of noise about 15 dB below the voice: after the noise-only
// lead-in, the pauses between syllables lose at least 15 dB of noise, the voiced stretches keep
// their level within 2 dB and gain at least 2 dB of signal to noise, the output lags the input by
// exactly one frame, and the voice probability tells voiced frames from pauses.
TEST(NoiseSuppressor, AttenuatesNoiseAndKeepsVoice) {
  const auto voice = voice_signal();
  const struct {
    Colour colour;
    const char* name;
  } cases[] = {{Colour::Pink, "pink"}, {Colour::Brown, "brown"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto noise = noise_signal(c.colour, 600, 11);
    const auto in = add(voice, noise);
    auto ns = NoiseSuppressor::create();
    ASSERT_TRUE(ns);
    std::vector<float> vad;
    const auto out = suppress(*ns, in, &vad);
    ASSERT_EQ(out.size(), in.size());
    ASSERT_EQ(vad.size(), in.size() / kFrameSamples);
    const std::size_t lag = best_lag(out, voice);
    const double noise_cut = db(energy_in(in, gap_centres()) / energy_in(out, gap_centres(), lag));
    const double voice_change = db(energy_in(out, syllable_centres(), lag) / energy_in(voice, syllable_centres()));
    // Signal to distortion in the voiced stretches: the voice against whatever else the output holds.
    double err = 0;
    for (auto s : syllable_centres())
      for (std::size_t i = s.from; i < s.to; ++i) err += std::pow(double(out[i + lag]) - voice[i], 2);
    const double snr_in = db(energy_in(voice, syllable_centres()) / energy_in(noise, syllable_centres()));
    const double snr_out = db(energy_in(voice, syllable_centres()) / err);
    double vad_voiced = 0, vad_gap = 0;
    for (auto s : syllable_centres()) vad_voiced += vad[(s.from + s.to) / 2 / kFrameSamples] / double(kSyllables);
    for (auto s : gap_centres()) vad_gap += vad[(s.from + s.to) / 2 / kFrameSamples] / double(kSyllables);
    std::printf("[figure] %s noise: delay %zu samples, noise in pauses -%.1f dB, voice %+.1f dB, voice probability %.2f voiced / %.2f pauses, "
                "SNR while voiced %.1f dB in, %.1f dB out\n",
                c.name, lag, noise_cut, voice_change, vad_voiced, vad_gap, snr_in, snr_out);
    EXPECT_EQ(lag, kFrameSamples);
    EXPECT_GE(noise_cut, 15.0);
    EXPECT_GT(voice_change, -2.0);
    EXPECT_LT(voice_change, 2.0);
    EXPECT_GT(snr_out, snr_in + 2.0);
    EXPECT_GT(vad_voiced, 0.8);
    EXPECT_LT(vad_gap, 0.3);
  }
}

// Clean voice goes through at its level; digital silence stays exactly silent, and silence after
// voice and noise is below one step of the 16-bit scale within five frames (the pitch history
// the network keeps) and settles under a tenth of a step.
TEST(NoiseSuppressor, CleanVoiceAndSilence) {
  const auto voice = voice_signal();
  auto ns = NoiseSuppressor::create();
  ASSERT_TRUE(ns);
  const std::vector<float> zeros(50 * kFrameSamples, 0.0f);
  const auto quiet = suppress(*ns, zeros);
  EXPECT_EQ(quiet, zeros) << "silence in, something else out";

  const auto out = suppress(*ns, voice);
  const double change = db(energy_in(out, syllable_centres(), kFrameSamples) / energy_in(voice, syllable_centres()));
  EXPECT_GT(change, -1.0);
  EXPECT_LT(change, 1.0);

  suppress(*ns, add(voice, noise_signal(Colour::Pink, 600, 3)));
  const auto after = suppress(*ns, zeros);
  float loudest = 0, tail = 0;
  for (std::size_t i = 5 * kFrameSamples; i < after.size(); ++i) loudest = std::max(loudest, std::abs(after[i]));
  for (std::size_t i = 20 * kFrameSamples; i < after.size(); ++i) tail = std::max(tail, std::abs(after[i]));
  EXPECT_LT(loudest, 1.0f) << "silence after a signal is not silent";
  EXPECT_LT(tail, 0.1f) << "silence after a signal does not settle";
}

// One frame in, exactly one frame out: the samples beyond the frame are never written, in-place
// processing gives the same result as separate buffers, and full-scale or non-finite input leaves
// the output on the 16-bit scale without spoiling the frames that follow.
TEST(NoiseSuppressor, FrameContract) {
  const auto in = add(voice_signal(), noise_signal(Colour::Pink, 600, 5));
  auto a = NoiseSuppressor::create(), b = NoiseSuppressor::create();
  ASSERT_TRUE(a && b);
  std::vector<float> guarded(kFrameSamples + 16, 12345.0f), inplace(kFrameSamples);
  for (std::size_t f = 0; f < 100; ++f) {
    const auto frame = std::span(in).subspan(f * kFrameSamples, kFrameSamples);
    a->process_frame(frame, std::span(guarded).first(kFrameSamples));
    std::copy(frame.begin(), frame.end(), inplace.begin());
    b->process_frame(inplace, inplace);
    ASSERT_TRUE(std::equal(inplace.begin(), inplace.end(), guarded.begin())) << "frame " << f;
    for (std::size_t i = kFrameSamples; i < guarded.size(); ++i) ASSERT_EQ(guarded[i], 12345.0f);
  }

  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* name;
    float value;
  } odd[] = {{"full scale", 32767.0f}, {"beyond full scale", 1e9f}, {"infinity", -inf}, {"NaN", nan}};
  for (const auto& c : odd) {
    SCOPED_TRACE(c.name);
    auto ns = NoiseSuppressor::create();
    ASSERT_TRUE(ns);
    std::vector<float> frame(kFrameSamples), out(kFrameSamples);
    for (std::size_t i = 0; i < kFrameSamples; ++i) frame[i] = i % 7 == 0 ? c.value : in[kLeadIn + i];
    for (int k = 0; k < 5; ++k) {
      const float p = ns->process_frame(frame, out);
      EXPECT_TRUE(p >= 0.0f && p <= 1.0f) << p;
      for (float s : out) ASSERT_TRUE(std::isfinite(s) && s >= -32768.0f && s <= 32767.0f) << s;
    }
    // The voice still comes through afterwards.
    const auto rest = suppress(*ns, voice_signal());
    const double change = db(energy_in(rest, syllable_centres(), kFrameSamples) / energy_in(voice_signal(), syllable_centres()));
    EXPECT_GT(change, -1.0);
    EXPECT_LT(change, 1.0);
  }
}

// Two suppressors share nothing: frames of two captures interleaved on one thread, or processed
// at the same time on two threads, come out bit for bit as each does through a suppressor of its own.
TEST(NoiseSuppressor, InstancesAreIndependent) {
  const auto voice = voice_signal();
  const std::vector<float> inputs[2] = {add(voice, noise_signal(Colour::Pink, 600, 21)),
                                        noise_signal(Colour::Brown, 2000, 22)};
  std::vector<float> alone[2];
  for (int k = 0; k < 2; ++k) {
    auto ns = NoiseSuppressor::create();
    ASSERT_TRUE(ns);
    alone[k] = suppress(*ns, inputs[k]);
  }

  auto a = NoiseSuppressor::create(), b = NoiseSuppressor::create();
  ASSERT_TRUE(a && b);
  std::vector<float> mixed[2] = {std::vector<float>(kTotal), std::vector<float>(kTotal)};
  for (std::size_t f = 0; f < kTotal / kFrameSamples; ++f) {
    a->process_frame(std::span(inputs[0]).subspan(f * kFrameSamples, kFrameSamples), std::span(mixed[0]).subspan(f * kFrameSamples, kFrameSamples));
    b->process_frame(std::span(inputs[1]).subspan(f * kFrameSamples, kFrameSamples), std::span(mixed[1]).subspan(f * kFrameSamples, kFrameSamples));
  }
  EXPECT_EQ(mixed[0], alone[0]);
  EXPECT_EQ(mixed[1], alone[1]);

  std::vector<float> parallel[2];
  {
    std::vector<std::jthread> threads;
    for (int k = 0; k < 2; ++k)
      threads.emplace_back([&, k] {
        auto ns = NoiseSuppressor::create();
        if (ns) parallel[k] = suppress(*ns, inputs[k]);
      });
  }
  EXPECT_EQ(parallel[0], alone[0]);
  EXPECT_EQ(parallel[1], alone[1]);
}

// The module's own heap grows through its memory-growth import, in place and up to the module's
// 2 GiB limit, beyond which its malloc fails cleanly; its large copies (the other import) move
// overlapping ranges as memmove does.
TEST(RnnoiseModule, HeapGrowthAndLargeCopies) {
  namespace rm = quillamar::noise_suppressor::rnnoise_module;
  rm::init_once();
  Z_rnnoise_instance_t m{};
  Z_a_instance_t host{&m};
  Z_rnnoise_instantiate(&m, &host);
  rm::module_ctors(&m);
  const u32 initial = m.w2c_c.size;
  uint8_t* const base = m.w2c_c.data;

  const u32 big = 4 * initial;
  const u32 p = rm::module_malloc(&m, big);
  ASSERT_NE(p, 0u);
  EXPECT_GE(uint64_t(m.w2c_c.size), uint64_t(p) + big);
  EXPECT_EQ(m.w2c_c.data, base) << "memory moved while growing";
  m.w2c_c.data[p + big - 1] = 7;  // the last byte of the block is backed
  EXPECT_EQ(rm::module_malloc(&m, 0x90000000u), 0u);  // 2.25 GiB
  EXPECT_EQ(Z_aZ_a(&host, 0xFFFFFFFFu), 0u);
  EXPECT_EQ(Z_aZ_a(&host, m.w2c_c.size - 1), 1u);  // already large enough

  std::vector<uint8_t> pattern(100000);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = uint8_t(i * 37 + i / 251);
  for (auto [dest, src] : {std::pair<u32, u32>{p + 1000, p}, {p, p + 1000}}) {
    std::copy(pattern.begin(), pattern.end(), m.w2c_c.data + src);
    Z_aZ_b(&host, dest, src, u32(pattern.size()));
    EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), m.w2c_c.data + dest)) << dest << " <- " << src;
  }
  rm::module_free(&m, p);
  Z_rnnoise_free(&m);
}
