/*
 * Plays a scripted sound system: a device answers queries from its spec, and the streams it builds
 * move audio when the test pushes or pulls. A stream holds its device by shared_ptr, while the
 * device lists the stream by raw pointer until the stream's destructor takes it off. The device's
 * lock guards its lists and the stream's lock guards its callbacks; push_input_to_all takes them
 * in that order, so code must not take them the other way round. Audio callbacks run after a
 * successful start() and not before.
 */
#include "audio_device/fake_host.hpp"

#include <algorithm>

namespace quillamar::audio_device {

std::expected<std::string, std::string> FakeDevice::name() const {
  if (!spec_.name) return std::unexpected(std::string("name unavailable"));
  return *spec_.name;
}
std::expected<std::string, std::string> FakeDevice::id() const { return spec_.id; }

std::expected<std::vector<ConfigRange>, std::string> FakeDevice::supported_input_ranges() const {
  if (!spec_.input_ranges) return std::unexpected(std::string("ranges unavailable"));
  return *spec_.input_ranges;
}
std::expected<std::vector<ConfigRange>, std::string> FakeDevice::supported_output_ranges() const {
  if (!spec_.output_ranges) return std::unexpected(std::string("ranges unavailable"));
  return *spec_.output_ranges;
}
std::expected<StreamConfig, std::string> FakeDevice::default_input_config() const {
  if (!spec_.default_input) return std::unexpected(std::string("no default input configuration"));
  return *spec_.default_input;
}
std::expected<StreamConfig, std::string> FakeDevice::default_output_config() const {
  if (!spec_.default_output) return std::unexpected(std::string("no default output configuration"));
  return *spec_.default_output;
}

std::expected<std::unique_ptr<Stream>, std::string> FakeDevice::build_input_stream(const StreamConfig& c, InputCallback d, ErrorCallback e) {
  {
    // This lock ends before build_fails runs, so the test's predicate may call build_attempts()
    // without deadlocking on the same mutex.
    std::lock_guard lock(mutex_);
    attempts_.push_back(c);
  }
  // While build_error is empty the build succeeds and build_fails is not even asked.
  if (!spec_.build_error.empty() && (!spec_.build_fails || spec_.build_fails(c)))
    return std::unexpected(spec_.build_error);
  // shared_from_this() needs a device owned by a shared_ptr, as add_input and add_output make it.
  // start_error is copied here, so a later change through spec() reaches only streams built
  // afterwards.
  auto s = std::make_unique<FakeStream>(shared_from_this(), c, std::move(d), nullptr, std::move(e), spec_.start_error);
  std::lock_guard lock(mutex_);
  streams_.push_back(s.get());
  return s;
}

std::expected<std::unique_ptr<Stream>, std::string> FakeDevice::build_output_stream(const StreamConfig& c, OutputCallback d, ErrorCallback e) {
  {
    std::lock_guard lock(mutex_);
    attempts_.push_back(c);
  }
  if (!spec_.build_error.empty() && (!spec_.build_fails || spec_.build_fails(c)))
    return std::unexpected(spec_.build_error);
  // With no input callback, push_input passes over this stream when push_input_to_all reaches it.
  auto s = std::make_unique<FakeStream>(shared_from_this(), c, nullptr, std::move(d), std::move(e), spec_.start_error);
  std::lock_guard lock(mutex_);
  streams_.push_back(s.get());
  return s;
}

std::vector<StreamConfig> FakeDevice::build_attempts() const {
  std::lock_guard lock(mutex_);
  return attempts_;
}
// The copied pointers own nothing: each is valid only until the stream's owner destroys it.
std::vector<FakeStream*> FakeDevice::open_streams() const {
  std::lock_guard lock(mutex_);
  return streams_;
}

// Holding the list's lock during the callbacks keeps a closing stream alive, as its destructor
// waits in forget(). An input callback called from here must not build or close a stream on this
// device, because the mutex is not recursive.
void FakeDevice::push_input_to_all(const void* data, std::size_t samples) {
  std::lock_guard lock(mutex_);
  for (auto* s : streams_) s->push_input(data, samples);
}
void FakeDevice::forget(FakeStream* s) {
  std::lock_guard lock(mutex_);
  std::erase(streams_, s);
}

FakeStream::FakeStream(std::shared_ptr<FakeDevice> dev, StreamConfig cfg, InputCallback in, OutputCallback out,
                       ErrorCallback err, std::string start_error)
    : device_(std::move(dev)), config_(cfg), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)),
      start_error_(std::move(start_error)) {}

FakeStream::~FakeStream() {
  // Off the device's list first (push_input_to_all holds the list's lock while it calls in),
  // then wait for a callback still running; never both locks at once.
  device_->forget(this);
  std::lock_guard lock(call_mutex_);
}

std::expected<void, std::string> FakeStream::start() {
  if (!start_error_.empty()) return std::unexpected(start_error_);
  started_ = true;
  return {};
}

void FakeStream::push_input(const void* data, std::size_t samples) {
  std::lock_guard lock(call_mutex_);
  if (in_ && started_) in_(data, samples);
}

std::vector<unsigned char> FakeStream::pull_output(std::size_t frames) {
  std::lock_guard lock(call_mutex_);
  // Zero channels count as one. 480 frames of 2-channel F32 make 960 samples and 3840 bytes.
  const std::size_t samples = frames * std::max<uint16_t>(config_.channels, 1);
  // Bytes the callback leaves alone come back as 0xAB; a stream that was not started returns
  // nothing else.
  std::vector<unsigned char> buf(samples * format_bytes(config_.format), 0xAB);
  if (out_ && started_) out_(buf.data(), samples);
  return buf;
}

// Does not look at started_, so an error can be raised on a stream that has not run.
void FakeStream::raise_error(const std::string& text) {
  std::lock_guard lock(call_mutex_);
  if (err_) err_(text);
}

std::shared_ptr<FakeDevice> FakeHost::add_input(FakeDeviceSpec spec) {
  auto d = std::make_shared<FakeDevice>(std::move(spec));
  std::lock_guard lock(mutex_);
  inputs_.push_back(d);
  return d;
}
std::shared_ptr<FakeDevice> FakeHost::add_output(FakeDeviceSpec spec) {
  auto d = std::make_shared<FakeDevice>(std::move(spec));
  std::lock_guard lock(mutex_);
  outputs_.push_back(d);
  return d;
}
// Only the host lets go: the device lives on with its other holders, open streams included.
void FakeHost::remove(const std::shared_ptr<FakeDevice>& d) {
  std::lock_guard lock(mutex_);
  std::erase(inputs_, d);
  std::erase(outputs_, d);
  if (default_input_ == d) default_input_ = nullptr;
  if (default_output_ == d) default_output_ = nullptr;
}
void FakeHost::set_default_input(std::shared_ptr<FakeDevice> d) {
  std::lock_guard lock(mutex_);
  default_input_ = std::move(d);
}
void FakeHost::set_default_output(std::shared_ptr<FakeDevice> d) {
  std::lock_guard lock(mutex_);
  default_output_ = std::move(d);
}

std::expected<std::vector<DevicePtr>, std::string> FakeHost::input_devices() {
  std::lock_guard lock(mutex_);
  if (listing_error_) return std::unexpected(*listing_error_);
  return std::vector<DevicePtr>(inputs_.begin(), inputs_.end());
}
std::expected<std::vector<DevicePtr>, std::string> FakeHost::output_devices() {
  std::lock_guard lock(mutex_);
  if (listing_error_) return std::unexpected(*listing_error_);
  return std::vector<DevicePtr>(outputs_.begin(), outputs_.end());
}
DevicePtr FakeHost::default_input_device() {
  std::lock_guard lock(mutex_);
  return default_input_;
}
DevicePtr FakeHost::default_output_device() {
  std::lock_guard lock(mutex_);
  return default_output_;
}

FakeDeviceSpec fake_spec(std::string name, uint16_t channels, uint32_t rate, SampleFormat format) {
  FakeDeviceSpec s;
  // Must precede the move of name. For "Mic" at 48000 the id is "fake:Mic" and both ranges run
  // from 48000 to 48000.
  s.id = "fake:" + name;
  s.name = std::move(name);
  const ConfigRange r{channels, rate, rate, format};
  const StreamConfig c{channels, rate, format};
  s.input_ranges = std::vector<ConfigRange>{r};
  s.output_ranges = std::vector<ConfigRange>{r};
  s.default_input = c;
  s.default_output = c;
  return s;
}

}  // namespace quillamar::audio_device
