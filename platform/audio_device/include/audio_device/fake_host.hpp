#pragma once
// A scripted audio device layer for tests: devices with chosen names, configurations and
// failures; streams that the test drives by hand (push an input buffer, pull an output buffer,
// raise a stream error) from whatever thread it likes.
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include "audio_device/audio_device.hpp"

namespace quillamar::audio_device {

class FakeStream;

struct FakeDeviceSpec {
  std::optional<std::string> name;  // nullopt: the name cannot be read
  std::string id;
  std::optional<std::vector<ConfigRange>> input_ranges;   // nullopt: listing fails
  std::optional<std::vector<ConfigRange>> output_ranges;  // nullopt: listing fails
  std::optional<StreamConfig> default_input;              // nullopt: query fails
  std::optional<StreamConfig> default_output;
  // Stream building fails for configurations this returns true for (all when unset and
  // build_error is set).
  std::function<bool(const StreamConfig&)> build_fails;
  std::string build_error;
  std::string start_error;  // non-empty: start() fails with it
};

class FakeDevice final : public Device, public std::enable_shared_from_this<FakeDevice> {
 public:
  explicit FakeDevice(FakeDeviceSpec spec) : spec_(std::move(spec)) {}
  std::expected<std::string, std::string> name() const override;
  std::expected<std::string, std::string> id() const override;
  std::expected<std::vector<ConfigRange>, std::string> supported_input_ranges() const override;
  std::expected<std::vector<ConfigRange>, std::string> supported_output_ranges() const override;
  std::expected<StreamConfig, std::string> default_input_config() const override;
  std::expected<StreamConfig, std::string> default_output_config() const override;
  std::expected<std::unique_ptr<Stream>, std::string> build_input_stream(const StreamConfig& c, InputCallback d, ErrorCallback e) override;
  std::expected<std::unique_ptr<Stream>, std::string> build_output_stream(const StreamConfig& c, OutputCallback d, ErrorCallback e) override;

  FakeDeviceSpec& spec() { return spec_; }
  // Every configuration a build was attempted with, successful or not.
  std::vector<StreamConfig> build_attempts() const;

  // The streams built on this device that are still open, oldest first.
  std::vector<FakeStream*> open_streams() const;
  // Delivers one buffer to every started input stream of the device. Safe while streams are
  // being closed on other threads (a stream leaves the list before it goes).
  void push_input_to_all(const void* data, std::size_t samples);
  void forget(FakeStream* s);

 private:
  FakeDeviceSpec spec_;
  mutable std::mutex mutex_;
  std::vector<StreamConfig> attempts_;
  std::vector<FakeStream*> streams_;
};

class FakeStream final : public Stream {
 public:
  FakeStream(std::shared_ptr<FakeDevice> dev, StreamConfig cfg, InputCallback in, OutputCallback out, ErrorCallback err,
             std::string start_error);
  ~FakeStream() override;
  std::expected<void, std::string> start() override;

  const StreamConfig& config() const { return config_; }
  bool started() const { return started_.load(); }
  // Input stream: deliver one interleaved buffer in the stream's format.
  void push_input(const void* data, std::size_t samples);
  // Output stream: ask the stream for `frames` frames; returns the raw bytes the callback wrote.
  std::vector<unsigned char> pull_output(std::size_t frames);
  template <class T>
  std::vector<T> pull_output_as(std::size_t frames) {
    auto bytes = pull_output(frames);
    std::vector<T> v(bytes.size() / sizeof(T));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
    return v;
  }
  void raise_error(const std::string& text);

 private:
  std::shared_ptr<FakeDevice> device_;
  StreamConfig config_;
  InputCallback in_;
  OutputCallback out_;
  ErrorCallback err_;
  std::string start_error_;
  std::atomic<bool> started_{false};
  std::mutex call_mutex_;  // one callback at a time, as a device thread would
};

class FakeHost final : public Host {
 public:
  std::shared_ptr<FakeDevice> add_input(FakeDeviceSpec spec);
  std::shared_ptr<FakeDevice> add_output(FakeDeviceSpec spec);
  void remove(const std::shared_ptr<FakeDevice>& d);
  void set_default_input(std::shared_ptr<FakeDevice> d);
  void set_default_output(std::shared_ptr<FakeDevice> d);
  void fail_listing(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    listing_error_ = std::move(error);
  }

  std::expected<std::vector<DevicePtr>, std::string> input_devices() override;
  std::expected<std::vector<DevicePtr>, std::string> output_devices() override;
  DevicePtr default_input_device() override;
  DevicePtr default_output_device() override;

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<FakeDevice>> inputs_, outputs_;
  std::shared_ptr<FakeDevice> default_input_, default_output_;
  std::optional<std::string> listing_error_;
};

// A device spec with one range and a default configuration for each direction given.
FakeDeviceSpec fake_spec(std::string name, uint16_t channels, uint32_t rate, SampleFormat format);

}  // namespace quillamar::audio_device
