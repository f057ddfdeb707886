#pragma once
// The reference the benchmark sets our suppressor beside: the WebRTC audio-processing module's
// classic (statistical, not learned) noise suppressor at its high level, on the same 480-sample
// frames and 16-bit scale, behind the same interface.
#include <memory>

#include "noise_suppressor/noise_suppressor.hpp"

namespace quillamar::bench {

// Null when the processing module cannot be created.
std::unique_ptr<noise_suppressor::NoiseSuppressor> make_webrtc_suppressor();

}  // namespace quillamar::bench
