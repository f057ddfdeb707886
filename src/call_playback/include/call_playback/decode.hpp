#pragma once
// Remote playback: one pipeline per remote audio track (playback channel, decode task, output
// thread). The decode task reads RTP, decodes Opus, shapes the samples (DC blocker, expander,
// fade-in) and queues them, optionally holding the queue under a soft cap.
//
// Who runs what: the decode task of each remote track runs on the media thread (or the executor
// its owner gives) and never blocks it; the output thread of a playback owns its device stream; the
// device callback only reads whole frames from the preallocated playback ring, never allocating,
// locking or logging. A RemotePlayback is owned by its session's CallMedia; stop() returns once the
// task and the output thread are gone.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "call_playback/mix.hpp"
#include "call_playback/output.hpp"
#include "call_playback/playback_channel.hpp"
#include "call_playback/remote_track.hpp"

struct OpusDecoder;

namespace quillamar::call_playback {

inline constexpr std::size_t kFrameSamples = 960;
inline constexpr std::size_t kRelayCapacity = 26'880;

// Handle of a started decode task; cancel() makes it end at its next wait, silently.
struct DecodeTaskHandle {
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  void cancel() const { cancelled->store(true); }
};

struct PlaybackControl {
  std::shared_ptr<std::atomic<bool>> call_ended;        // required
  std::shared_ptr<std::atomic<bool>> session_switched;  // required
  std::shared_ptr<std::atomic<bool>> remote_audio;      // optional
  std::shared_ptr<std::mutex> task_slot_mutex;          // optional, with task_slot
  std::shared_ptr<std::optional<DecodeTaskHandle>> task_slot;
  std::shared_ptr<std::atomic<bool>> relay_buffer;      // optional
  OutputTiming device_timing;                           // the output's period and buffer
};

// y = 0.999 y' + (x - x'), per sample, state kept across frames.
class DcBlocker {
 public:
  void process(std::span<float> frame);

 private:
  float prev_in_ = 0.0f, prev_out_ = 0.0f;
};

// Frames quieter than rms 0.0025 (and not silent) are scaled by (rms / 0.0025)^2.
void expand_frame(std::span<float> frame);

// The first 4,800 queued samples ramp from 1/4800 to 1.
class FadeIn {
 public:
  float gain() const { return remaining_ > 0 ? float(4801 - remaining_) / 4800.0f : 1.0f; }
  void advance() {
    if (remaining_ > 0) --remaining_;
  }

 private:
  uint32_t remaining_ = 4800;
};

// gain x sample x 32767, clamped, truncated toward zero.
int16_t to_i16(float sample, float gain);

// Holds the playback queue near what the arrival jitter needs. The output drains the queue in
// real time, so frames that arrive in a burst (after a stall of the network, the sender or this
// machine, or a backlog of packets read late from the track), and the silence the output plays
// when a packet comes late, would otherwise stay queued, as delay, for the rest of the call.
// Asked once per decoded frame with what is queued before it goes in: over each `window` of
// frames the least that was queued is slack that the jitter did not need, and what of it is above
// the slack is left out of the frames after, from the front of each (whole frames while it is
// more than a frame). Less than `kLeastCut` above the slack is left alone. A whole frame or more
// above the slack through each of `kFastWindow` frames goes at once, without waiting for the
// window: that much is no jitter margin but delay left by a stall (of the sound server taking no
// samples for a while, most often), and each frame of the window would hold it longer.
// The slack adapts between its bounds, up quickly and down slowly: each time the output runs dry
// within an unbroken run of packets less than `kRecurFrames` frames after it last did, it grows
// by what the output missed (at least `kLeastCut`; a stall longer than the most slack raises it to
// the most: on a loaded machine the packets keep coming that late, and a slack that stays short
// of them has the queue swing between a backlog that is cut and an output that runs dry), and
// after `kCleanWindows` windows without running dry it shrinks by `kLeastCut` (10 s a step). A
// lone hiccup (another program opening the sound device, the machine held up for a moment) says
// nothing of the jitter to come: it moves nothing, or each would hold the delay up for minutes.
class PlayoutTrim {
 public:
  static constexpr std::size_t kLeastCut = 96;    // 2 ms
  static constexpr std::size_t kCleanWindows = 20;
  static constexpr std::size_t kRecurFrames = 250;  // 5 s
  static constexpr std::size_t kFastWindow = 5;     // 100 ms
  // A fixed slack.
  explicit PlayoutTrim(std::size_t slack, std::size_t window = 25) : PlayoutTrim(slack, slack, slack, window) {}
  PlayoutTrim(std::size_t slack, std::size_t least_slack, std::size_t most_slack, std::size_t window = 25)
      : slack_(slack), least_slack_(least_slack), most_slack_(std::max(most_slack, least_slack)),
        window_(std::max<std::size_t>(window, 1)) {}
  // A direct route: 2.5 to 20 ms of slack, from 5; through a relay a fixed 60 ms.
  static PlayoutTrim for_route(bool relay) {
    return relay ? PlayoutTrim(3 * kFrameSamples) : PlayoutTrim(kFrameSamples / 4, kFrameSamples / 8, kFrameSamples);
  }
  // How many samples to leave out from the front of this frame of `frame` samples, which would
  // be queued behind `queued` (0 to `frame`).
  std::size_t cut(std::size_t queued, std::size_t frame);
  // The output ran `missed` samples short while this frame was on its way in sequence: the
  // jitter needs more slack. A cut under way stops and the window starts again.
  void underrun(std::size_t missed);
  std::size_t slack() const { return slack_; }
  // Samples left out so far.
  std::size_t dropped() const { return dropped_; }

 private:
  void owe(std::size_t samples);
  void restart_windows();
  std::size_t slack_, least_slack_, most_slack_, window_;
  std::size_t least_ = SIZE_MAX, seen_ = 0, owed_ = 0, dropped_ = 0, clean_ = 0;
  std::size_t fast_least_ = SIZE_MAX, fast_seen_ = 0;
  std::size_t since_underrun_ = SIZE_MAX;  // frames; none yet
};

// QUILLAMAR_PLAYBACK_QUEUE_FRAMES as an unsigned decimal ("+" allowed), else the profile's
// frames; clamped to 8..48.
uint32_t playback_queue_frames();
// The channel capacity in samples (26,880 with the relay buffer).
std::size_t playback_capacity(bool relay_buffer_given);

// Owns one libopus decoder; moves, never copies (a copy would destroy it twice).
class OpusDecoderHandle {
 public:
  OpusDecoderHandle() = default;
  explicit OpusDecoderHandle(OpusDecoder* d) : dec_(d) {}
  ~OpusDecoderHandle();
  OpusDecoderHandle(const OpusDecoderHandle&) = delete;
  OpusDecoderHandle& operator=(const OpusDecoderHandle&) = delete;
  OpusDecoderHandle(OpusDecoderHandle&& o) noexcept : dec_(std::exchange(o.dec_, nullptr)) {}
  OpusDecoderHandle& operator=(OpusDecoderHandle&& o) noexcept;
  OpusDecoder* get() const { return dec_; }
  explicit operator bool() const { return dec_ != nullptr; }

 private:
  OpusDecoder* dec_ = nullptr;
};

// The decode task. Ends by itself (stop flags, closed track), at its next wait after
// handle.cancel(), or where it waits (for a packet, for room) when its task is cancelled.
boost::asio::awaitable<void> remote_decode_loop(std::shared_ptr<PlaybackSender> sender,
                                                std::shared_ptr<RemoteTrack> track, PlaybackControl control,
                                                DecodeTaskHandle handle);

// One remote track's playback: the decode task (on a strand of `ex`) and the output thread, or,
// given a mix, a source of that mix's stream (a track's own thread when the mix is full).
// stop() or the destructor cancels the task where it waits, stops the thread (or leaves the mix),
// and returns once both are gone (the output stream closed). Must not be called on the last free
// thread of `ex`.
class RemotePlayback {
 public:
  RemotePlayback(std::shared_ptr<RemoteTrack> track, PlaybackControl control, std::optional<std::string> output_label,
                 std::optional<std::filesystem::path> prefs_path, const boost::asio::any_io_executor& ex,
                 std::shared_ptr<OutputMix> mix = nullptr);
  ~RemotePlayback() { stop(); }
  RemotePlayback(const RemotePlayback&) = delete;
  RemotePlayback& operator=(const RemotePlayback&) = delete;
  void stop();
  bool decode_running() const;
  struct Task;  // shared with the task's frame

 private:
  std::shared_ptr<Task> task_;
  std::jthread output_;
  std::shared_ptr<OutputMix> mix_;
  std::optional<std::size_t> mix_slot_;
};

// Spawns the decode task on the process runtime and starts the output thread; the returned
// handle owns both.
[[nodiscard]] std::unique_ptr<RemotePlayback> start_remote_playback(std::shared_ptr<RemoteTrack> track,
                                                                    PlaybackControl control,
                                                                    std::optional<std::string> output_label,
                                                                    std::optional<std::filesystem::path> prefs_path);

}  // namespace quillamar::call_playback
