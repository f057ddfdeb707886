#pragma once
// Where a call's audio broke up: one lock-free counter per stage of the pipeline, from the
// microphone to the output device. The audio paths (device callbacks included) only add to them;
// the playback output thread logs what changed over each call, at its end, and every 10 s at debug
// level, and a benchmark reads that line.
#include <atomic>
#include <cstdint>
#include <string>

namespace quillamar::audio_diagnostic {

// How a device thread was scheduled, the best it obtained.
enum class PriorityMethod : uint32_t { Unknown = 0, NiceOnly = 1, SchedFifo = 2, Rtkit = 3 };
const char* priority_method_name(PriorityMethod m);

struct GlitchCounts {
  uint64_t captureOverruns = 0;         // microphone samples lost before the encoder took them (chunks dropped, backlog cut)
  uint64_t captureDeviceOverflows = 0;  // the sound server's record buffer overflowed
  uint64_t encoderLateFrames = 0;       // frames encoded more than kEncoderLateMs after their samples arrived
  uint64_t packetsLost = 0;             // remote packets that never came (RTP timestamp gaps)
  uint64_t packetsConcealed = 0;        // frames the decoder made up for lost packets
  uint64_t jitterLate = 0;              // packets that came after the output had run dry waiting for them
  uint64_t jitterEarly = 0;             // packets that found a frame or more queued beyond the slack
  uint64_t playoutUnderruns = 0;        // device buffers the playback queue could not fill
  uint64_t playoutUnderrunSamples = 0;  // samples of those buffers played as a fade and silence
  uint64_t playoutTrims = 0;            // cuts of queued audio that was only delay
  uint64_t playoutTrimmedSamples = 0;
  uint64_t outputUnderflows = 0;        // the sound server found the output stream empty
  uint64_t outputOverflows = 0;
  uint64_t outputBufferGrowths = 0;     // the output stream's buffer was raised after underflows
  uint32_t outputBufferUs = 0;          // the output stream's buffer now (0: the layer's default)
  PriorityMethod devicePriority = PriorityMethod::Unknown;

  // What changed since `before` (the buffer and priority are as now).
  GlitchCounts since(const GlitchCounts& before) const;
  bool clean() const;
};

inline constexpr uint32_t kEncoderLateMs = 60;

struct GlitchCounters {
  std::atomic<uint64_t> captureOverruns{0}, captureDeviceOverflows{0}, encoderLateFrames{0}, packetsLost{0},
      packetsConcealed{0}, jitterLate{0}, jitterEarly{0}, playoutUnderruns{0}, playoutUnderrunSamples{0},
      playoutTrims{0}, playoutTrimmedSamples{0}, outputUnderflows{0}, outputOverflows{0}, outputBufferGrowths{0};
  std::atomic<uint32_t> outputBufferUs{0};
  std::atomic<uint32_t> devicePriority{0};
  GlitchCounts read() const;
};

// The process's one set; lives until exit.
GlitchCounters& glitch_counters();

// Adds n to one counter (relaxed; never allocates, locks or logs: callable on a device thread).
inline void count(std::atomic<uint64_t>& counter, uint64_t n = 1) { counter.fetch_add(n, std::memory_order_relaxed); }
// Keeps the best method a device thread obtained.
void note_device_priority(PriorityMethod m);

// "[CALL_DIAG] glitches{what}: capture_overruns=… priority=…"
std::string glitch_line(const GlitchCounts& c, const char* what);

}  // namespace quillamar::audio_diagnostic
