#pragma once
// The playback output thread of one remote track and its device callbacks: opens the device
// chosen by label, converts 48 kHz to the device rate where needed, copies each mono sample to
// every channel, re-reads the output label every 200 ms (reopening with a short test beep when it
// changes) and reopens a stream the device layer reported broken.
#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio_device/audio_device.hpp"
#include "call_playback/playback_channel.hpp"
#include "base/result.hpp"
#include "resampler/fft_resampler.hpp"

namespace quillamar::call_playback {

// The device value of a 16-bit sample, written at `index` of an interleaved buffer.
void write_sample_as(audio_device::SampleFormat format, void* buffer, std::size_t index, int16_t s);
bool output_format_supported(audio_device::SampleFormat format);

// The test beep's value for the frame counted n (two 25 ms bursts of 1100 Hz, 3,100 frames).
int32_t beep_value(uint32_t n);

// 48 kHz in the first supported format by preference, else the device's default configuration.
Result<audio_device::StreamConfig> choose_output_config(const audio_device::Device& device);

struct ResamplerState {
  std::unique_ptr<resampler::FftResampler> converter;
  std::vector<double> in_buf, out_buf;
  std::vector<double> pending;  // 48 kHz samples waiting for a whole chunk
  std::deque<int16_t> out_queue;
  std::size_t out_limit = 0;    // device-rate samples kept at most (drift protection)
  bool trim_logged = false;

  static Result<std::unique_ptr<ResamplerState>> create(uint32_t device_rate);
};

void fill_output_direct(SharedReceiver& rx, std::atomic<uint32_t>* beep, std::size_t channels,
                        audio_device::SampleFormat format, void* buffer, std::size_t samples);
void drain_pcm_to_resampler(SharedReceiver& rx, ResamplerState& st);
void resample_pending_input(ResamplerState& st);
void fill_output_resampled(SharedReceiver& rx, ResamplerState& st, std::atomic<uint32_t>* beep, std::size_t channels,
                           audio_device::SampleFormat format, void* buffer, std::size_t samples);

void playback_output_thread(std::shared_ptr<SharedReceiver> receiver, std::shared_ptr<std::atomic<bool>> call_ended,
                            std::shared_ptr<std::atomic<bool>> session_switched, std::optional<std::string> output_label,
                            std::optional<std::filesystem::path> prefs_path);

}  // namespace quillamar::call_playback
