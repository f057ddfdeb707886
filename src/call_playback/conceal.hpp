#pragma once
// What an output plays when its queue runs dry, and how it comes back. Silence after a sample of
// full amplitude, and full amplitude after silence, are each a step the ear hears as a click, so
// a dry output continues from what it played last (read backwards from the end, so the first
// made-up sample meets the last real one), fading that out over kFadeOut; the samples that come
// after fade in over kFadeIn, cross-fading from the made-up ones still sounding. Runs on the
// device thread: a fixed history, no allocation, no lock, no log.
#include <array>
#include <cstddef>
#include <cstdint>

namespace quillamar::call_playback {

class DryConcealer {
 public:
  static constexpr std::size_t kHistory = 480;  // 10 ms at 48 kHz
  static constexpr std::size_t kFadeOut = 480;  // 10 ms
  static constexpr std::size_t kFadeIn = 240;   // 5 ms

  // `block` holds n samples to play, of which the first `got` are real and the rest are to be
  // made up (the queue had no more). Real samples after a dry spell fade in.
  void process(int16_t* block, std::size_t got, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      int16_t v;
      if (i < got) {
        const float real = float(block[i]);
        if (rise_ < kFadeIn) {
          const float g = float(rise_ + 1) / float(kFadeIn + 1);
          v = clamp(real * g + made_up() * (1.0f - g));
          if (++rise_ == kFadeIn) dry_ = 0;  // the spell is over
        } else {
          v = block[i];
        }
      } else {
        v = clamp(made_up());
        rise_ = 0;
      }
      remember(v);
      block[i] = v;
    }
  }
  // True while made-up samples are playing or fading out (for tests and counters).
  bool dry() const { return rise_ < kFadeIn; }

 private:
  // The next made-up sample: the history read backwards from where the dry spell began, fading.
  float made_up() {
    if (dry_ >= kFadeOut) return 0.0f;
    if (dry_ == 0) mirror_ = pos_;  // the spell starts at the newest remembered sample
    const std::size_t back = dry_ % kHistory;
    const std::size_t at = (mirror_ + 2 * kHistory - 1 - back) % kHistory;
    const float g = float(kFadeOut - dry_) / float(kFadeOut + 1);
    ++dry_;
    return float(spell_[at]) * g;
  }
  void remember(int16_t v) {
    // What was played before the spell stays put while it lasts; the made-up samples are not
    // read back as if they were real.
    if (dry_ == 0) {
      spell_[pos_] = v;
      pos_ = (pos_ + 1) % kHistory;
    }
  }
  static int16_t clamp(float x) { return int16_t(x > 32767.0f ? 32767.0f : x < -32768.0f ? -32768.0f : x); }

  std::array<int16_t, kHistory> spell_{};
  std::size_t pos_ = 0, mirror_ = 0;
  std::size_t dry_ = 0;          // samples made up since the queue ran dry
  std::size_t rise_ = kFadeIn;   // samples into the fade-in; kFadeIn: none under way
};

}  // namespace quillamar::call_playback
