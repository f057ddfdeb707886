/*
 * Wraps the WebRTC audio-processing module as a NoiseSuppressor with noise suppression as its one
 * enabled stage among those set here. The factory configures the module and hands it to the
 * wrapper, which owns it from then on. Each frame is scaled down, processed in place in a member
 * buffer and scaled back.
 */
#include "webrtc_suppressor.hpp"

#include <algorithm>
#include <array>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

namespace quillamar::bench {
namespace {

using noise_suppressor::kFrameSamples;
constexpr int kRate = 48000;

class WebrtcSuppressor final : public noise_suppressor::NoiseSuppressor {
 public:
  explicit WebrtcSuppressor(webrtc::AudioProcessing* apm) : apm_(apm) {}
  ~WebrtcSuppressor() override { delete apm_; }

  float process_frame(std::span<const float> in, std::span<float> out) override {
    // The module works on [-1, 1]; our frames are on the 16-bit scale.
    for (std::size_t i = 0; i < kFrameSamples; ++i) buf_[i] = in[i] / 32768.0f;
    const float* src[1] = {buf_.data()};
    float* dst[1] = {buf_.data()};
    webrtc::StreamConfig cfg(kRate, 1, false);
    if (apm_->ProcessStream(src, cfg, cfg, dst) != webrtc::AudioProcessing::kNoError) {
      // On failure the input passes through unchanged, with a speech probability of 0.
      std::copy_n(in.begin(), kFrameSamples, out.begin());
      return 0.0f;
    }
    for (std::size_t i = 0; i < kFrameSamples; ++i) out[i] = std::clamp(buf_[i], -1.0f, 1.0f) * 32768.0f;
    return apm_->noise_suppression()->speech_probability();
  }

 private:
  webrtc::AudioProcessing* apm_;
  std::array<float, kFrameSamples> buf_{};
};

}  // namespace

std::unique_ptr<noise_suppressor::NoiseSuppressor> make_webrtc_suppressor() {
  webrtc::AudioProcessing* apm = webrtc::AudioProcessing::Create();
  if (!apm) return nullptr;
  // The other stages are switched off so that their cost and effect stay out of the comparison.
  apm->high_pass_filter()->Enable(false);
  apm->echo_cancellation()->Enable(false);
  apm->gain_control()->Enable(false);
  apm->voice_detection()->Enable(false);
  apm->level_estimator()->Enable(false);
  if (apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh) != 0 ||
      apm->noise_suppression()->Enable(true) != 0) {
    // No wrapper owns the module yet, so it is freed here.
    delete apm;
    return nullptr;
  }
  return std::make_unique<WebrtcSuppressor>(apm);
}

}  // namespace quillamar::bench
