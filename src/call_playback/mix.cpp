/*
 * Sums the audio of several playback rings into one device stream. A thread started by the
 * constructor runs the shared output loop, which holds the stream open while there are sources,
 * and the device callback ends up in mix(). Sources come and go under m_, but the callback takes
 * no lock: it reads raw pointers from slots_, whose receivers owners_ keeps alive. passes_ ties
 * the two together, being odd while a pass runs, so remove() can wait a pass out before it lets a
 * receiver go.
 */
#include "call_playback/mix.hpp"

#include <algorithm>

#include "base/runtime.hpp"
#include "thread_priority/thread_priority.hpp"

namespace quillamar::call_playback {
namespace ad = audio_device;

OutputMix::OutputMix(std::optional<std::string> output_label, std::optional<std::filesystem::path> prefs_path,
                     OutputTiming timing) {
  thread_ = std::jthread([this, output_label = std::move(output_label), prefs_path = std::move(prefs_path),
                          timing](std::stop_token st) {
    name_current_thread("qm-output-mix");
    OutputFill fill = output_fill(this);
    fill.sources = [this] { return sources(); };
    const auto wait = [this](std::stop_token token) {
      std::unique_lock lock(m_);
      changed_.wait(lock, token, [this] { return count_ > 0 || stopped_; });
      return !token.stop_requested() && !stopped_;
    };
    // A failed open is given up only without a prefs path, as a track's own output does; a mix
    // then tries again when a source comes next.
    for (;;) {
      run_output_loop(st, fill, [] { return false; }, wait, output_label, prefs_path, timing);
      std::unique_lock lock(m_);
      // Compares the running total of adds, not count_: one source removed and another added
      // leaves count_ as it was, yet is a reason to try again.
      const std::size_t before = added_;
      changed_.wait(lock, st, [&] { return added_ != before || stopped_; });
      if (st.stop_requested() || stopped_) return;
    }
  });
}

std::optional<std::size_t> OutputMix::add(std::shared_ptr<PlaybackReceiver> receiver) {
  std::lock_guard lock(m_);
  if (stopped_ || !receiver) return std::nullopt;
  for (std::size_t i = 0; i < kMaxSources; ++i) {
    if (owners_[i]) continue;
    // The owner is in place before the pointer is published, so a callback never finds a ring that
    // nobody here holds.
    owners_[i] = std::move(receiver);
    slots_[i].store(owners_[i]->ring.get());
    ++count_;
    ++added_;
    changed_.notify_all();
    return i;
  }
  return std::nullopt;
}

void OutputMix::remove(std::size_t slot) {
  if (slot >= kMaxSources) return;
  // Declared outside the locked block, so a receiver whose last owner is the mix is destroyed
  // after m_ is released.
  std::shared_ptr<PlaybackReceiver> gone;
  {
    std::lock_guard lock(m_);
    if (!owners_[slot]) return;
    slots_[slot].store(nullptr);
    // A callback that had already taken the source finishes its pass first. Both sides are
    // sequentially consistent: a pass that begins after this load sees the empty slot.
    const uint64_t pass = passes_.load();
    // An odd value such as 7 means a pass is under way, and 8 ends the wait; an even value needs
    // none.
    if (pass & 1)
      while (passes_.load() == pass) std::this_thread::yield();
    gone = std::move(owners_[slot]);
    --count_;
    changed_.notify_all();
  }
}

std::size_t OutputMix::sources() const {
  std::lock_guard lock(m_);
  return count_;
}

void OutputMix::stop() {
  {
    std::lock_guard lock(m_);
    stopped_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void OutputMix::mix(int16_t* out, std::size_t n) {
  passes_.fetch_add(1);
  // Wide enough that nothing overflows before the final clamp: 30000 + 30000 stays 60000 here and
  // leaves as 32767.
  int32_t sum[256];
  int16_t part[256];
  for (std::size_t done = 0; done < n;) {
    const std::size_t want = std::min<std::size_t>(n - done, std::size(sum));
    std::fill_n(sum, want, 0);
    for (auto& slot : slots_) {
      PlaybackRing* ring = slot.load();
      if (!ring) continue;
      if (gap_) ring->after_device_gap();
      ring->read_played(part, want);
      for (std::size_t i = 0; i < want; ++i) sum[i] += part[i];
    }
    for (std::size_t i = 0; i < want; ++i) out[done + i] = int16_t(std::clamp<int32_t>(sum[i], -32768, 32767));
    done += want;
    gap_ = false;
  }
  passes_.fetch_add(1);
}

void fill_output_direct(OutputMix& mix, std::atomic<uint32_t>* beep, std::size_t channels, ad::SampleFormat format,
                        void* buffer, std::size_t samples) {
  thread_priority::raise_audio_thread_priority();
  fill_device_blocks(beep, channels, format, buffer, samples,
                     [&mix](int16_t* block, std::size_t want) { mix.mix(block, want); });
}

void fill_output_resampled(OutputMix& mix, ResamplerState& st, std::atomic<uint32_t>* beep, std::size_t channels,
                           ad::SampleFormat format, void* buffer, std::size_t samples) {
  thread_priority::raise_audio_thread_priority();
  const std::size_t ch = std::max<std::size_t>(channels, 1);
  const std::size_t frames = samples / ch;
  const std::size_t n_in = st.in_buf.size();
  // Converts chunk by chunk only until the request is covered. The second condition stops while a
  // whole chunk still fits under out_limit, so push_converted() has nothing to trim here.
  while (st.out_size < frames && st.out_size + st.out_buf.size() <= st.out_limit) {
    const std::size_t take = n_in - st.in_fill;
    // mix() delivers exactly what is asked, silence included, so each turn completes one input
    // chunk.
    mix.mix(st.scratch.data(), take);
    for (std::size_t i = 0; i < take; ++i) st.in_buf[st.in_fill + i] = double(st.scratch[i]) / 32768.0;
    st.converter->process(st.in_buf, st.out_buf);
    st.in_fill = 0;
    push_converted(st);
  }
  // Only a request longer than the converted ring can hold finds it empty; every source has
  // already counted its own shortfall.
  play_converted(st, beep, channels, format, buffer, samples);
}

}  // namespace quillamar::call_playback
