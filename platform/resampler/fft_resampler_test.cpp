/*
 * Checks the chunk arithmetic and then the audible result of a conversion from 48000 Hz. convert
 * feeds a continuous sine through a converter chunk by chunk and joins the output; the tests then
 * measure that signal, either against a fitted sine or by its remaining energy. The first chunks
 * are left out of the measurements because the filter is still filling from silence.
 */
#include "resampler/fft_resampler.hpp"

#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

using namespace quillamar::resampler;

TEST(ChunkSizes, FromRatesAndRequestedChunk) {
  struct Case { uint32_t out_rate; std::size_t in, out; };
  // For 16000 the input step is 3, so 256 / 3 = 85.33 rounds up to 86 steps: 258 in and 86 out.
  const Case cases[] = {{44100, 320, 294}, {96000, 256, 512}, {16000, 258, 86},
                        {48000, 256, 256}, {22050, 320, 147}, {8000, 258, 43}, {32000, 258, 172}};
  for (const auto& c : cases) {
    auto s = chunk_sizes(48000, c.out_rate, 256);
    ASSERT_TRUE(s) << c.out_rate;
    EXPECT_EQ(s->in, c.in) << c.out_rate;
    EXPECT_EQ(s->out, c.out) << c.out_rate;
  }
  EXPECT_FALSE(chunk_sizes(48000, 0, 256));
  EXPECT_FALSE(FftResampler::create(48000, 0, 256));
}

namespace {
// Least-squares fit of a sine of known frequency; returns the signal-to-residual ratio in dB.
double sine_snr_db(const std::vector<double>& y, double freq, double rate, std::size_t from) {
  double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
  for (std::size_t i = from; i < y.size(); ++i) {
    double s = std::sin(2 * std::numbers::pi * freq * i / rate), c = std::cos(2 * std::numbers::pi * freq * i / rate);
    ss += s * s; cc += c * c; sc += s * c; ys += y[i] * s; yc += y[i] * c;
  }
  // Solves the two normal equations for the sine and cosine weights. Fitting both makes the result
  // independent of phase, so the filter's delay need not be known.
  const double det = ss * cc - sc * sc;
  const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
  double sig = 0, err = 0;
  for (std::size_t i = from; i < y.size(); ++i) {
    double fit = a * std::sin(2 * std::numbers::pi * freq * i / rate) + b * std::cos(2 * std::numbers::pi * freq * i / rate);
    sig += fit * fit;
    err += (y[i] - fit) * (y[i] - fit);
  }
  return 10 * std::log10(sig / err);
}

std::vector<double> convert(FftResampler& r, double freq, std::size_t chunks) {
  std::vector<double> in(r.input_frames()), out(r.output_frames()), all;
  for (std::size_t c = 0; c < chunks; ++c) {
    for (std::size_t i = 0; i < in.size(); ++i)
      in[i] = 0.5 * std::sin(2 * std::numbers::pi * freq * double(c * in.size() + i) / 48000.0);
    r.process(in, out);
    all.insert(all.end(), out.begin(), out.end());
  }
  return all;
}
}  // namespace

// A speech-band sine keeps its level and comes out clean at every device rate we expect.
TEST(FftResampler, SineSurvivesConversion) {
  for (uint32_t rate : {44100u, 96000u, 16000u, 32000u}) {
    auto r = FftResampler::create(48000, rate, 256);
    ASSERT_TRUE(r) << rate;
    auto y = convert(**r, 1000.0, 200);
    const std::size_t skip = 4 * (*r)->output_frames();
    EXPECT_GT(sine_snr_db(y, 1000.0, rate, skip), 60.0) << rate;
    double peak = 0;
    for (std::size_t i = skip; i < y.size(); ++i) peak = std::max(peak, std::abs(y[i]));
    EXPECT_NEAR(peak, 0.5, 0.01) << rate;
  }
}

// A tone above the output's Nyquist frequency must be filtered out, not folded into the band.
TEST(FftResampler, RejectsToneAboveOutputNyquist) {
  auto r = FftResampler::create(48000, 16000, 256);
  ASSERT_TRUE(r);
  // At 16000 Hz output the Nyquist frequency is 8000 Hz, so an unfiltered 12000 Hz tone would fold
  // to 4000 Hz.
  auto y = convert(**r, 12000.0, 200);
  double e = 0;
  for (std::size_t i = 4 * (*r)->output_frames(); i < y.size(); ++i) e += y[i] * y[i];
  const double rms = std::sqrt(e / double(y.size() - 4 * (*r)->output_frames()));
  // The input's RMS is 0.5 / sqrt(2), about 0.354, which puts the limit near 0.00035.
  EXPECT_LT(rms, 0.5 / std::sqrt(2.0) * 1e-3);  // more than 60 dB down
}
