/*
 * Runs one microphone capture on a thread of its own. MicCapture starts mic_capture_thread, which
 * walks the candidate devices until one opens and starts, then runs the encode loop on a private
 * io_context until that loop returns. Device callbacks fold samples to mono and write them into
 * the shared ChunkChannel, which links the device layer's thread to the encode loop. The owner
 * shares the stop flag, the status and the channel with the thread; on the way out the stream is
 * closed before the channel's receiving end.
 */
#include "call_audio/capture.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "audio_prefs/devices.hpp"
#include "audio_diagnostic/glitches.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/spawn.hpp"
#include "thread_priority/thread_priority.hpp"

namespace quillamar::call_audio {
namespace ad = audio_device;
namespace {

auto log() {
  static auto l = logger("quillamar_lib::call_audio");
  return l;
}

// Lines that also go to standard output carry the layer's name in capitals.
void out_line(const std::string& text) {
  std::fputs(fmt::format("[{}] {}\n", ad::kLayerNameUpper, text).c_str(), stdout);
  std::fflush(stdout);
}

void set_status(const CaptureControl& c, CaptureStatus s) {
  if (c.status) c.status->store(s);
}

void report_input_stream_error(const std::string& error) {
  // Called on the device layer's thread, but only when a stream fails: not on the data path.
  log()->warn("[call_audio] {}: {}", ad::kLayerName, error);
}

}  // namespace

void push_mic_chunk(ChunkChannel& channel, std::span<const int16_t> samples) { channel.push(samples); }

// Walks a list of 48 kHz variants, mono first, and returns the first one the device accepts.
// Single refusals go to the debug log only; the final error names just the format.
std::expected<std::unique_ptr<ad::Stream>, std::string> open_input_stream(ad::Device& device, std::shared_ptr<ChunkChannel> channel,
                                                                       uint32_t period_us) {
  auto def = device.default_input_config();
  if (!def) return std::unexpected(fmt::format("{}: {}", ad::kDefaultInputConfigOp, def.error()));

  std::vector<ad::StreamConfig> configs;
  // Keeps one entry per channel count, in order of first mention. A 2-channel 44100 Hz default
  // with ranges of 6 channels up to 96 kHz, 2 channels at 48 kHz and 4 channels up to 44.1 kHz
  // gives 1, 2, 6: the second 2 is a duplicate and the 4 cannot reach 48 kHz.
  auto add = [&](uint16_t channels) {
    for (auto& c : configs)
      if (c.channels == channels) return;
    configs.push_back({channels, 48000, def->format, period_us});
  };
  add(1);
  add(2);
  if (def->rate == 48000 && def->channels != 1 && def->channels != 2) add(def->channels);
  // A failed range query is not an error: the variants already listed are still tried.
  if (auto ranges = device.supported_input_ranges())
    for (const auto& r : *ranges)
      if (r.min_rate <= 48000 && r.max_rate >= 48000) add(r.channels);

  const std::string_view fmt_name = ad::format_name(def->format);
  if (def->format != ad::SampleFormat::I16 && def->format != ad::SampleFormat::F32)
    return std::unexpected(fmt::format("nepalaikomas formatas: {}", fmt_name));

  for (auto cfg : configs) {
    // Keeps the divisions below from dividing by zero. n counts samples over all channels, so n /
    // channels drops a trailing partial frame: 1919 stereo samples give 959 frames.
    const std::size_t channels = cfg.channels == 0 ? 1 : cfg.channels;
    // Real-time context: the samples go straight into the channel's preallocated frame.
    ad::InputCallback data;
    if (cfg.format == ad::SampleFormat::I16) {
      data = [channel, channels](const void* buf, std::size_t n) {
        thread_priority::raise_audio_thread_priority();
        const auto* in = static_cast<const int16_t*>(buf);
        if (channels == 1) channel->produce(n, [in](std::size_t f) { return in[f]; });
        else channel->produce(n / channels, [in, channels](std::size_t f) { return downmix_i16_sample(in, channels, f); });
      };
    } else {
      data = [channel, channels](const void* buf, std::size_t n) {
        thread_priority::raise_audio_thread_priority();
        const auto* in = static_cast<const float*>(buf);
        channel->produce(n / channels, [in, channels](std::size_t f) { return downmix_f32_sample(in, channels, f); });
      };
    }
    cfg.xruns = &audio_diagnostic::glitch_counters().captureDeviceOverflows;
    auto stream = device.build_input_stream(cfg, std::move(data), &report_input_stream_error);
    if (!stream) {
      log()->debug("[call_audio] bandymas atmestas: {} ch @ {} Hz {}: {}", cfg.channels, cfg.rate, fmt_name, stream.error());
      continue;
    }
    log()->info("[call_audio] {} įvestis atidaryta: {} ch @ {} Hz ({})", ad::kLayerName, cfg.channels, cfg.rate, fmt_name);
    return stream;
  }
  return std::unexpected(fmt::format("nepavyko {} ({}) – visi 48 kHz variantai atmesti", ad::kBuildInputStreamOp, fmt_name));
}

void mic_capture_thread(std::shared_ptr<LocalSampleTrack> track, CaptureControl control, CaptureSettings settings,
                        std::shared_ptr<ChunkChannel> channel) {
  name_current_thread("qm-capture");
  thread_priority::OwnThreadPriority priority("quillamar_lib::call_audio",
                                              "[call_audio] MMCSS „Pro Audio“ (kodavimo gija) nepavyko");
  auto candidates = audio_prefs::input_device_candidates(settings.input_label);
  if (candidates.empty()) {
    log()->warn("[call_audio] Nėra jokio mikrofono įrenginio ({})", ad::kLayerName);
    set_status(control, CaptureStatus::NoMicrophone);
    return;
  }
  std::unique_ptr<ad::Stream> stream;
  for (auto& device : candidates) {
    // Checked before each device, so a stop waits for the current attempt and not for the rest of
    // the list.
    if (control.stop->load()) break;
    const std::string name = device->name().value_or("(unknown)");
    out_line(fmt::format("Bandau atidaryti: {}", name));
    auto def = device->default_input_config();
    if (!def) {
      out_line(fmt::format("Klaida „{}“: {}: {}", name, ad::kDefaultInputConfigOp, def.error()));
      log()->warn("[call_audio] „{}“: {}: {}", name, ad::kDefaultInputConfigOp, def.error());
      continue;
    }
    log()->info("[call_audio] Bandoma įvestis: „{}“ | formatas {} | {} Hz", name, ad::format_name(def->format), def->rate);
    auto built = open_input_stream(*device, channel, settings.in_voice_channel ? kVoiceCapturePeriodUs : kCapturePeriodUs);
    if (!built) {
      out_line(fmt::format("Klaida „{}“: {}", name, built.error()));
      log()->warn("[call_audio] „{}“: {} – kitas kandidatas", name, built.error());
      continue;
    }
    // On failure, leaving this pass destroys the built stream, which releases the device before
    // the next candidate is opened.
    if (auto started = (*built)->start(); !started) {
      out_line(fmt::format("Klaida „{}“: {} play: {}", name, ad::kLayerName, started.error()));
      log()->warn("[call_audio] „{}“: {} play: {} – kitas kandidatas", name, ad::kLayerName, started.error());
      continue;
    }
    out_line(fmt::format("Sėkmė: {}", name));
    log()->info("[call_audio] Naudojama įvestis: „{}“", name);
    stream = std::move(*built);
    break;
  }
  if (!stream) {
    // A search cut short by a stop reports Ended; NoMicrophone is kept for a search that ran out
    // of devices.
    if (control.stop->load()) {
      set_status(control, CaptureStatus::Ended);
      return;
    }
    out_line("Klaida: nepavyko atidaryti jokio mikrofono (visi kandidatai)");
    log()->error("[call_audio] Nepavyko atidaryti {} įvesties nė vienam kandidatui", ad::kLayerName);
    set_status(control, CaptureStatus::NoMicrophone);
    return;
  }

  set_status(control, CaptureStatus::Capturing);
  {
    // The encode loop is the work of this context, so run() returns once that coroutine finishes.
    // The channel is copied in, not moved, because it is still needed after the loop.
    boost::asio::io_context io(1);
    spawn(io.get_executor(),
          mic_encode_loop(std::move(track), control, settings.in_voice_channel, settings.input_volume,
                          settings.noise_suppression, channel),
          "quillamar_lib::call_audio");
    io.run();
  }
  stream.reset();  // the device stops delivering buffers
  // Comes after the stream is gone, so no callback is still writing when the receiving end closes.
  channel->close_receiver();
  set_status(control, CaptureStatus::Ended);
}

// Starting is stored before the thread exists; stored later, it could overwrite a NoMicrophone
// that the thread had already reported.
MicCapture::MicCapture(std::shared_ptr<LocalSampleTrack> track, CaptureControl control, CaptureSettings settings)
    : control_(control), channel_(make_chunk_channel()) {
  set_status(control_, CaptureStatus::Starting);
  thread_ = std::jthread(&mic_capture_thread, std::move(track), control_, std::move(settings), channel_);
}

// A second call finds nothing to join and returns. The flag is set before the wake so that the
// woken loop sees it; without the wake, an idle loop would notice only when its wait of up to 100
// ms ends.
void MicCapture::stop() {
  if (!thread_.joinable()) return;
  control_.stop->store(true);
  channel_->wake();
  thread_.join();
}

std::unique_ptr<MicCapture> start_mic_capture(std::shared_ptr<LocalSampleTrack> track, CaptureControl control,
                                              CaptureSettings settings) {
  // std::jthread throws std::system_error when no thread can be created. control is copied, not
  // moved, because the handler still needs it.
  try {
    return std::make_unique<MicCapture>(std::move(track), control, std::move(settings));
  } catch (const std::system_error& e) {
    log()->error("[call_audio] mic capture thread: {}", e.what());
    set_status(control, CaptureStatus::Ended);
    return nullptr;
  }
}

}  // namespace quillamar::call_audio
