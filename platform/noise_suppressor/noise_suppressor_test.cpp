#include "noise_suppressor/noise_suppressor.hpp"

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

using quillamar::noise_suppressor::kFrameSamples;
using quillamar::noise_suppressor::NoiseSuppressor;

namespace {
double energy(const std::vector<float>& v, std::size_t from) {
  double e = 0;
  for (std::size_t i = from; i < v.size(); ++i) e += double(v[i]) * v[i];
  return e;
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
  EXPECT_LT(energy(out, tail), 0.25 * energy(in, tail));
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
