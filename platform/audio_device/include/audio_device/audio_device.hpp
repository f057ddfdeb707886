#pragma once
// The audio device layer: device lists with names, default devices, supported configurations,
// input and output streams with data and error callbacks, start and close (closing is releasing
// the stream). The process-wide host is the PulseAudio back end (which also serves PipeWire
// desktops) unless a test installs another one (fake_host.hpp).
//
// Who runs what: device lists and stream set-up may be called from any thread and block on the
// sound server (keep them off the runtime workers' hot paths and never on the GUI thread); data
// and error callbacks run on the layer's own thread. A stream belongs to whoever built it and stops
// calling back once closed or destroyed; a data callback must never allocate, lock or log.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillamar::audio_device {

// Every operation answers a value or the error text (std::expected<T, std::string>), as the rest of
// the tree does.

// The layer's short name, as log lines and messages show it.
inline constexpr std::string_view kLayerName = "pulse";
inline constexpr std::string_view kLayerNameUpper = "PULSE";
// Names of the operations that messages quote.
inline constexpr std::string_view kDefaultInputConfigOp = "default_input_config";
inline constexpr std::string_view kBuildInputStreamOp = "build_input_stream";

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };
std::string_view format_name(SampleFormat f);
std::size_t format_bytes(SampleFormat f);

struct ConfigRange {
  uint16_t channels = 0;
  uint32_t min_rate = 0;
  uint32_t max_rate = 0;
  SampleFormat format = SampleFormat::I16;
};

struct StreamConfig {
  uint16_t channels = 0;
  uint32_t rate = 0;
  SampleFormat format = SampleFormat::I16;
  // How much the stream hands over per callback, in microseconds: the device latency it asks for.
  // 0: the layer's own, 10 ms.
  uint32_t period_us = 0;
  // Playback only: how much the stream keeps buffered ahead of the device, in microseconds (its
  // whole latency); 0: two periods. More than two periods leaves the device a buffer of its own
  // beside the stream's, so the sound server need not run the device at its shortest latency.
  uint32_t buffer_us = 0;
  // Playback only: the device runs at one period and the stream keeps the whole buffer, asked for
  // a period at a time as soon as one has played. Every request and every write passes through the
  // sound server's main thread, and a stall of that thread (its scheduling on a busy machine) is
  // then covered by nearly the whole buffer; split between the device and the stream (false), the
  // device takes half of it in blocks and a stall of little more than a block runs the stream dry.
  bool request_each_period = false;
  // Counts, from the device layer's thread, each time the sound server found this playback stream
  // empty or this record stream's buffer full (lost samples either way); null: not counted.
  std::atomic<uint64_t>* xruns = nullptr;
  // Playback only: counts, from the device layer's thread, each of those gaps that ends where the
  // next buffer the callback fills begins (nothing was written since the stream ran dry), so that
  // buffer can fade in from the silence; null: not counted.
  std::atomic<uint64_t>* resumes = nullptr;
};

// Interleaved buffers in the stream's format; `samples` counts samples (frames x channels).
using InputCallback = std::function<void(const void* data, std::size_t samples)>;
using OutputCallback = std::function<void(void* data, std::size_t samples)>;
using ErrorCallback = std::function<void(const std::string& error)>;

class Stream {
 public:
  Stream() = default;
  // A stream owns its back end's handle: a copy would close it twice.
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  virtual ~Stream() = default;  // stops and closes the stream; no callback runs after it returns
  virtual std::expected<void, std::string> start() = 0;
  // Playback: asks for a new whole buffer (StreamConfig::buffer_us) while the stream runs; the
  // layer answers asynchronously and may round it. A layer without the means ignores it.
  virtual void set_buffer_us(uint32_t /*buffer_us*/) {}
};

class Device {
 public:
  virtual ~Device() = default;
  virtual std::expected<std::string, std::string> name() const = 0;
  virtual std::expected<std::string, std::string> id() const = 0;
  virtual std::expected<std::vector<ConfigRange>, std::string> supported_input_ranges() const = 0;
  virtual std::expected<std::vector<ConfigRange>, std::string> supported_output_ranges() const = 0;
  virtual std::expected<StreamConfig, std::string> default_input_config() const = 0;
  virtual std::expected<StreamConfig, std::string> default_output_config() const = 0;
  virtual std::expected<std::unique_ptr<Stream>, std::string> build_input_stream(const StreamConfig& config, InputCallback data,
                                                               ErrorCallback error) = 0;
  virtual std::expected<std::unique_ptr<Stream>, std::string> build_output_stream(const StreamConfig& config, OutputCallback data,
                                                                ErrorCallback error) = 0;
};

using DevicePtr = std::shared_ptr<Device>;

class Host {
 public:
  virtual ~Host() = default;
  // Capture devices (monitors of outputs are not microphones) and playback devices, in the
  // system's order.
  virtual std::expected<std::vector<DevicePtr>, std::string> input_devices() = 0;
  virtual std::expected<std::vector<DevicePtr>, std::string> output_devices() = 0;
  virtual DevicePtr default_input_device() = 0;   // null when there is none
  virtual DevicePtr default_output_device() = 0;  // null when there is none
};

std::shared_ptr<Host> host();
void set_host(std::shared_ptr<Host> h);  // tests; null restores the PulseAudio host
// A PulseAudio host; with include_monitors, the monitors of outputs are listed as inputs too
// (for measuring what an output plays).
std::shared_ptr<Host> make_pulse_host(bool include_monitors = false);

}  // namespace quillamar::audio_device
