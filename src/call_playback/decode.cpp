#include "call_playback/decode.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <opus/opus.h>

#include "audio_device/audio_device.hpp"
#include "audio_diagnostic/diagnostic.hpp"
#include "call_playback/output.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"

namespace quillamar::call_playback {
namespace asio = boost::asio;
namespace {

auto log() {
  static auto l = logger("quillamar_lib::call_playback");
  return l;
}

asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

struct DecoderHandle {
  OpusDecoder* dec = nullptr;
  ~DecoderHandle() {
    if (dec) opus_decoder_destroy(dec);
  }
};

void log_stop_reason(const PlaybackControl& c) {
  if (c.call_ended->load())
    log()->info("[call_playback] Nuotolinio dekodavimo ciklas sustabdytas (skambutis baigtas)");
  else if (c.session_switched->load())
    log()->info("[call_playback] Nuotolinio dekodavimo ciklas sustabdytas (sesijos perjungimas į kitą takelį)");
  else
    log()->warn("[call_playback] Nuotolinio dekodavimo ciklas nutrūko be stop – nebėra RTP arba takelis uždarytas (garsas dings)");
}

std::optional<uint64_t> parse_unsigned(const std::string& s) {
  std::size_t i = s.size() && s[0] == '+' ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    const uint64_t d = uint64_t(s[i] - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

void DcBlocker::process(std::span<float> frame) {
  for (float& x : frame) {
    const float y = 0.999f * prev_out_ + (x - prev_in_);
    prev_in_ = x;
    prev_out_ = y;
    x = y;
  }
}

void expand_frame(std::span<float> frame) {
  if (frame.empty()) return;
  float sum = 0.0f;
  for (float x : frame) sum += x * x;
  const float rms = std::sqrt(sum / float(frame.size()));
  if (rms < 0.0025f && rms > 1e-9f) {
    const float g = (rms / 0.0025f) * (rms / 0.0025f);
    for (float& x : frame) x *= g;
  }
}

int16_t to_i16(float sample, float gain) {
  const float v = gain * sample * 32767.0f;
  if (std::isnan(v)) return 0;
  return int16_t(std::clamp(v, -32768.0f, 32767.0f));
}

uint32_t playback_queue_frames() {
  uint64_t frames = audio_diagnostic::audio_profile_frames();
  if (const char* v = std::getenv("QUILLAMAR_PLAYBACK_QUEUE_FRAMES"))
    if (auto n = parse_unsigned(v)) frames = *n;
  return uint32_t(std::clamp<uint64_t>(frames, 8, 48));
}

std::size_t playback_capacity(bool relay_buffer_given) {
  if (relay_buffer_given) return kRelayCapacity;
  const uint32_t frames = playback_queue_frames();
  log()->info("[call_playback] Grojimo PCM eilė: {} rėmelių (~{:.0f} ms max @{} Hz mono)", frames,
              float(frames) * 960.0f / 48000.0f * 1000.0f, 48000);
  return std::size_t(frames) * kFrameSamples;
}

asio::awaitable<void> remote_decode_loop(std::shared_ptr<PlaybackSender> sender, std::shared_ptr<RemoteTrack> track,
                                         PlaybackControl control, DecodeTaskHandle handle) {
  int err = 0;
  DecoderHandle decoder{opus_decoder_create(48000, 1, &err)};
  if (err != OPUS_OK || !decoder.dec) {
    log()->warn("[call_playback] libopus decoder: opus_decoder_create: {}", opus_strerror(err));
    co_return;
  }
  std::vector<float> buf(kFrameSamples);
  DcBlocker dc;
  FadeIn fade;
  bool first_rtp = false, first_decode = false, stall_reported = false;
  const auto stop_requested = [&] { return control.call_ended->load() || control.session_switched->load(); };
  const auto cancelled = [&] { return handle.cancelled->load(); };

  for (;;) {
    if (stop_requested()) {
      log_stop_reason(control);
      co_return;
    }
    auto packet = co_await track->read_rtp();
    if (cancelled()) co_return;
    if (!packet) {
      log()->warn("[call_playback] read_rtp: {} (track uždarytas?)", packet.error());
      log_stop_reason(control);
      co_return;
    }
    if (packet->payload.empty()) continue;
    if (!first_rtp) {
      first_rtp = true;
      log()->info("[call_playback] first RTP: payload_len={} pt={}", packet->payload.size(), packet->payload_type);
    }
    const int n = opus_decode_float(decoder.dec, packet->payload.data(), opus_int32(packet->payload.size()), buf.data(),
                                    int(kFrameSamples), 0);
    if (n < 0) {
      audio_diagnostic::note_decode_error();
      log()->warn("[call_playback] libopus decode: opus_decode_float: {}", opus_strerror(n));
      continue;
    }
    if (control.remote_audio) control.remote_audio->store(true);
    if (!first_decode) {
      first_decode = true;
      log()->info("[call_playback] first Opus decode ok: {} samples", n);
    }
    audio_diagnostic::note_decoded_frame(buf, std::size_t(n));
    std::span<float> frame(buf.data(), std::size_t(n));
    dc.process(frame);
    expand_frame(frame);

    if (control.relay_buffer) {
      std::size_t waiting = sender->len();
      audio_diagnostic::note_queue_depth(waiting);
      const std::size_t cap =
          control.relay_buffer->load() ? kRelayCapacity : std::size_t(audio_diagnostic::audio_profile_frames()) * kFrameSamples;
      uint32_t waits = 0;
      bool room = true;
      while (waiting + kFrameSamples > cap) {
        if (stop_requested() || waits >= 200) {
          room = false;
          break;
        }
        co_await sleep_ms(1);
        if (cancelled()) co_return;
        ++waits;
        waiting = sender->len();
      }
      if (room) audio_diagnostic::note_playback_backpressure(waits);
    }

    uint32_t retries = 0;
    for (std::size_t i = 0; i < frame.size(); ++i) {
      const int16_t v = to_i16(frame[i], fade.gain());
      bool sent = sender->try_send(v);
      while (!sent) {
        if (stop_requested()) co_return;
        if (retries >= 200) break;
        co_await sleep_ms(1);
        if (cancelled()) co_return;
        ++retries;
        sent = sender->try_send(v);
      }
      if (!sent) {
        if (!stall_reported) {
          stall_reported = true;
          audio_diagnostic::note_playback_stall();
          log()->warn("[call_playback] Grojimo eilė {} ms nepriėmė viso rėmelio – atmesti likę {} sample (-ų) (apkrova / "
                      "{}). Tai gali skambėti kaip trakšėjimas.",
                      200, frame.size() - i, audio_device::kLayerName);
        }
        break;
      }
      fade.advance();
    }
  }
}

void start_remote_playback(std::shared_ptr<RemoteTrack> track, PlaybackControl control,
                           std::optional<std::string> output_label, std::optional<std::filesystem::path> prefs_path) {
  auto channel = make_playback_channel(playback_capacity(control.relay_buffer != nullptr));
  DecodeTaskHandle handle;
  asio::co_spawn(runtime_executor(), remote_decode_loop(channel.sender, std::move(track), control, handle), asio::detached);
  if (control.task_slot && control.task_slot_mutex) {
    std::lock_guard lock(*control.task_slot_mutex);
    *control.task_slot = handle;  // the previous handle is only detached
  }
  try {
    std::thread(&playback_output_thread, channel.receiver, control.call_ended, control.session_switched,
                std::move(output_label), std::move(prefs_path))
        .detach();
  } catch (const std::system_error& e) {
    log()->warn("[call_playback] output thread: {}", e.what());
  }
}

}  // namespace quillamar::call_playback
