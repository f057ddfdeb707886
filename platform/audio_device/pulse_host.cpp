// PulseAudio back end of the audio device layer, on the threaded main loop. Data and error
// callbacks run on the main loop's thread with its lock held; they must not call back into here.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <type_traits>

#include <pulse/pulseaudio.h>

#include "audio_device/audio_device.hpp"

namespace quillamar::audio_device {
namespace {

struct DeviceInfo {
  std::string name;         // PulseAudio's device name: the identifier
  std::string description;  // what the desktop shows: the label
  pa_sample_spec spec{};
  bool is_sink = false;
};

// A format without a counterpart here, such as 24-bit, gives nullopt, which default_config turns
// into F32.
std::optional<SampleFormat> from_pa(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_S16LE: return SampleFormat::I16;
    case PA_SAMPLE_FLOAT32LE: return SampleFormat::F32;
    case PA_SAMPLE_S32LE: return SampleFormat::I32;
    case PA_SAMPLE_U8: return SampleFormat::U8;
    default: return std::nullopt;
  }
}

std::optional<pa_sample_format_t> to_pa(SampleFormat f) {
  switch (f) {
    case SampleFormat::I16: return PA_SAMPLE_S16LE;
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32LE;
    case SampleFormat::I32: return PA_SAMPLE_S32LE;
    case SampleFormat::U8: return PA_SAMPLE_U8;
    default: return std::nullopt;
  }
}

class PulseHost;

// Holds the main loop's lock for a scope; callbacks are dispatched with it held, so none runs
// meanwhile. pa_threaded_mainloop_wait gives it up while sleeping, so state must be read again
// afterwards. The lock is recursive, which lets ~PulseStream take it inside build(), but it must
// not be taken on the loop's own thread.
class Lock {
 public:
  explicit Lock(pa_threaded_mainloop* ml) : ml_(ml) { pa_threaded_mainloop_lock(ml_); }
  ~Lock() { pa_threaded_mainloop_unlock(ml_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  pa_threaded_mainloop* ml_;
};

// Plays when out_ is set and captures otherwise. The static callbacks receive a raw pointer to
// this object, so it must stay in place until its destructor clears them. The state from closing_
// down is used with the main loop's lock held.
class PulseStream final : public Stream {
 public:
  PulseStream(std::shared_ptr<PulseHost> host, pa_stream* s, std::size_t sample_bytes, InputCallback in,
              OutputCallback out, ErrorCallback err)
      : host_(std::move(host)), stream_(s), sample_bytes_(sample_bytes), in_(std::move(in)), out_(std::move(out)),
        err_(std::move(err)) {}
  ~PulseStream() override;
  std::expected<void, std::string> start() override;

  static void on_state(pa_stream* s, void* self);
  static void on_write(pa_stream* s, size_t nbytes, void* self);
  static void on_read(pa_stream* s, size_t nbytes, void* self);
  static void on_success(pa_stream*, int ok, void* self);
  static void on_xrun(pa_stream*, void* self);
  void set_buffer_us(uint32_t buffer_us) override;

  // Keeps the loop alive for the stream: members are destroyed after the destructor's body, so its
  // Lock is released before the last reference can free the loop.
  std::shared_ptr<PulseHost> host_;
  pa_stream* stream_;
  std::size_t sample_bytes_;
  InputCallback in_;
  OutputCallback out_;
  ErrorCallback err_;
  bool closing_ = false;
  bool error_reported_ = false;
  bool ready_ = false;  // errors before the stream was ready are build failures, not stream errors
  // -1 while start() has no answer, then 1 for success or 0 for refusal.
  int op_result_ = -1;
  // Not owned: the counters given in StreamConfig must outlive the stream.
  std::atomic<uint64_t>* xruns_ = nullptr;
  std::atomic<uint64_t>* resumes_ = nullptr;
  uint64_t written_ = 0;  // the mainloop's: bytes written since the stream opened
  pa_sample_spec spec_{};
  uint32_t period_bytes_ = 0;
};

// Owns the loop thread and the server connection that its devices and streams share. infos() and
// build() begin with connect(), so the first request opens the connection and a later one replaces
// it if it was lost. It must be owned by a shared_ptr, because devices and streams keep it alive
// through shared_from_this().
class PulseHost final : public Host, public std::enable_shared_from_this<PulseHost> {
 public:
  explicit PulseHost(bool include_monitors) : include_monitors_(include_monitors) {}
  // Owns the main loop and the context: never copied.
  PulseHost(const PulseHost&) = delete;
  PulseHost& operator=(const PulseHost&) = delete;
  ~PulseHost() override {
    if (ml_) {
      // Stopping joins the loop's thread, so the teardown below needs no lock. Calling it with the
      // lock held could keep that thread from finishing. The context goes before the loop whose
      // API it uses.
      pa_threaded_mainloop_stop(ml_);
      if (ctx_) {
        pa_context_disconnect(ctx_);
        pa_context_unref(ctx_);
      }
      pa_threaded_mainloop_free(ml_);
    }
  }

  std::expected<std::vector<DevicePtr>, std::string> input_devices() override { return list(false); }
  std::expected<std::vector<DevicePtr>, std::string> output_devices() override { return list(true); }
  DevicePtr default_input_device() override { return default_device(false); }
  DevicePtr default_output_device() override { return default_device(true); }

  std::expected<std::unique_ptr<Stream>, std::string> build(const DeviceInfo& dev, const StreamConfig& cfg, InputCallback in,
                                          OutputCallback out, ErrorCallback err);
  pa_threaded_mainloop* mainloop() const { return ml_; }

 private:
  std::expected<void, std::string> connect();
  std::expected<std::vector<DeviceInfo>, std::string> infos(bool sinks);
  std::expected<std::vector<DevicePtr>, std::string> list(bool sinks);
  DevicePtr default_device(bool sink);

  static void on_context_state(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseHost*>(self)->ml_, 0);
  }

  std::mutex connect_mutex_;
  pa_threaded_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool include_monitors_ = false;
};

class PulseDevice final : public Device {
 public:
  PulseDevice(std::shared_ptr<PulseHost> host, DeviceInfo info) : host_(std::move(host)), info_(std::move(info)) {}
  std::expected<std::string, std::string> name() const override { return info_.description.empty() ? info_.name : info_.description; }
  std::expected<std::string, std::string> id() const override { return info_.name; }
  std::expected<std::vector<ConfigRange>, std::string> supported_input_ranges() const override { return ranges(false); }
  std::expected<std::vector<ConfigRange>, std::string> supported_output_ranges() const override { return ranges(true); }
  std::expected<StreamConfig, std::string> default_input_config() const override { return default_config(false); }
  std::expected<StreamConfig, std::string> default_output_config() const override { return default_config(true); }
  std::expected<std::unique_ptr<Stream>, std::string> build_input_stream(const StreamConfig& c, InputCallback d, ErrorCallback e) override {
    if (info_.is_sink) return std::unexpected(std::string("not an input device"));
    return host_->build(info_, c, std::move(d), nullptr, std::move(e));
  }
  std::expected<std::unique_ptr<Stream>, std::string> build_output_stream(const StreamConfig& c, OutputCallback d, ErrorCallback e) override {
    if (!info_.is_sink) return std::unexpected(std::string("not an output device"));
    return host_->build(info_, c, nullptr, std::move(d), std::move(e));
  }

 private:
  // The server converts any rate and format for us; the device's own rate is what it offers
  // without conversion, so that is the one range reported.
  std::expected<std::vector<ConfigRange>, std::string> ranges(bool output) const {
    // The wrong direction is an empty list here, while default_config answers it with an error.
    if (output != info_.is_sink) return std::vector<ConfigRange>{};
    auto c = default_config(output);
    if (!c) return std::unexpected(c.error());
    return std::vector<ConfigRange>{{c->channels, c->rate, c->rate, c->format}};
  }
  std::expected<StreamConfig, std::string> default_config(bool output) const {
    if (output != info_.is_sink) return std::unexpected(std::string(output ? "not an output device" : "not an input device"));
    // 16-bit stays 16-bit; everything else is delivered as float, which the server converts to.
    const SampleFormat f = from_pa(info_.spec.format) == SampleFormat::I16 ? SampleFormat::I16 : SampleFormat::F32;
    // A 16-bit stereo device at 44100 gives 2 channels, 44100 and I16; a 24-bit one at 48000 gives
    // F32, and ranges() then reports 48000 as both ends.
    return StreamConfig{info_.spec.channels, info_.spec.rate, f};
  }

  std::shared_ptr<PulseHost> host_;
  DeviceInfo info_;
};

// Returns once the context is ready or has failed. Callers must not hold the loop's lock: a wait
// with the lock taken twice may not let the loop thread in, and the state would not change.
std::expected<void, std::string> PulseHost::connect() {
  std::lock_guard guard(connect_mutex_);
  if (ml_) {
    Lock lock(ml_);
    if (ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY) return {};
  }
  if (!ml_) {
    ml_ = pa_threaded_mainloop_new();
    if (!ml_) return std::unexpected(std::string("main loop unavailable"));
    if (pa_threaded_mainloop_start(ml_) < 0) {
      pa_threaded_mainloop_free(ml_);
      ml_ = nullptr;
      return std::unexpected(std::string("main loop thread did not start"));
    }
  }
  Lock lock(ml_);
  // A context that failed or lost its server cannot connect again, so it is replaced while the
  // loop and its thread carry on. One left by a failed attempt below is cleared here too.
  if (ctx_) {
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    ctx_ = nullptr;
  }
  ctx_ = pa_context_new(pa_threaded_mainloop_get_api(ml_), "Quillamar");
  if (!ctx_) return std::unexpected(std::string("context unavailable"));
  pa_context_set_state_callback(ctx_, &PulseHost::on_context_state, this);
  // Without autospawn, a server that is not running is an error instead of being launched.
  if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return std::unexpected(std::string(pa_strerror(pa_context_errno(ctx_))));
  // Streams and listings signal the same loop, so a wake-up only means look again. States on the
  // way to ready count as good and lead to another wait.
  for (;;) {
    auto st = pa_context_get_state(ctx_);
    if (st == PA_CONTEXT_READY) return {};
    if (!PA_CONTEXT_IS_GOOD(st)) return std::unexpected(std::string(pa_strerror(pa_context_errno(ctx_))));
    pa_threaded_mainloop_wait(ml_);
  }
}

// Lives on the stack of infos() and is written by the loop's thread, so infos() must not leave
// while a listing can still write to it.
struct ListState {
  pa_threaded_mainloop* ml;
  bool include_monitors;
  std::vector<DeviceInfo> out;
  bool done = false;
  bool failed = false;
};

// One entry of a sink or source listing; the end of the listing wakes the waiting caller.
template <class Info>
void on_device_info(pa_context*, const Info* i, int eol, void* p) {
  auto* s = static_cast<ListState*>(p);
  // eol is 0 for an entry, positive at the end and negative on failure. In the last two cases
  // there is no entry, so this test must come before any use of i.
  if (eol) {
    s->failed = eol < 0;
    s->done = true;
    pa_threaded_mainloop_signal(s->ml, 0);
    return;
  }
  constexpr bool is_sink = std::is_same_v<Info, pa_sink_info>;
  // Decided at compile time, because pa_sink_info has no monitor_of_sink and a plain if would not
  // compile for sinks.
  if constexpr (!is_sink) {
    // A monitor records what a sink plays; it is not a microphone.
    if (i->monitor_of_sink != PA_INVALID_INDEX && !s->include_monitors) return;
  }
  s->out.push_back({i->name ? i->name : "", i->description ? i->description : "", i->sample_spec, is_sink});
}

std::expected<std::vector<DeviceInfo>, std::string> PulseHost::infos(bool sinks) {
  if (auto c = connect(); !c) return std::unexpected(c.error());
  ListState st{ml_, include_monitors_, {}};
  Lock lock(ml_);
  pa_operation* op = sinks ? pa_context_get_sink_info_list(ctx_, &on_device_info<pa_sink_info>, &st)
                           : pa_context_get_source_info_list(ctx_, &on_device_info<pa_source_info>, &st);
  if (!op) return std::unexpected(std::string(pa_strerror(pa_context_errno(ctx_))));
  while (!st.done) pa_threaded_mainloop_wait(ml_);
  pa_operation_unref(op);
  if (st.failed) return std::unexpected(std::string(pa_strerror(pa_context_errno(ctx_))));
  return std::move(st.out);
}

std::expected<std::vector<DevicePtr>, std::string> PulseHost::list(bool sinks) {
  auto i = infos(sinks);
  if (!i) return std::unexpected(i.error());
  std::vector<DevicePtr> out;
  for (auto& d : *i) out.push_back(std::make_shared<PulseDevice>(shared_from_this(), std::move(d)));
  return out;
}

// Looks up the server's default name in a fresh listing, so the device carries the same data as a
// listed one. Null stands for a failed query as well as for no match: if the default source is an
// output's monitor and monitors are left out, there is no default input.
DevicePtr PulseHost::default_device(bool sink) {
  auto all = infos(sink);
  if (!all || all->empty()) return nullptr;
  struct St {
    pa_threaded_mainloop* ml;
    bool sink;
    std::string name;
    bool done = false;
  } st{ml_, sink, {}};
  {
    Lock lock(ml_);
    pa_operation* op = pa_context_get_server_info(
        ctx_,
        [](pa_context*, const pa_server_info* i, void* p) {
          auto* s = static_cast<St*>(p);
          // The info is null when the query failed; the name then stays empty, but done must still
          // be set or the caller would go on waiting.
          const char* n = i ? (s->sink ? i->default_sink_name : i->default_source_name) : nullptr;
          if (n) s->name = n;
          s->done = true;
          pa_threaded_mainloop_signal(s->ml, 0);
        },
        &st);
    if (op) {
      while (!st.done) pa_threaded_mainloop_wait(ml_);
      pa_operation_unref(op);
    }
  }
  for (auto& d : *all)
    if (d.name == st.name) return std::make_shared<PulseDevice>(shared_from_this(), d);
  return nullptr;
}

// Opens a corked stream and blocks until the server accepts or refuses it. The devices pass either
// in or out, and that choice sets the direction. Once the PulseStream exists it owns s, so each
// later error return cleans up through its destructor, with the loop's lock still held.
std::expected<std::unique_ptr<Stream>, std::string> PulseHost::build(const DeviceInfo& dev, const StreamConfig& cfg, InputCallback in,
                                                   OutputCallback out, ErrorCallback err) {
  if (auto c = connect(); !c) return std::unexpected(c.error());
  auto fmt = to_pa(cfg.format);
  if (!fmt) return std::unexpected("unsupported sample format " + std::string(format_name(cfg.format)));
  pa_sample_spec ss{*fmt, cfg.rate, static_cast<uint8_t>(cfg.channels)};
  if (!pa_sample_spec_valid(&ss)) return std::unexpected(std::string("invalid stream configuration"));
  pa_channel_map map;
  pa_channel_map_init_auto(&map, ss.channels, PA_CHANNEL_MAP_DEFAULT);

  Lock lock(ml_);
  pa_stream* s = pa_stream_new(ctx_, out ? "Quillamar playback" : "Quillamar capture", &ss, &map);
  if (!s) return std::unexpected(std::string(pa_strerror(pa_context_errno(ctx_))));
  // pa_sample_size measures one sample, not a frame: 4 for F32 at any channel count, so the
  // callbacks' counts include all channels.
  auto stream = std::make_unique<PulseStream>(shared_from_this(), s, pa_sample_size(&ss), std::move(in), std::move(out),
                                              std::move(err));
  // Callbacks cannot run before the wait below gives up the lock, so the fields set between here
  // and there are complete when the first one arrives.
  pa_stream_set_state_callback(s, &PulseStream::on_state, stream.get());
  stream->xruns_ = cfg.xruns;
  stream->spec_ = ss;
  stream->resumes_ = stream->out_ ? cfg.resumes : nullptr;
  // (`out` was moved into the stream: which kind of stream this is, the stream says.)
  if (stream->out_ && (cfg.xruns || cfg.resumes)) pa_stream_set_underflow_callback(s, &PulseStream::on_xrun, stream.get());
  else if (cfg.xruns) pa_stream_set_overflow_callback(s, &PulseStream::on_xrun, stream.get());
  // One period per request (10 ms unless asked) and two of buffer unless asked, as a low-latency
  // call needs. The server splits the buffer between the device and the stream, keeping two
  // requests' worth for the stream: with two periods the device runs at its shortest latency.
  // With `request_each_period` the device runs at one period instead and the stream keeps the
  // whole buffer, asked for a period at a time as soon as one has played.
  const uint32_t period = static_cast<uint32_t>(pa_usec_to_bytes(cfg.period_us ? cfg.period_us : 10000, &ss));
  pa_buffer_attr attr;
  // All ones leaves the choice to the server; for prebuf that means playback begins once tlength
  // is filled. tlength, prebuf and minreq matter to playback, fragsize to capture.
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  // With a period of 3840 bytes, the default is 7680, 60000 us gives 23040, and 5000 us gives
  // 1920, raised to 3840 so that one request fits.
  attr.tlength = cfg.buffer_us ? std::max(period, static_cast<uint32_t>(pa_usec_to_bytes(cfg.buffer_us, &ss))) : 2 * period;
  attr.minreq = period;
  attr.fragsize = period;
  stream->period_bytes_ = period;
  // Corked, the stream runs no audio until start(). DONT_MOVE ties it to this device instead of
  // letting the server shift it to another.
  const auto flags = static_cast<pa_stream_flags_t>(
      PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE |
      (stream->out_ && cfg.request_each_period ? PA_STREAM_EARLY_REQUESTS : PA_STREAM_ADJUST_LATENCY));
  int rc;
  if (stream->out_) {
    pa_stream_set_write_callback(s, &PulseStream::on_write, stream.get());
    rc = pa_stream_connect_playback(s, dev.name.c_str(), &attr, flags, nullptr, nullptr);
  } else {
    pa_stream_set_read_callback(s, &PulseStream::on_read, stream.get());
    rc = pa_stream_connect_record(s, dev.name.c_str(), &attr, flags);
  }
  if (rc < 0) {
    std::string e = pa_strerror(pa_context_errno(ctx_));
    stream->closing_ = true;
    return std::unexpected(e);
  }
  for (;;) {
    auto st = pa_stream_get_state(s);
    if (st == PA_STREAM_READY) {
      stream->ready_ = true;
      break;
    }
    if (!PA_STREAM_IS_GOOD(st)) {
      std::string e = pa_strerror(pa_context_errno(ctx_));
      stream->closing_ = true;
      return std::unexpected(e);
    }
    pa_threaded_mainloop_wait(ml_);
  }
  return std::unique_ptr<Stream>(std::move(stream));
}

// Callbacks run under this lock, so none is in progress once it is taken, and clearing them stops
// later ones from using a dead pointer. That comes before the disconnect, which changes the state
// and would otherwise call on_state.
PulseStream::~PulseStream() {
  Lock lock(host_->mainloop());
  closing_ = true;
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_write_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
  pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
}

// Uncorks the stream and waits for the answer. The wait watches the operation, not op_result_, so
// a cancelled operation ends it too; op_result_ is then still -1, which counts as failure.
std::expected<void, std::string> PulseStream::start() {
  Lock lock(host_->mainloop());
  op_result_ = -1;
  pa_operation* op = pa_stream_cork(stream_, 0, &PulseStream::on_success, this);
  if (!op) return std::unexpected(std::string(pa_strerror(pa_context_errno(pa_stream_get_context(stream_)))));
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(host_->mainloop());
  pa_operation_unref(op);
  if (op_result_ != 1) return std::unexpected(std::string(pa_strerror(pa_context_errno(pa_stream_get_context(stream_)))));
  return {};
}

void PulseStream::on_success(pa_stream*, int ok, void* self) {
  auto* me = static_cast<PulseStream*>(self);
  me->op_result_ = ok ? 1 : 0;
  pa_threaded_mainloop_signal(me->host_->mainloop(), 0);
}

// If 11520 bytes were written and the server ran dry at 11520, the next buffer follows silence and
// both counters rise. Had it run dry at 7680, 3840 bytes would already lie beyond the gap, and
// only xruns_ would rise.
void PulseStream::on_xrun(pa_stream* s, void* self) {
  auto* me = static_cast<PulseStream*>(self);
  if (me->xruns_) me->xruns_->fetch_add(1, std::memory_order_relaxed);
  // Where the server's queue ran dry, in bytes of what this stream wrote. There only when nothing
  // was written since: an answer that came late to a request sent before the server ran dry
  // already follows the gap, and what comes next continues it.
  if (me->resumes_ && pa_stream_get_underflow_index(s) == static_cast<int64_t>(me->written_))
    me->resumes_->fetch_add(1, std::memory_order_relaxed);
}

// Capture streams ignore this. Zero does not mean two periods as it does in build(): it is raised
// to a single period.
void PulseStream::set_buffer_us(uint32_t buffer_us) {
  if (!out_) return;
  Lock lock(host_->mainloop());
  if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) return;
  // The request size stays; only the buffer kept ahead of the device changes.
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.tlength = std::max(period_bytes_, static_cast<uint32_t>(pa_usec_to_bytes(buffer_us, &spec_)));
  attr.minreq = period_bytes_;
  attr.fragsize = period_bytes_;
  if (pa_operation* op = pa_stream_set_buffer_attr(stream_, &attr, nullptr, nullptr)) pa_operation_unref(op);
}

// Reports the first loss after the stream was ready, and signals on every change because build()
// waits for the good states as well as the bad.
void PulseStream::on_state(pa_stream* s, void* self) {
  auto* me = static_cast<PulseStream*>(self);
  auto st = pa_stream_get_state(s);
  if (!PA_STREAM_IS_GOOD(st) && me->ready_ && !me->closing_ && !me->error_reported_) {
    // The device went away or the server dropped the stream.
    me->error_reported_ = true;
    if (me->err_) me->err_(std::string("stream lost: ") + pa_strerror(pa_context_errno(pa_stream_get_context(s))));
  }
  pa_threaded_mainloop_signal(me->host_->mainloop(), 0);
}

void PulseStream::on_write(pa_stream* s, size_t nbytes, void* self) {
  auto* me = static_cast<PulseStream*>(self);
  void* data = nullptr;
  // nbytes goes in as the size asked for and comes back as the size of the buffer lent by the
  // library, which the callback fills in place.
  if (pa_stream_begin_write(s, &data, &nbytes) < 0 || !data) return;
  const std::size_t samples = nbytes / me->sample_bytes_;
  if (me->out_) me->out_(data, samples);
  me->written_ += samples * me->sample_bytes_;
  // Sends whole samples: 3840 bytes of F32 are 960. All of them go out whatever the callback
  // wrote, so it must fill the buffer, with silence if need be.
  pa_stream_write(s, data, samples * me->sample_bytes_, nullptr, 0, PA_SEEK_RELATIVE);
}

void PulseStream::on_read(pa_stream* s, size_t, void* self) {
  auto* me = static_cast<PulseStream*>(self);
  const void* data = nullptr;
  size_t n = 0;
  while (pa_stream_readable_size(s) > 0) {
    // Peeking does not consume: pa_stream_drop moves on to the next fragment, so a hole must be
    // dropped too or the loop would meet it again. A size of 0 means an empty buffer, with nothing
    // to drop.
    if (pa_stream_peek(s, &data, &n) < 0) return;
    if (n == 0) return;
    if (data && me->in_) me->in_(data, n / me->sample_bytes_);  // a hole (data null) is skipped
    pa_stream_drop(s);
  }
}

}  // namespace

// Nothing connects yet, so this succeeds even with no sound server running.
std::shared_ptr<Host> make_pulse_host(bool include_monitors) { return std::make_shared<PulseHost>(include_monitors); }

}  // namespace quillamar::audio_device
