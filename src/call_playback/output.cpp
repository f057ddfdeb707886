#include "call_playback/output.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <thread>

#include "audio_prefs/audio_prefs.hpp"
#include "audio_prefs/devices.hpp"
#include "audio_prefs/text.hpp"
#include "base/log.hpp"
#include "thread_priority/thread_priority.hpp"

namespace quillamar::call_playback {
namespace ad = audio_device;
namespace fs = std::filesystem;
namespace {

auto log() {
  static auto l = logger("quillamar_lib::call_playback");
  return l;
}

template <class T>
void put(void* buffer, std::size_t index, T v) {
  std::memcpy(static_cast<unsigned char*>(buffer) + index * sizeof(T), &v, sizeof(T));
}

void write_frame(ad::SampleFormat f, void* buffer, std::size_t frame, std::size_t channels, int16_t s) {
  for (std::size_t c = 0; c < channels; ++c) write_sample_as(f, buffer, frame * channels + c, s);
}

int16_t with_beep(int16_t s, std::atomic<uint32_t>* beep) {
  if (!beep) return s;
  const uint32_t n = beep->fetch_add(1);
  return int16_t(std::clamp<int32_t>(int32_t(s) + beep_value(n), -32768, 32767));
}

// Keeps at most 200 ms at the device rate (at least the converter's own chunk and 4,096).
std::size_t queue_limit(uint32_t rate, std::size_t n_out) {
  return std::max<std::size_t>({std::size_t(rate) / 5, 2 * n_out, 4096});
}

}  // namespace

bool output_format_supported(ad::SampleFormat f) {
  return f != ad::SampleFormat::I64 && f != ad::SampleFormat::U32 && f != ad::SampleFormat::U64;
}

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

int32_t beep_value(uint32_t n) {
  if (n > 3099 || (n >= 1200 && n <= 1899)) return 0;
  const uint32_t k = n < 1200 ? n : n - 1900;
  constexpr float pi = std::numbers::pi_v<float>;
  const float tone = std::sin(float(k) * (2.0f * pi) * 1100.0f / 48000.0f);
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
    for (F f : {F::I16, F::F32, F::U16, F::I32, F::F64, F::U8, F::I8})
      for (const auto& c : kept)
        if (c.format == f) return c;
    return kept.front();
  }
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
  st->pending.reserve(4 * st->converter->input_frames());
  st->out_limit = queue_limit(device_rate, st->converter->output_frames());
  return st;
}

void fill_output_direct(SharedReceiver& rx, std::atomic<uint32_t>* beep, std::size_t channels, ad::SampleFormat format,
                        void* buffer, std::size_t samples) {
  thread_priority::raise_audio_thread_priority();
  const std::size_t ch = std::max<std::size_t>(channels, 1);
  const std::size_t frames = samples / ch;
  std::lock_guard lock(rx.mutex);
  for (std::size_t f = 0; f < frames; ++f) {
    int16_t s = 0;
    if (rx.ring->try_recv(s) != SampleRing::Recv::Sample) s = 0;
    write_frame(format, buffer, f, ch, with_beep(s, beep));
  }
}

void drain_pcm_to_resampler(SharedReceiver& rx, ResamplerState& st) {
  std::lock_guard lock(rx.mutex);
  int16_t s;
  while (rx.ring->try_recv(s) == SampleRing::Recv::Sample) st.pending.push_back(double(s) / 32768.0);
}

void resample_pending_input(ResamplerState& st) {
  const std::size_t n_in = st.in_buf.size();
  std::size_t pos = 0;
  while (st.pending.size() - pos >= n_in) {
    std::copy_n(st.pending.begin() + std::ptrdiff_t(pos), n_in, st.in_buf.begin());
    pos += n_in;
    st.converter->process(st.in_buf, st.out_buf);
    for (double y : st.out_buf) st.out_queue.push_back(int16_t(std::clamp(y * 32767.0, -32768.0, 32767.0)));
  }
  st.pending.erase(st.pending.begin(), st.pending.begin() + std::ptrdiff_t(pos));
  // Sender and device clocks drift apart over a call; without a bound the queue (and the delay)
  // would grow for as long as the call lasts. The oldest samples go first.
  if (st.out_queue.size() > st.out_limit) {
    const std::size_t excess = st.out_queue.size() - st.out_limit;
    st.out_queue.erase(st.out_queue.begin(), st.out_queue.begin() + std::ptrdiff_t(excess));
    if (!st.trim_logged) {
      st.trim_logged = true;
      log()->warn("[call_playback] Išvesties eilė viršijo {} mėginių – atmesti seniausi ({})", st.out_limit, excess);
    }
  }
}

void fill_output_resampled(SharedReceiver& rx, ResamplerState& st, std::atomic<uint32_t>* beep, std::size_t channels,
                           ad::SampleFormat format, void* buffer, std::size_t samples) {
  thread_priority::raise_audio_thread_priority();
  drain_pcm_to_resampler(rx, st);
  resample_pending_input(st);
  const std::size_t ch = std::max<std::size_t>(channels, 1);
  const std::size_t frames = samples / ch;
  for (std::size_t f = 0; f < frames; ++f) {
    int16_t s = 0;
    if (!st.out_queue.empty()) {
      s = st.out_queue.front();
      st.out_queue.pop_front();
    }
    write_frame(format, buffer, f, ch, with_beep(s, beep));
  }
}

namespace {

struct OpenStream {
  std::unique_ptr<ad::Stream> stream;
  std::shared_ptr<std::atomic<bool>> broken;
};

// Steps 4 to 7 of one attempt: device, configuration, stream (not started).
Result<OpenStream> build_stream(const std::optional<std::string>& label, std::shared_ptr<SharedReceiver> rx,
                                std::shared_ptr<std::atomic<uint32_t>> beep) {
  auto device = audio_prefs::pick_output_device(label);
  if (!device) return fail(device.error());
  auto cfg = choose_output_config(**device);
  if (!cfg) return fail(cfg.error());
  if (cfg->channels == 0) return fail("0 kanalų");
  log()->info("[call_playback] Išvestis: {} Hz, {} kanalų (mono → visi kanalai)", cfg->rate, cfg->channels);

  auto broken = std::make_shared<std::atomic<bool>>(false);
  ad::ErrorCallback on_error = [broken](const std::string& e) {
    log()->warn("[call_playback] {}: {}", ad::kLayerName, e);
    broken->store(true);  // the output thread reopens the stream
  };
  const std::size_t channels = cfg->channels;
  const ad::SampleFormat format = cfg->format;
  ad::OutputCallback data;
  if (cfg->rate == 48000) {
    if (!output_format_supported(format))
      return fail("Nepalaikomas output formatas: " + std::string(ad::format_name(format)));
    data = [rx, beep, channels, format](void* buf, std::size_t n) { fill_output_direct(*rx, beep.get(), channels, format, buf, n); };
  } else {
    auto st = ResamplerState::create(cfg->rate);
    if (!st) return fail("Nepavyko sukurti resampler: " + st.error() + " – bandoma 48 kHz konfigūracija");
    if (!output_format_supported(format))
      return fail("Resampler + formatas: " + std::string(ad::format_name(format)));
    std::shared_ptr<ResamplerState> state(std::move(*st));
    data = [rx, beep, channels, format, state](void* buf, std::size_t n) {
      fill_output_resampled(*rx, *state, beep.get(), channels, format, buf, n);
    };
  }
  auto stream = (*device)->build_output_stream(*cfg, std::move(data), std::move(on_error));
  if (!stream) return fail("Nepavyko sukurti išvesties srauto: " + stream.error());
  return OpenStream{std::move(*stream), broken};
}

}  // namespace

void playback_output_thread(std::shared_ptr<SharedReceiver> receiver, std::shared_ptr<std::atomic<bool>> call_ended,
                            std::shared_ptr<std::atomic<bool>> session_switched, std::optional<std::string> output_label,
                            std::optional<fs::path> prefs_path) {
  thread_priority::OwnThreadPriority priority("quillamar_lib::call_playback",
                                              "[call_playback] MMCSS „Pro Audio“ (grojimo gija) nepavyko");
  const auto stop = [&] { return call_ended->load() || session_switched->load(); };
  const auto sleep = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  bool reopen = false;
  std::shared_ptr<std::atomic<uint32_t>> beep;

  for (;;) {
    if (stop()) return;
    const auto label = audio_prefs::current_output_label(prefs_path, output_label);
    std::optional<std::string> current = label;
    if (label) log()->info("[call_playback] Grojimo išvestis pagal etiketę: {}", *label);
    else log()->info("[call_playback] Grojimo išvestis: numatytasis įrenginys");
    // A counter per stream once the label has changed; retries of a failed attempt get a fresh one.
    beep = reopen && prefs_path ? std::make_shared<std::atomic<uint32_t>>(0) : nullptr;

    auto open = build_stream(label, receiver, beep);
    if (!open) {
      log()->warn("[call_playback] {}", open.error());
      if (!prefs_path) return;
      sleep(400);
      continue;
    }
    if (auto started = open->stream->start(); !started) {
      log()->warn("[call_playback] Nepavyko paleisti išvesties srauto: {}", started.error());
      open->stream.reset();
      if (!prefs_path) return;
      sleep(400);
      continue;
    }

    bool label_changed = false;
    for (;;) {
      if (stop()) break;
      sleep(prefs_path ? 200 : 100);
      if (open->broken->load()) break;
      if (!prefs_path) continue;
      std::error_code ec;
      if (!fs::exists(*prefs_path, ec)) continue;
      auto read = audio_prefs::read_output_label_from_file(*prefs_path);
      if (!read || *read == current) continue;
      log()->info("[call_playback] Išvestis keičiama pagal nustatymus: {} → {}", audio_prefs::debug_label(current),
                  audio_prefs::debug_label(*read));
      label_changed = true;
      break;
    }
    open->stream.reset();
    if (stop()) return;
    if (label_changed) {
      reopen = true;
      continue;
    }
    // The device layer reported the stream broken (device unplugged, server gone): reopen on the
    // chosen device, or the default one, after the usual pause.
    log()->warn("[call_playback] Išvesties srautas nutrūko – atidaroma iš naujo po 400 ms");
    sleep(400);
  }
}

}  // namespace quillamar::call_playback
