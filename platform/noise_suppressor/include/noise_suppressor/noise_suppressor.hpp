#pragma once
// Speech noise suppressor on 10 ms frames at 48 kHz (480 samples), samples on the 16-bit scale.
// Backed by RNNoise, a recurrent network that estimates per-band gains and a voice-activity
// probability for every frame. Each suppressor is its own module instance: its own linear memory,
// network state and stack, so one capture's history never leaks into another's.
//
// Who runs what: a suppressor belongs to one capture and is used by its encode loop on the
// capture thread only, never from a device callback: entering the module takes a short
// process-wide lock. Creating one allocates its memory; process() does not allocate.
#include <memory>
#include <span>

namespace quillamar::noise_suppressor {

inline constexpr std::size_t kFrameSamples = 480;

class NoiseSuppressor {
 public:
  // Null when the module instance cannot be set up.
  static std::unique_ptr<NoiseSuppressor> create();
  NoiseSuppressor() = default;
  virtual ~NoiseSuppressor() = default;
  // Each owns its module instance: a copy would free it twice.
  NoiseSuppressor(const NoiseSuppressor&) = delete;
  NoiseSuppressor& operator=(const NoiseSuppressor&) = delete;
  // Processes one frame of kFrameSamples samples (range -32768..32767) into `out` (same size);
  // `in` and `out` may be the same memory. Returns the frame's voice probability in 0..1.
  // Should the module ever fault, that suppressor passes audio through unchanged from then on
  // and returns 0.
  virtual float process_frame(std::span<const float> in, std::span<float> out) = 0;
};

}  // namespace quillamar::noise_suppressor
