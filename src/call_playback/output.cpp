/*
 * Plays 48 kHz mono audio on an output device and keeps a stream going through device changes,
 * failures and underflows. The output thread picks a device and builds a stream, then polls it for
 * breakage, a new device label, idleness and buffer size until it has to close or reopen it. The
 * device callback pulls samples straight from the ring at 48 kHz, or through a ResamplerState at
 * another rate. The two threads share only atomics, and a stream is destroyed before the next one
 * is opened, because the receiving side allows a single reader at a time.
 */
#include "call_playback/output.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <numbers>
#include <thread>
#include <utility>

#include "audio_prefs/audio_prefs.hpp"
#include "audio_prefs/devices.hpp"
#include "audio_prefs/label_watcher.hpp"
#include "audio_prefs/text.hpp"
#include "audio_diagnostic/glitches.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "thread_priority/thread_priority.hpp"

namespace quillamar::call_playback {
namespace ad = audio_device;
namespace fs = std::filesystem;
namespace {

auto log() {
  static auto l = logger("quillamar_lib::call_playback");
  return l;
}

// The index counts samples, not bytes. Copying the bytes avoids any assumption about the alignment
// or type of the device buffer.
template <class T>
void put(void* buffer, std::size_t index, T v) {
  std::memcpy(static_cast<unsigned char*>(buffer) + index * sizeof(T), &v, sizeof(T));
}

// Keeps at most 200 ms at the device rate (at least the converter's own chunk and 4,096).
std::size_t queue_limit(uint32_t rate, std::size_t n_out) {
  // A fifth of the rate is 200 ms: 8,820 samples at 44.1 kHz. At 16 kHz that would be 3,200, so
  // 4,096 applies unless two converter chunks are more.
  return std::max<std::size_t>({std::size_t(rate) / 5, 2 * n_out, 4096});
}

}  // namespace

// Called at each look with the running underflow total and a clock that must not go backwards, as
// the differences are unsigned. New underflows raise the size at once; a full quiet period lowers
// it by one step, never below start_. Only a changed size is returned, so the caller touches the
// device just when needed.
std::optional<uint32_t> OutputBufferAdapter::update(uint64_t underflows, uint64_t now_ms) {
  const uint32_t before = now_;
  if (underflows > seen_) {
    // Five underflows since the last look still raise the size by two steps at most, so one bad
    // burst does not take it straight to the ceiling.
    const uint64_t steps = std::min<uint64_t>(underflows - seen_, 2);
    seen_ = underflows;
    // An underflow this soon after a lowering shows that the lowering went too far. The size one
    // down step higher becomes the floor until held_until_, which keeps the buffer from swinging
    // between the two sizes.
    if (lowered_at_ && now_ms - *lowered_at_ < kQuietMs) {
      held_ = std::min(most_, now_ + kDownStepUs);
      held_until_ = now_ms + kHoldMs;
    }
    lowered_at_.reset();
    const uint32_t extra_most = std::min(kMostRaisedUs, start_ + kMostAboveStartUs + kExtraAboveStartUs);
    // The ceiling itself moves only when the size has stood at it for kProveMs and the device
    // still ran dry, and then by one step per look, up to extra_most.
    if (now_ == most_ && most_ < extra_most && now_ms - moved_at_ >= kProveMs)
      most_ = std::min(extra_most, most_ + kDownStepUs);
    now_ = uint32_t(std::min<uint64_t>(most_, now_ + steps * kStepUs));
    if (now_ != before) ++growths_;
    quiet_since_ = now_ms;
  } else if (!quiet_since_) {
    quiet_since_ = now_ms;
  } else if (now_ms - *quiet_since_ >= kQuietMs) {
    lowered_at_.reset();
    // Once the hold time is over the floor falls back to start_, so a lower size gets another try.
    const uint32_t least = held_ && now_ms < held_until_ ? std::max(start_, held_) : start_;
    if (now_ > least) {
      // The inner min keeps the unsigned subtraction from wrapping when now_ is smaller than a
      // step.
      now_ = std::max(least, now_ - std::min(now_, kDownStepUs));
      lowered_at_ = now_ms;
    }
    // Restarted even when nothing was lowered: each further step down needs a whole quiet period
    // of its own.
    quiet_since_ = now_ms;
  }
  if (now_ == before) return std::nullopt;
  moved_at_ = now_ms;
  return now_;
}

uint32_t start_buffer_us(OutputTiming timing) {
  const uint32_t period = timing.period_us ? timing.period_us : 10'000;
  // With no timing given this is two periods of 10 ms, 20,000 µs. A requested buffer shorter than
  // the period is raised to it: 5,000 with a 10,000 period gives 10,000.
  return timing.buffer_us ? std::max(period, timing.buffer_us) : 2 * period;
}

void write_frame(ad::SampleFormat f, void* buffer, std::size_t frame, std::size_t channels, int16_t s) {
  // Every channel gets the same mono sample, interleaved: frame 3 of a stereo buffer fills indexes
  // 6 and 7.
  for (std::size_t c = 0; c < channels; ++c) write_sample_as(f, buffer, frame * channels + c, s);
}

int16_t with_beep(int16_t s, std::atomic<uint32_t>* beep) {
  if (!beep) return s;
  // Advances by one per call, so it must be called once per frame and not once per channel, or the
  // beep would run too fast.
  const uint32_t n = beep->fetch_add(1);
  return int16_t(std::clamp<int32_t>(int32_t(s) + beep_value(n), -32768, 32767));
}

bool output_format_supported(ad::SampleFormat f) {
  return f != ad::SampleFormat::I64 && f != ad::SampleFormat::U32 && f != ad::SampleFormat::U64;
}

// Scales from the 16-bit range to the full range of each format. Unsigned formats are shifted so
// that silence sits at the midpoint: 0 becomes 128 in U8 and 32768 in U16, while -32768 becomes 0
// in both. In the float formats -32768 is exactly -1.0.
void write_sample_as(ad::SampleFormat f, void* buffer, std::size_t index, int16_t s) {
  switch (f) {
    case ad::SampleFormat::I8: put<int8_t>(buffer, index, int8_t(s >> 8)); break;
    case ad::SampleFormat::U8: put<uint8_t>(buffer, index, uint8_t(((s >> 8) + 128) & 0xFF)); break;
    case ad::SampleFormat::I16: put<int16_t>(buffer, index, s); break;
    case ad::SampleFormat::U16: put<uint16_t>(buffer, index, uint16_t(int32_t(s) + 32768)); break;
    case ad::SampleFormat::I32: put<int32_t>(buffer, index, int32_t(s) * 65536); break;
    case ad::SampleFormat::F32: put<float>(buffer, index, float(s) / 32768.0f); break;
    case ad::SampleFormat::F64: put<double>(buffer, index, double(s) / 32768.0); break;
    default: break;  // refused when the stream is built
  }
}

// Two 1100 Hz tones of 1,200 samples (25 ms at 48 kHz) with 700 silent samples between them.
// Sample 1900 starts the second tone at k = 0, 3099 is its last, and whatever follows is 0.
int32_t beep_value(uint32_t n) {
  if (n > 3099 || (n >= 1200 && n <= 1899)) return 0;
  const uint32_t k = n < 1200 ? n : n - 1900;
  constexpr float pi = std::numbers::pi_v<float>;
  const float tone = std::sin(float(k) * (2.0f * pi) * 1100.0f / 48000.0f);
  // Half a sine over the tone: full level at k = 599 and practically zero at k = 1199, so neither
  // end clicks.
  const float envelope = std::sin(float(k + 1) / 1200.0f * pi);
  const float add = tone * 4000.0f * envelope;
  return std::isnan(add) ? 0 : int32_t(add);
}

Result<ad::StreamConfig> choose_output_config(const ad::Device& device) {
  std::vector<ad::StreamConfig> kept;
  if (auto ranges = device.supported_output_ranges())
    for (const auto& r : *ranges)
      if (r.min_rate <= 48000 && r.max_rate >= 48000) kept.push_back({r.channels, 48000, r.format});
  if (!kept.empty()) {
    using F = ad::SampleFormat;
    // Order of preference among the formats. Within one format the device's first listed
    // configuration wins, whatever its channel count.
    for (F f : {F::I16, F::F32, F::U16, F::I32, F::F64, F::U8, F::I8})
      for (const auto& c : kept)
        if (c.format == f) return c;
    // Reached only with formats that write_sample_as() cannot write; build_stream() refuses them
    // later with an error text.
    return kept.front();
  }
  // No 48 kHz configuration, or the ranges could not be read: the device's own default is taken,
  // and another rate then goes through the converter.
  auto def = device.default_output_config();
  if (!def) return fail("Nepavyko gauti išvesties konfigūracijos");
  return *def;
}

Result<std::unique_ptr<ResamplerState>> ResamplerState::create(uint32_t device_rate) {
  auto conv = resampler::FftResampler::create(48000, device_rate, 256);
  if (!conv) return fail(conv.error());
  auto st = std::make_unique<ResamplerState>();
  st->converter = std::move(*conv);
  st->in_buf.assign(st->converter->input_frames(), 0.0);
  st->out_buf.assign(st->converter->output_frames(), 0.0);
  st->scratch.assign(st->converter->input_frames(), 0);
  st->out_limit = queue_limit(device_rate, st->converter->output_frames());
  // One chunk larger than the limit, because push_converted() writes a whole chunk first and trims
  // afterwards. Without the extra room the newest samples would overwrite the oldest while
  // out_size still counted both.
  st->out_ring.assign(st->out_limit + st->converter->output_frames(), 0);
  return st;
}

void fill_output_direct(PlaybackReceiver& rx, std::atomic<uint32_t>* beep, std::size_t channels, ad::SampleFormat format,
                        void* buffer, std::size_t samples) {
  thread_priority::raise_audio_thread_priority();
  fill_device_blocks(beep, channels, format, buffer, samples, [&rx](int16_t* block, std::size_t want) {
    // read_played() fills the whole block and counts its own shortfall, so nothing is left to
    // report here.
    rx.ring->read_played(block, want);
  });
}

void push_converted(ResamplerState& st) {
  const std::size_t cap = st.out_ring.size();
  for (double y : st.out_buf) {
    // Clamped before the cast, since the converter can overshoot full scale and converting an
    // out-of-range double to int16_t is undefined.
    st.out_ring[(st.out_head + st.out_size) % cap] = int16_t(std::clamp(y * 32767.0, -32768.0, 32767.0));
    ++st.out_size;
  }
  // Sender and device clocks drift apart over a call; without a bound the queue (and the delay)
  // would grow for as long as the call lasts. The oldest samples go first.
  if (st.out_size > st.out_limit) {
    const std::size_t excess = st.out_size - st.out_limit;
    st.out_head = (st.out_head + excess) % cap;
    st.out_size = st.out_limit;
    std::size_t none = 0;
    // Succeeds only while the value is still 0, so the size of the first trim is kept. The
    // callback just leaves the number; report_resampler_events() logs it from the output thread.
    st.first_trim.compare_exchange_strong(none, excess, std::memory_order_relaxed);
  }
}

// Moves everything waiting in the ring into the converter. An incomplete chunk stays in in_buf,
// with in_fill as its length, until a later call completes it. The length asked for is never 0,
// because a full chunk resets in_fill at once, so a result of 0 does mean an empty ring.
void drain_pcm_to_resampler(PlaybackReceiver& rx, ResamplerState& st) {
  const std::size_t n_in = st.in_buf.size();
  for (;;) {
    const std::size_t got = rx.ring->read(st.scratch.data(), n_in - st.in_fill);
    if (got == 0) return;
    for (std::size_t i = 0; i < got; ++i) st.in_buf[st.in_fill + i] = double(st.scratch[i]) / 32768.0;
    st.in_fill += got;
    if (st.in_fill == n_in) {
      st.converter->process(st.in_buf, st.out_buf);
      st.in_fill = 0;
      push_converted(st);
    }
  }
}

void report_resampler_events(ResamplerState& st) {
  const std::size_t excess = st.first_trim.load(std::memory_order_relaxed);
  // trim_logged belongs to the state, and each converted stream gets a new state, so the warning
  // appears at most once per stream.
  if (excess == 0 || st.trim_logged) return;
  st.trim_logged = true;
  log()->warn("[call_playback] Išvesties eilė viršijo {} mėginių – atmesti seniausi ({})", st.out_limit, excess);
}

void fill_output_resampled(PlaybackReceiver& rx, ResamplerState& st, std::atomic<uint32_t>* beep, std::size_t channels,
                           ad::SampleFormat format, void* buffer, std::size_t samples) {
  thread_priority::raise_audio_thread_priority();
  drain_pcm_to_resampler(rx, st);
  // Draining uses plain read(), which counts nothing, so the shortfall found at the device end is
  // passed on here. It is counted in frames at the device rate.
  if (const std::size_t missed = play_converted(st, beep, channels, format, buffer, samples))
    rx.ring->note_missed(missed);
}

// Plays converted samples one frame at a time and returns how many frames had none. With 400
// samples queued and 441 frames asked for, the last 41 go through the concealer and 41 is
// returned. The buffer is filled for every whole frame even if the queue is empty.
std::size_t play_converted(ResamplerState& st, std::atomic<uint32_t>* beep, std::size_t channels,
                           ad::SampleFormat format, void* buffer, std::size_t samples) {
  const std::size_t ch = std::max<std::size_t>(channels, 1);
  const std::size_t frames = samples / ch;
  const std::size_t cap = st.out_ring.size();
  std::size_t missed = 0;
  auto& g = audio_diagnostic::glitch_counters();
  std::size_t spells = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    int16_t s = 0;
    const bool real = st.out_size > 0;
    if (real) {
      s = st.out_ring[st.out_head];
      st.out_head = (st.out_head + 1) % cap;
      --st.out_size;
      st.played = true;
    } else {
      ++missed;
      // Asked before process() takes in this frame, so that a gap is counted at its start and not
      // for each missing sample.
      if (st.played && !st.concealer.dry()) ++spells;
    }
    if (st.played) st.concealer.process(&s, real ? 1 : 0, 1);
    write_frame(format, buffer, f, ch, with_beep(s, beep));
  }
  // Before the first real sample the wait is ordinary silence: the caller still learns of it
  // through the return value, but it is no glitch.
  if (st.played && missed) {
    audio_diagnostic::count(g.playoutUnderruns, spells);
    audio_diagnostic::count(g.playoutUnderrunSamples, missed);
  }
  return missed;
}

namespace {

// Members are destroyed in reverse order, so the stream goes before the two counters to which the
// device layer holds plain pointers.
struct OpenStream {
  std::shared_ptr<std::atomic<uint64_t>> underflows;  // counted by the device layer; outlives the stream
  std::shared_ptr<std::atomic<uint64_t>> resumes;     // the same
  std::unique_ptr<ad::Stream> stream;
  std::shared_ptr<std::atomic<bool>> broken;
  std::shared_ptr<ResamplerState> resampler;  // null on the direct path
};

// Sleeps, or returns false at once when the thread is asked to stop.
bool pause(std::stop_token st, int ms) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is never true, so the wait ends by timeout or by a stop request. True means the
  // full time has passed.
  return !cv.wait_for(lock, st, std::chrono::milliseconds(ms), [] { return false; }) && !st.stop_requested();
}

// One attempt: device, configuration, stream (not started). `direct` and `resampled` fill a
// device buffer from what the stream plays, at 48 kHz or through the converter.
// The device callback's view of the gaps that end where its next buffer begins: whether one came
// since its last look. (A gap that a late buffer already followed is not one: fading in what
// continues that buffer would cut the sound to silence for a click of its own.)
struct GapWatch {
  std::shared_ptr<std::atomic<uint64_t>> count;
  uint64_t seen = 0;
  bool seen_one() {
    const uint64_t now = count->load(std::memory_order_relaxed);
    // Several gaps between two looks count as one: with seen at 1 and the counter at 3 this
    // returns true, and the next look false.
    return now != std::exchange(seen, now);
  }
};

Result<OpenStream> build_stream(const std::optional<std::string>& label, const OutputFill& fill,
                                std::shared_ptr<std::atomic<uint32_t>> beep, OutputTiming timing) {
  auto device = audio_prefs::pick_output_device(label);
  if (!device) return fail(device.error());
  auto cfg = choose_output_config(**device);
  if (!cfg) return fail(cfg.error());
  cfg->period_us = timing.period_us;
  cfg->buffer_us = timing.buffer_us;
  cfg->request_each_period = timing.request_each_period;
  auto underflows = std::make_shared<std::atomic<uint64_t>>(0);
  // The configuration carries bare pointers to both counters; OpenStream takes over their
  // ownership and keeps them for the life of the stream.
  cfg->xruns = underflows.get();
  auto resumes = std::make_shared<std::atomic<uint64_t>>(0);
  cfg->resumes = resumes.get();
  if (cfg->channels == 0) return fail("0 kanalų");
  log()->info("[call_playback] Išvestis: {} Hz, {} kanalų (mono → visi kanalai)", cfg->rate, cfg->channels);

  auto broken = std::make_shared<std::atomic<bool>>(false);
  ad::ErrorCallback on_error = [broken](const std::string& e) {
    log()->warn("[call_playback] {}: {}", ad::kLayerName, e);
    // The flag is shared with the callback, so an error reported late still has something valid to
    // write to.
    broken->store(true);  // the output thread reopens the stream
  };
  const std::size_t channels = cfg->channels;
  const ad::SampleFormat format = cfg->format;
  ad::OutputCallback data;
  std::shared_ptr<ResamplerState> state;
  if (cfg->rate == 48000) {
    if (!output_format_supported(format))
      return fail("Nepalaikomas output formatas: " + std::string(ad::format_name(format)));
    data = [direct = fill.direct, gap = fill.device_gap, beep, channels, format, gaps = GapWatch{resumes}](
               void* buf, std::size_t n) mutable {
      // Looked at before any sample is taken, so the fade applies to the first samples of this
      // buffer.
      if (gaps.seen_one() && gap) gap();
      direct(beep.get(), channels, format, buf, n);
    };
  } else {
    auto st = ResamplerState::create(cfg->rate);
    if (!st) return fail("Nepavyko sukurti resampler: " + st.error() + " – bandoma 48 kHz konfigūracija");
    if (!output_format_supported(format))
      return fail("Resampler + formatas: " + std::string(ad::format_name(format)));
    state = std::shared_ptr<ResamplerState>(std::move(*st));
    data = [resampled = fill.resampled, beep, channels, format, state, gaps = GapWatch{resumes}](
               void* buf, std::size_t n) mutable {
      // Here the fade is made on the converted samples, by the state's own concealer, and only if
      // something has already been played.
      if (gaps.seen_one() && state->played) state->concealer.after_device_gap();
      resampled(*state, beep.get(), channels, format, buf, n);
    };
  }
  auto stream = (*device)->build_output_stream(*cfg, std::move(data), std::move(on_error));
  if (!stream) return fail("Nepavyko sukurti išvesties srauto: " + stream.error());
  return OpenStream{underflows, resumes, std::move(*stream), broken, state};
}

}  // namespace

// Each turn of the outer loop is one stream; the inner loop watches it. It returns on a stop, when
// waiting for sources ends without any, or when opening fails without a prefs path. With a prefs
// path a failure is retried, as the settings or the devices may change meanwhile.
void run_output_loop(std::stop_token st, const OutputFill& fill, const std::function<bool()>& stopped,
                     const std::function<bool(std::stop_token)>& wait_for_sources,
                     std::optional<std::string> output_label, std::optional<fs::path> prefs_path, OutputTiming timing) {
  thread_priority::OwnThreadPriority priority("quillamar_lib::call_playback",
                                              "[call_playback] MMCSS „Pro Audio“ (grojimo gija) nepavyko");
  const auto stop = [&] { return st.stop_requested() || stopped(); };
  // Both functions must be set. A track's own output passes no wait function and so never counts
  // as idle.
  const auto idle = [&] { return wait_for_sources && fill.sources && fill.sources() == 0; };
  auto watcher = prefs_path ? audio_prefs::OutputLabelWatcher::shared(*prefs_path) : nullptr;
  bool reopen = false;
  std::shared_ptr<std::atomic<uint32_t>> beep;
  // What broke up over this playback (a call, or a voice channel's stay): logged at its end, and
  // every 10 s at debug level.
  auto& glitches = audio_diagnostic::glitch_counters();
  const auto at_start = glitches.read();
  const auto started_at = std::chrono::steady_clock::now();
  auto next_debug = started_at + std::chrono::seconds(10);
  const auto ms_now = [&] {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_at)
                        .count());
  };
  // A destructor, so the closing line is logged on every way out of the function. at_start is
  // declared earlier and therefore still exists when it runs.
  struct LogAtEnd {
    const audio_diagnostic::GlitchCounts& from;
    ~LogAtEnd() {
      log()->info("{}", audio_diagnostic::glitch_line(audio_diagnostic::glitch_counters().read().since(from), ""));
    }
  } log_at_end{at_start};

  for (;;) {
    if (stop()) return;
    // A mix keeps no stream open while it has nothing to play.
    if (idle() && !wait_for_sources(st)) return;
    const auto label = audio_prefs::current_output_label(prefs_path, output_label);
    std::optional<std::string> current = label;
    if (label) log()->info("[call_playback] Grojimo išvestis pagal etiketę: {}", *label);
    else log()->info("[call_playback] Grojimo išvestis: numatytasis įrenginys");
    // A counter per stream once the label has changed; retries of a failed attempt get a fresh one.
    beep = reopen && prefs_path ? std::make_shared<std::atomic<uint32_t>>(0) : nullptr;

    auto open = build_stream(label, fill, beep, timing);
    if (!open) {
      log()->warn("[call_playback] {}", open.error());
      if (!prefs_path) return;
      // The result can be ignored: the loop checks for a stop first thing on its next turn.
      pause(st, 400);
      continue;
    }
    if (auto started = open->stream->start(); !started) {
      log()->warn("[call_playback] Nepavyko paleisti išvesties srauto: {}", started.error());
      open->stream.reset();
      if (!prefs_path) return;
      pause(st, 400);
      continue;
    }

    // Only a read that began after this stream was opened can tell of a change.
    const uint64_t reads_at_open = watcher ? watcher->reads() : 0;
    bool label_changed = false;
    bool went_idle = false;
    // Starts afresh with each stream, as does underflows_seen, because the new stream's underflow
    // counter begins at 0 too.
    OutputBufferAdapter adapter(start_buffer_us(timing));
    uint64_t underflows_seen = 0;
    glitches.outputBufferUs.store(adapter.buffer_us(), std::memory_order_relaxed);
    const auto look_at_stream = [&] {
      const uint64_t u = open->underflows->load(std::memory_order_relaxed);
      audio_diagnostic::count(glitches.outputUnderflows, u - underflows_seen);
      if (u != underflows_seen)
        log()->debug("[call_playback] Išvestis ištuštėjo ({} k.) – buferis {} ms", u - underflows_seen,
                     adapter.buffer_us() / 1000);
      underflows_seen = u;
      if (auto grown = adapter.update(u, ms_now())) {
        // The adapter also reports lowerings, and those must not be counted as growths.
        if (*grown > glitches.outputBufferUs.load(std::memory_order_relaxed))
          audio_diagnostic::count(glitches.outputBufferGrowths);
        glitches.outputBufferUs.store(*grown, std::memory_order_relaxed);
        open->stream->set_buffer_us(*grown);
        log()->debug("[call_playback] Išvesties buferis: {} ms", *grown / 1000);
      }
      if (std::chrono::steady_clock::now() >= next_debug) {
        next_debug += std::chrono::seconds(10);
        if (log()->should_log(spdlog::level::debug))
          log()->debug("{}", audio_diagnostic::glitch_line(glitches.read().since(at_start), " so far"));
      }
    };
    for (;;) {
      if (stop()) break;
      if (!pause(st, prefs_path ? 200 : 100)) break;
      look_at_stream();
      if (open->resampler) report_resampler_events(*open->resampler);
      if (open->broken->load()) break;
      if (idle()) {
        went_idle = true;
        break;
      }
      if (!watcher) continue;
      const auto snap = watcher->snapshot();
      // With 5 reads at opening, read 6 may have begun before it and carry the old label, so 7 is
      // the first one to trust.
      if (snap.reads <= reads_at_open + 1) continue;
      const auto& read = snap.latest;
      if (!read || *read == current) continue;
      log()->info("[call_playback] Išvestis keičiama pagal nustatymus: {} → {}", audio_prefs::debug_label(current),
                  audio_prefs::debug_label(*read));
      label_changed = true;
      break;
    }
    // Must come before every way out or round the loop below, since the next turn opens a stream
    // on the same source.
    open->stream.reset();  // no callback runs after this: the receiver is free for the next stream
    if (stop()) return;
    if (went_idle) continue;
    if (label_changed) {
      // Stays set from here on: later streams get a beep counter, so the switch can be heard. A
      // label change also skips the 400 ms pause.
      reopen = true;
      continue;
    }
    // The device layer reported the stream broken (device unplugged, server gone): reopen on the
    // chosen device, or the default one, after the usual pause.
    log()->warn("[call_playback] Išvesties srautas nutrūko – atidaroma iš naujo po 400 ms");
    pause(st, 400);
  }
}

// Runs the loop for a single track. Either flag ends it, though only at the next poll, up to 200
// ms later. No wait function is passed, so the stream stays open while the track is silent.
void playback_output_thread(std::stop_token st, std::shared_ptr<PlaybackReceiver> receiver,
                            std::shared_ptr<std::atomic<bool>> call_ended,
                            std::shared_ptr<std::atomic<bool>> session_switched, std::optional<std::string> output_label,
                            std::optional<fs::path> prefs_path, OutputTiming timing) {
  name_current_thread("qm-output");
  const OutputFill fill = output_fill(receiver);
  run_output_loop(
      st, fill, [&] { return call_ended->load() || session_switched->load(); }, nullptr, std::move(output_label),
      std::move(prefs_path), timing);
}

}  // namespace quillamar::call_playback
