#pragma once
// The playback output thread of one remote track and its device callbacks: opens the device
// chosen by label, converts 48 kHz to the device rate where needed, copies each mono sample to
// every channel, follows the output label through the process's shared watcher of the prefs file
// (reopening with a short test beep when it changes) and reopens a stream the device layer
// reported broken. The callbacks never allocate, lock or log.
#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "audio_device/audio_device.hpp"
#include "call_playback/conceal.hpp"
#include "call_playback/playback_channel.hpp"
#include "base/result.hpp"
#include "resampler/fft_resampler.hpp"

namespace quillamar::call_playback {

// What an output stream asks of the device (audio_device::StreamConfig); 0: the device layer's.
struct OutputTiming {
  uint32_t period_us = 0;  // handed over per callback
  uint32_t buffer_us = 0;  // kept buffered ahead of the device
  bool request_each_period = false;  // the device at one period, the stream holding the buffer
};

// A voice channel's one output stream for all its members: a request of the sound server per 20 ms
// frame, and three frames of buffer, so that the server leaves the device 10 ms of its own rather
// than running it at its shortest latency for every member's machine.
inline constexpr OutputTiming kVoiceOutputTiming{20'000, 60'000};

// The buffer an output stream asks the sound server for, raised when the server finds the stream
// empty (each underflow is a gap of silence the listener hears) and lowered again after a quiet
// spell: up at once by kStepUs for each underflow seen (at most two steps a look), down by
// kDownStepUs after each kQuietMs without one; never below where it started, never more than
// kMostAboveStartUs above it nor above kMostUs (or the start, when that is more). Idle machines
// never see it move, so the delay stays.
// Two rules keep a loaded machine from paying a gap for every lesson:
// - A step down that the next underflow answers within kQuietMs was one step too far: the buffer
//   it came down from is held as the least for kHoldMs (each such answer starts the hold again),
//   so it does not saw between the two every 20 s with a gap at each low.
// - Underflows that keep coming at the most (the first one kProveMs or more after the buffer last
//   moved: not the rest of the burst that took it there) say the scheduling this machine gives
//   the sound server needs more: the most rises by kDownStepUs each time, up to
//   kMostAboveStartUs + kExtraAboveStartUs above the start and never above kMostRaisedUs (so a
//   voice channel's 60 ms, which starts at kMostUs, can still take up to 25 ms more).
class OutputBufferAdapter {
 public:
  static constexpr uint32_t kStepUs = 10'000;
  static constexpr uint32_t kDownStepUs = 5'000;
  static constexpr uint32_t kMostUs = 60'000;
  static constexpr uint32_t kMostAboveStartUs = 15'000;
  static constexpr uint32_t kExtraAboveStartUs = 10'000;
  static constexpr uint32_t kMostRaisedUs = 100'000;
  static constexpr uint64_t kQuietMs = 20'000;
  static constexpr uint64_t kHoldMs = 300'000;
  static constexpr uint64_t kProveMs = 1'000;
  explicit OutputBufferAdapter(uint32_t start_us)
      : start_(start_us), now_(start_us), most_(std::max(start_us, std::min(kMostUs, start_us + kMostAboveStartUs))) {}
  // `underflows`: counted since the stream opened. Answers the buffer to ask for when it changes.
  std::optional<uint32_t> update(uint64_t underflows, uint64_t now_ms);
  uint32_t buffer_us() const { return now_; }
  uint64_t growths() const { return growths_; }

 private:
  uint32_t start_, now_, most_;
  uint64_t seen_ = 0, growths_ = 0;
  std::optional<uint64_t> quiet_since_;
  uint64_t moved_at_ = 0;                  // when the buffer last changed
  std::optional<uint64_t> lowered_at_;     // the last step down, until an underflow or a quiet spell after it
  uint32_t held_ = 0;                      // the least while the hold lasts (0: none)
  uint64_t held_until_ = 0;
};

// The whole buffer a stream of this timing starts with (the device layer's default is two
// 10 ms periods).
uint32_t start_buffer_us(OutputTiming timing);

// The device value of a 16-bit sample, written at `index` of an interleaved buffer.
void write_sample_as(audio_device::SampleFormat format, void* buffer, std::size_t index, int16_t s);
bool output_format_supported(audio_device::SampleFormat format);
// One mono sample to every channel of frame `frame`.
void write_frame(audio_device::SampleFormat format, void* buffer, std::size_t frame, std::size_t channels, int16_t s);
// The sample with the test beep added while one plays (`beep` counts its frames; none: as is).
int16_t with_beep(int16_t s, std::atomic<uint32_t>* beep);

// The test beep's value for the frame counted n (two 25 ms bursts of 1100 Hz, 3,100 frames).
int32_t beep_value(uint32_t n);

// 48 kHz in the first supported format by preference, else the device's default configuration.
Result<audio_device::StreamConfig> choose_output_config(const audio_device::Device& device);

// The 48 kHz to device-rate path of one stream. Every buffer is sized when the stream opens; the
// device callback only fills and drains them.
struct ResamplerState {
  std::unique_ptr<resampler::FftResampler> converter;
  std::vector<double> in_buf, out_buf;
  std::vector<int16_t> scratch;  // samples taken from the channel, at most one chunk
  std::size_t in_fill = 0;       // 48 kHz samples in in_buf waiting for a whole chunk
  std::vector<int16_t> out_ring; // converted samples: a ring of out_limit + one chunk
  std::size_t out_head = 0, out_size = 0;
  std::size_t out_limit = 0;     // device-rate samples kept at most (drift protection)
  // Set by the callback, logged by the output thread (the callback never logs).
  std::atomic<std::size_t> first_trim{0};
  bool trim_logged = false;
  DryConcealer concealer;  // the converted ring running dry
  bool played = false;

  std::size_t pending() const { return in_fill; }
  std::size_t queued() const { return out_size; }
  static Result<std::unique_ptr<ResamplerState>> create(uint32_t device_rate);
};

// Fills an interleaved device buffer of `samples` values 256 frames at a time: `read(block, n)`
// puts the next n mono samples into block; each goes to every channel, with the beep added.
template <class Read>
void fill_device_blocks(std::atomic<uint32_t>* beep, std::size_t channels, audio_device::SampleFormat format,
                        void* buffer, std::size_t samples, Read&& read) {
  const std::size_t ch = channels ? channels : 1;
  const std::size_t frames = samples / ch;
  int16_t block[256];
  for (std::size_t f = 0; f < frames;) {
    const std::size_t want = frames - f < std::size(block) ? frames - f : std::size(block);
    read(block, want);
    for (std::size_t i = 0; i < want; ++i, ++f) write_frame(format, buffer, f, ch, with_beep(block[i], beep));
  }
}

void fill_output_direct(PlaybackReceiver& rx, std::atomic<uint32_t>* beep, std::size_t channels,
                        audio_device::SampleFormat format, void* buffer, std::size_t samples);
// Takes every waiting sample, converting each whole chunk; the oldest converted samples go when
// more than out_limit wait.
void drain_pcm_to_resampler(PlaybackReceiver& rx, ResamplerState& st);
// Moves a converted chunk (st.out_buf) into the converted ring; the oldest go past out_limit.
void push_converted(ResamplerState& st);
void fill_output_resampled(PlaybackReceiver& rx, ResamplerState& st, std::atomic<uint32_t>* beep, std::size_t channels,
                           audio_device::SampleFormat format, void* buffer, std::size_t samples);
// Plays the converted ring into a device buffer; answers how many frames found it empty.
std::size_t play_converted(ResamplerState& st, std::atomic<uint32_t>* beep, std::size_t channels,
                           audio_device::SampleFormat format, void* buffer, std::size_t samples);
// Logs what the callbacks recorded (the first trim of the converted queue); off the device thread.
void report_resampler_events(ResamplerState& st);

// What one output stream plays, as its device callbacks fill a buffer: at 48 kHz (`direct`) or
// through the converter (`resampled`). A mix also says how many sources it plays now.
struct OutputFill {
  std::function<void(std::atomic<uint32_t>* beep, std::size_t channels, audio_device::SampleFormat format,
                     void* buffer, std::size_t samples)>
      direct;
  std::function<void(ResamplerState& st, std::atomic<uint32_t>* beep, std::size_t channels,
                     audio_device::SampleFormat format, void* buffer, std::size_t samples)>
      resampled;
  std::function<std::size_t()> sources;
  // Device callback, before a fill: the device played silence of its own since the last one.
  std::function<void()> device_gap;
};

// What follows a gap the device played (the sound server found the stream empty) fades in.
// (A mix's overload is beside it.)
inline void device_gap(PlaybackReceiver& rx) { rx.ring->after_device_gap(); }

// The fill functions of what a stream plays (`source`: a pointer to a track's receiver or to a
// mix; each has its fill_output_direct and fill_output_resampled).
template <class P>
OutputFill output_fill(P source) {
  OutputFill fill;
  fill.direct = [source](std::atomic<uint32_t>* beep, std::size_t ch, audio_device::SampleFormat f, void* buf,
                         std::size_t n) { fill_output_direct(*source, beep, ch, f, buf, n); };
  fill.resampled = [source](ResamplerState& st, std::atomic<uint32_t>* beep, std::size_t ch,
                            audio_device::SampleFormat f, void* buf,
                            std::size_t n) { fill_output_resampled(*source, st, beep, ch, f, buf, n); };
  fill.device_gap = [source] { device_gap(*source); };
  return fill;
}

// The output thread's body: opens the stream, follows the label, reopens a broken stream, until
// `st` is stopped or `stopped()` is true. With `wait_for_sources` (a mix), no stream is open
// while the mix has no source; the loop waits in it (false: stop).
void run_output_loop(std::stop_token st, const OutputFill& fill, const std::function<bool()>& stopped,
                     const std::function<bool(std::stop_token)>& wait_for_sources,
                     std::optional<std::string> output_label, std::optional<std::filesystem::path> prefs_path,
                     OutputTiming timing);

// Runs until `st` is stopped or a stop flag is set. With a prefs path, the label is followed
// through the process's shared watcher of that file.
void playback_output_thread(std::stop_token st, std::shared_ptr<PlaybackReceiver> receiver,
                            std::shared_ptr<std::atomic<bool>> call_ended,
                            std::shared_ptr<std::atomic<bool>> session_switched, std::optional<std::string> output_label,
                            std::optional<std::filesystem::path> prefs_path, OutputTiming timing = {});

}  // namespace quillamar::call_playback
