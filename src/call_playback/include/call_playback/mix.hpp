#pragma once
// One output stream for the remote tracks of a voice channel: every member's playback channel is
// a source of the mix, and the stream's device callback reads each source and plays their sum.
// Each source keeps its own queue, trim and underrun count exactly as with a stream of its own;
// only the device stream is shared. The sound server then wakes this process once per period for
// the whole channel instead of once per member and period, which was a third of a member's CPU
// with seven others in the channel.
// The output thread opens the stream when the first source comes and closes it when the last one
// goes; it follows the output label and reopens a broken stream as a track's own output does.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "call_playback/output.hpp"
#include "call_playback/playback_channel.hpp"

namespace quillamar::call_playback {

class OutputMix {
 public:
  static constexpr std::size_t kMaxSources = 32;

  // The stream uses the device layer's period and buffer unless `timing` gives them.
  OutputMix(std::optional<std::string> output_label, std::optional<std::filesystem::path> prefs_path,
            OutputTiming timing = {});
  ~OutputMix() { stop(); }
  OutputMix(const OutputMix&) = delete;
  OutputMix& operator=(const OutputMix&) = delete;

  // A new source; none when the mix is full or stopped.
  std::optional<std::size_t> add(std::shared_ptr<PlaybackReceiver> receiver);
  // Once this returns, no device callback reads that source any more and its receiver is released.
  void remove(std::size_t slot);
  std::size_t sources() const;
  // Stops the output thread; returns once the stream is closed.
  void stop();

  // Device callback: the sum of `n` samples of every source (saturated); a source with fewer
  // waiting fades out into silence for the rest (and in again after it) and counts it as missed,
  // as its own stream would.
  void mix(int16_t* out, std::size_t n);
  // Device callback: the device played silence of its own before the next mix; every source's
  // next samples fade in from it.
  void after_device_gap() { gap_ = true; }

 private:
  std::array<std::atomic<PlaybackRing*>, kMaxSources> slots_{};
  std::atomic<uint64_t> passes_{0};  // odd while a callback mixes
  bool gap_ = false;                  // device callback only
  mutable std::mutex m_;
  std::condition_variable_any changed_;
  std::array<std::shared_ptr<PlaybackReceiver>, kMaxSources> owners_;
  std::size_t count_ = 0;
  std::size_t added_ = 0;  // sources added so far
  bool stopped_ = false;
  std::jthread thread_;
};

inline void device_gap(OutputMix& mix) { mix.after_device_gap(); }

// The device callbacks of a mix's stream.
void fill_output_direct(OutputMix& mix, std::atomic<uint32_t>* beep, std::size_t channels,
                        audio_device::SampleFormat format, void* buffer, std::size_t samples);
// Converts only as many whole chunks of the mix as the device asked for: taking more would play
// one source's waiting samples while another's were still on their way.
void fill_output_resampled(OutputMix& mix, ResamplerState& st, std::atomic<uint32_t>* beep, std::size_t channels,
                           audio_device::SampleFormat format, void* buffer, std::size_t samples);

}  // namespace quillamar::call_playback
