#pragma once
// Speech noise suppressor on 10 ms frames at 48 kHz (480 samples), samples on the 16-bit scale.
// Backed by the WebRTC audio-processing module's noise suppressor at its high level; everything
// else in that module (echo control, gain control, filters) stays off.
#include <memory>
#include <span>

namespace quillamar::noise_suppressor {

inline constexpr std::size_t kFrameSamples = 480;

class NoiseSuppressor {
 public:
  // Null when the processing module cannot be created.
  static std::unique_ptr<NoiseSuppressor> create();
  NoiseSuppressor() = default;
  virtual ~NoiseSuppressor() = default;
  // Each owns its processing module: a copy would free it twice.
  NoiseSuppressor(const NoiseSuppressor&) = delete;
  NoiseSuppressor& operator=(const NoiseSuppressor&) = delete;
  // Processes one frame of kFrameSamples samples (range -32768..32767) into `out` (same size);
  // `in` and `out` may be the same memory. Returns a voice probability in 0..1 (0 when the module
  // does not estimate one).
  virtual float process_frame(std::span<const float> in, std::span<float> out) = 0;
};

}  // namespace quillamar::noise_suppressor
