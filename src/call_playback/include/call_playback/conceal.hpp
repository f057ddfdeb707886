#pragma once
// What an output plays when its queue runs dry, and how it comes back. Silence after a sample of
// full amplitude, and full amplitude after silence, are each a step the ear hears as a click, so
// a dry output continues from what it played last (read backwards from the end, so the first
// made-up sample meets the last real one, and forwards again), fading that out over kFadeOut;
// the samples that come after fade in over kFadeIn, cross-fading from the made-up ones still
// sounding. Runs on the device thread: a fixed history, no allocation, no lock, no log.
#include <array>
#include <cstddef>
#include <cstdint>

namespace quillamar::call_playback {

class DryConcealer {
 public:
  static constexpr std::size_t kHistory = 480;  // 10 ms at 48 kHz
  static constexpr std::size_t kFadeOut = 480;  // 10 ms
  static constexpr std::size_t kFadeIn = 240;   // 5 ms
  // The most of the history a spell reads: the samples of the fade-in after it are written
  // behind it meanwhile, and must not reach what is still being read.
  static constexpr std::size_t kMostRead = kHistory - kFadeIn;

  // `block` holds n samples to play, of which the first `got` are real and the rest are to be
  // made up (the queue had no more). Real samples after a dry spell fade in.
  void process(int16_t* block, std::size_t got, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      int16_t v;
      if (i < got) {
        if (rise_ < kFadeIn) {
          if (rise_ == 0) run_ = 0;  // what was played before the spell does not join on
          const float g = float(rise_ + 1) / float(kFadeIn + 1);
          v = clamp(float(block[i]) * g + made_up() * (1.0f - g));
          if (++rise_ == kFadeIn) dry_ = 0;  // the spell is over
        } else {
          v = block[i];
        }
        remember(v);
        last_real_ = true;
      } else {
        // A spell that starts during a fade-in continues from the faded-in samples just played.
        if (last_real_) dry_ = 0;
        last_real_ = false;
        v = clamp(made_up());
        rise_ = 0;
      }
      block[i] = v;
    }
  }
  // The device itself played silence before the samples that come next (the sound server found
  // its buffer empty): they fade in from silence, as after a dry spell of this side's own.
  void after_device_gap() {
    dry_ = kFadeOut;
    rise_ = 0;
    last_real_ = false;
  }
  // True while made-up samples are playing or fading out (for tests and counters).
  bool dry() const { return rise_ < kFadeIn; }

 private:
  // The next made-up sample: the unbroken run of samples played last before the spell, read
  // backwards from its end and forwards again at its start (so that no two neighbours are far
  // apart), fading.
  float made_up() {
    if (dry_ >= kFadeOut) return 0.0f;
    if (dry_ == 0) {  // the spell starts at the newest remembered sample
      mirror_ = pos_;
      span_ = run_ < kMostRead ? run_ : kMostRead;
    }
    if (span_ == 0) {
      ++dry_;
      return 0.0f;
    }
    const std::size_t p = dry_ % (2 * span_);
    const std::size_t back = p < span_ ? p : 2 * span_ - 1 - p;
    const std::size_t at = (mirror_ + kHistory - 1 - back) % kHistory;
    const float g = float(kFadeOut - dry_) / float(kFadeOut + 1);
    ++dry_;
    return float(history_[at]) * g;
  }
  // Made-up samples are not remembered as if they were real.
  void remember(int16_t v) {
    history_[pos_] = v;
    pos_ = (pos_ + 1) % kHistory;
    if (run_ < kHistory) ++run_;
  }
  static int16_t clamp(float x) { return int16_t(x > 32767.0f ? 32767.0f : x < -32768.0f ? -32768.0f : x); }

  std::array<int16_t, kHistory> history_{};
  std::size_t pos_ = 0, mirror_ = 0;
  // Samples remembered since the last spell (at most kHistory); the silence before the first
  // sample counts as played.
  std::size_t run_ = kHistory;
  std::size_t span_ = 0;         // samples this spell reads
  std::size_t dry_ = 0;          // samples made up since the queue ran dry
  std::size_t rise_ = kFadeIn;   // samples into the fade-in; kFadeIn: none under way
  bool last_real_ = true;
};

}  // namespace quillamar::call_playback
