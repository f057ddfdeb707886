#include "call_playback/conceal.hpp"

#include <cmath>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "audio_diagnostic/glitches.hpp"
#include "call_playback/playback_channel.hpp"

using namespace quillamar;
using namespace quillamar::call_playback;

namespace {

// A -9 dBFS 1 kHz tone, sample k.
int16_t tone(std::size_t k) {
  return int16_t(std::lround(std::pow(10.0, -9.0 / 20.0) * 32767.0 * std::sin(2.0 * M_PI * 1000.0 * double(k) / 48000.0)));
}

// The largest jump between neighbouring samples; the clean tone's own is about 1,520.
int largest_step(const std::vector<int16_t>& v) {
  int m = 0;
  for (std::size_t i = 1; i < v.size(); ++i) m = std::max(m, std::abs(int(v[i]) - int(v[i - 1])));
  return m;
}

}  // namespace

// The tone goes through a playback ring into an output that asks for 240 samples a time; the
// sender stops for `gap` samples' worth of callbacks, then sends on. Whatever the gap, no step is
// larger than the tone makes by itself plus a little; a short gap leaves no silence at all, and
// once the fade-in has passed the tone plays exactly as sent.
TEST(DryConcealer, AnUnderrunFadesOutAndInWithoutAStep) {
  struct Case { std::size_t gap; bool silence_expected; };
  const Case cases[] = {{1, false}, {96, false}, {240, false}, {480, false}, {960, true}, {4800, true}};
  for (const auto& c : cases) {
    auto ch = make_playback_channel(48'000);
    auto& g = audio_diagnostic::glitch_counters();
    const uint64_t spells = g.playoutUnderruns.load();
    std::size_t k = 0;
    auto send_ms = [&](std::size_t samples) {
      for (std::size_t done = 0; done < samples; done += 480) {
        std::vector<int16_t> f(480);
        for (auto& x : f) x = tone(k++);
        ASSERT_TRUE(ch.sender->try_send(f));
      }
    };
    std::vector<int16_t> played;
    auto play = [&](std::size_t n) {
      std::vector<int16_t> b(n);
      ch.receiver->ring->read_played(b.data(), n);
      played.insert(played.end(), b.begin(), b.end());
    };
    send_ms(4800);
    play(4800);
    play(c.gap);  // nothing waiting: made up
    const std::size_t resumed_at = played.size();
    send_ms(4800);
    play(4800);
    EXPECT_LT(largest_step(played), 1700) << "gap " << c.gap;
    std::size_t zeros = 0, longest = 0;
    for (int16_t v : played) longest = std::max(longest, zeros = v == 0 ? zeros + 1 : 0);
    EXPECT_EQ(longest >= 48, c.silence_expected) << "gap " << c.gap << ": " << longest << " zeros in a row";
    for (std::size_t i = resumed_at + DryConcealer::kFadeIn; i < played.size(); ++i)
      ASSERT_EQ(played[i], tone(4800 + (i - resumed_at))) << "gap " << c.gap << " at " << i;
    EXPECT_EQ(g.playoutUnderruns.load() - spells, 1u) << "one spell, counted once";
    EXPECT_EQ(ch.sender->missed(), c.gap);
  }
}

// Before anything has played there is nothing to continue: silence, no fade into the first samples.
TEST(DryConcealer, TheFirstSamplesPlayAsSent) {
  auto ch = make_playback_channel(4800);
  std::vector<int16_t> b(100);
  const uint64_t spells = audio_diagnostic::glitch_counters().playoutUnderruns.load();
  EXPECT_EQ(ch.receiver->ring->read_played(b.data(), b.size()), 0u);
  EXPECT_EQ(b, std::vector<int16_t>(100, 0));
  ASSERT_TRUE(ch.sender->try_send(std::vector<int16_t>(10, 20000)));
  EXPECT_EQ(ch.receiver->ring->read_played(b.data(), 10), 10u);
  EXPECT_EQ(std::vector<int16_t>(b.begin(), b.begin() + 10), std::vector<int16_t>(10, 20000));
  EXPECT_EQ(audio_diagnostic::glitch_counters().playoutUnderruns.load(), spells);
}

// Spells close together (the queue refilled for less than the history between them, as under
// load): the second continues from what played since the first, never across the first spell's
// edge into older audio, and no step is larger than the tone makes. The parts: played samples,
// made-up samples, and so on.
TEST(DryConcealer, SpellsCloseTogetherMakeNoStep) {
  const std::vector<std::vector<std::size_t>> cases = {
      {4800, 300, 60, 200, 30, 700, 2400}, {4800, 50, 250, 50, 250, 50, 2400}, {4800, 700, 1, 700, 5, 3, 2400}};
  for (const auto& parts : cases) {
    DryConcealer c;
    std::vector<int16_t> played;
    std::size_t k = 0;
    for (std::size_t p = 0; p < parts.size(); ++p) {
      std::vector<int16_t> b(parts[p]);
      const bool real = p % 2 == 0;
      if (real)
        for (auto& x : b) x = tone(k++);
      c.process(b.data(), real ? b.size() : 0, b.size());
      played.insert(played.end(), b.begin(), b.end());
    }
    EXPECT_LT(largest_step(played), 1700) << parts[1] << " " << parts[2];
  }
}
