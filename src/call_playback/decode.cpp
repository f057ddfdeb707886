// The decode loop of one remote track and the shaping of its frames (DC blocker, expander, playout
// trim); remote_playback.cpp owns the task and the output thread it feeds.
#include "call_playback/decode.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <array>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <opus/opus.h>

#include "audio_device/audio_device.hpp"
#include "audio_diagnostic/diagnostic.hpp"
#include "audio_diagnostic/glitches.hpp"
#include "call_playback/output.hpp"
#include "base/log.hpp"
#include "base/event_fd.hpp"
#include "base/runtime.hpp"
#include "base/spawn.hpp"
#include "thread_priority/thread_priority.hpp"

namespace quillamar::call_playback {
namespace asio = boost::asio;
namespace {

auto log() {
  static auto l = logger("quillamar_lib::call_playback");
  return l;
}

using Clock = std::chrono::steady_clock;
constexpr auto kSendPatience = std::chrono::milliseconds(200);
constexpr std::size_t kSettledRun = 5;
constexpr std::size_t kMostConcealed = 3;  // frames made up for a gap, at most
constexpr std::size_t kLateWindow = 50;    // frames behind the last packet still taken as one late packet

std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()) + std::chrono::milliseconds(1));
}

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
  // The state in locals: written through the frame's floats, the members would have to be stored
  // and read back at every sample.
  float prev_in = prev_in_, prev_out = prev_out_;
  for (float& x : frame) {
    const float y = 0.999f * prev_out + (x - prev_in);
    prev_in = x;
    prev_out = y;
    x = y;
  }
  prev_in_ = prev_in;
  prev_out_ = prev_out;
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

std::size_t PlayoutTrim::cut(std::size_t queued, std::size_t frame) {
  if (frame == 0) return 0;
  if (since_underrun_ != SIZE_MAX) ++since_underrun_;
  if (owed_ > 0) {
    const std::size_t n = std::min(owed_, frame);
    owed_ -= n;
    dropped_ += n;
    return n;
  }
  least_ = std::min(least_, queued);
  fast_least_ = std::min(fast_least_, queued);
  if (++fast_seen_ >= kFastWindow) {
    const std::size_t stood = std::exchange(fast_least_, SIZE_MAX);
    fast_seen_ = 0;
    if (stood >= slack_ + kFrameSamples) {
      owe(stood - slack_);
      return 0;
    }
  }
  if (++seen_ >= window_) {
    if (++clean_ >= kCleanWindows) {
      clean_ = 0;
      slack_ = std::max(least_slack_, slack_ - std::min(slack_, kLeastCut));
    }
    if (least_ >= slack_ + kLeastCut) {
      owe(least_ - slack_);
    } else {
      least_ = SIZE_MAX;
      seen_ = 0;
    }
  }
  return 0;
}

void PlayoutTrim::owe(std::size_t samples) {
  owed_ = samples;
  restart_windows();
}

// Both windows look at the queue afresh: after a cut, from the shorter queue.
void PlayoutTrim::restart_windows() {
  least_ = fast_least_ = SIZE_MAX;
  seen_ = fast_seen_ = 0;
}

void PlayoutTrim::underrun(std::size_t missed) {
  const bool recurs = since_underrun_ <= kRecurFrames;
  since_underrun_ = 0;
  if (recurs) slack_ = std::min(most_slack_, slack_ + std::max(missed, kLeastCut));
  clean_ = 0;
  owed_ = 0;
  restart_windows();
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

OpusDecoderHandle::~OpusDecoderHandle() {
  if (dec_) opus_decoder_destroy(dec_);
}

OpusDecoderHandle& OpusDecoderHandle::operator=(OpusDecoderHandle&& o) noexcept {
  if (this != &o) {
    if (dec_) opus_decoder_destroy(dec_);
    dec_ = std::exchange(o.dec_, nullptr);
  }
  return *this;
}

asio::awaitable<void> remote_decode_loop(std::shared_ptr<PlaybackSender> sender, std::shared_ptr<RemoteTrack> track,
                                         PlaybackControl control, DecodeTaskHandle handle) {
  // Before the first packet: the packets and this task share the thread, which must not wait its
  // turn behind the machine's other work for each of them.
  thread_priority::raise_media_thread_priority();
  int err = 0;
  OpusDecoderHandle decoder(opus_decoder_create(48000, 1, &err));
  if (err != OPUS_OK || !decoder) {
    log()->warn("[call_playback] libopus decoder: opus_decoder_create: {}", opus_strerror(err));
    co_return;
  }
  std::vector<float> buf(kFrameSamples), plc(kFrameSamples);
  auto& glitches = audio_diagnostic::glitch_counters();
  std::array<int16_t, kFrameSamples> pcm{};
  DcBlocker dc;
  FadeIn fade;
  PlayoutTrim trim = PlayoutTrim::for_route(false);
  bool relay_trim = false;
  // After a dropped frame the next one is spliced onto the last sample queued, not stepped to.
  constexpr std::size_t kSplice = 48;
  float last_queued = 0.0f;
  bool splice = false;
  std::size_t trims_logged = 0;
  uint64_t last_missed = 0;
  uint32_t last_ts = 0;
  std::size_t in_sequence = 0;  // packets in a row, each 20 ms after the one before
  bool first_rtp = false, first_decode = false, stall_reported = false;
  // Read once per task: the environment does not change during a call.
  const std::size_t profile_cap = std::size_t(audio_diagnostic::audio_profile_frames()) * kFrameSamples;
  EventWaiter room(co_await asio::this_coro::executor, sender->ring().space_event());
  const auto stop_requested = [&] { return control.call_ended->load() || control.session_switched->load(); };
  const auto cancelled = [&] { return handle.cancelled->load(); };

  for (;;) {
    if (stop_requested()) {
      log_stop_reason(control);
      co_return;
    }
    if (cancelled()) co_return;
    auto packet = co_await track->read_rtp();
    if (cancelled()) co_return;
    if (!packet) {
      log()->warn("[call_playback] read_rtp: {} (track uždarytas?)", packet.error());
      log_stop_reason(control);
      co_return;
    }
    if (packet->payload.empty()) continue;
    // A packet behind the last one played came out of order (or twice): its time has gone.
    const int32_t ahead = int32_t(packet->timestamp - last_ts);
    if (in_sequence > 0 && ahead < 0 && ahead > -int32_t(kLateWindow * kFrameSamples)) {
      audio_diagnostic::count(glitches.jitterLate);
      continue;
    }
    if (!first_rtp) {
      first_rtp = true;
      log()->info("[call_playback] first RTP: payload_len={} pt={}", packet->payload.size(), packet->payload_type);
    }
    // A gap of a few frames in a settled run: packets lost on the way (a voice gate's pause is
    // longer, and comes after its quiet hangover). While the queue still plays what came before,
    // the decoder's concealment, decoded ahead of this packet, fills the gap in time; once the
    // output has run dry it has made up its own, and more would only add delay.
    const uint32_t gap_frames = in_sequence > kSettledRun && ahead > int32_t(kFrameSamples) &&
                                        ahead <= int32_t((kMostConcealed + 1) * kFrameSamples)
                                    ? uint32_t(ahead) / uint32_t(kFrameSamples) - 1
                                    : 0;
    const bool ran_dry = sender->missed() != last_missed;
    if (gap_frames > 0) {
      audio_diagnostic::count(glitches.packetsLost, gap_frames);
      if (!ran_dry) {
        for (uint32_t k = 0; k < gap_frames; ++k) {
          const int m = opus_decode_float(decoder.get(), nullptr, 0, plc.data(), int(kFrameSamples), 0);
          if (m <= 0) break;
          std::span<float> made(plc.data(), std::size_t(m));
          dc.process(made);
          expand_frame(made);
          for (std::size_t i = 0; i < made.size(); ++i) pcm[i] = to_i16(made[i], fade.gain());
          if (!sender->try_send(std::span<const int16_t>(pcm.data(), made.size()))) break;
          last_queued = made.back();
          audio_diagnostic::count(glitches.packetsConcealed);
        }
      }
    }
    const int n = opus_decode_float(decoder.get(), packet->payload.data(), opus_int32(packet->payload.size()), buf.data(),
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

    const bool relay_now = control.relay_buffer && control.relay_buffer->load();
    if (relay_now != relay_trim) {
      relay_trim = relay_now;
      trim = PlayoutTrim::for_route(relay_now);
    }
    // The output ran dry since the last packet, and this one follows a settled run of packets
    // without a gap (none left out by the sender's voice gate, none lost): it came later than the
    // slack allowed for. Early in a run (the first packets, a talk spurt after the gate's pause)
    // the queue is still empty, and lateness there says nothing of the jitter.
    const bool follows = in_sequence > 0 && packet->timestamp - last_ts == kFrameSamples;
    in_sequence = follows || gap_frames > 0 ? in_sequence + 1 : 1;
    if (const uint64_t missed = sender->missed(); missed != last_missed) {
      if (follows || gap_frames > 0) audio_diagnostic::count(glitches.jitterLate);
      if (follows && in_sequence > kSettledRun) trim.underrun(std::size_t(missed - last_missed));
      last_missed = missed;
    }
    if (sender->len() >= trim.slack() + kFrameSamples) audio_diagnostic::count(glitches.jitterEarly);
    last_ts = packet->timestamp;
    if (const std::size_t cut = trim.cut(sender->len(), frame.size()); cut > 0) {
      audio_diagnostic::count(glitches.playoutTrims);
      audio_diagnostic::count(glitches.playoutTrimmedSamples, cut);
      splice = true;
      if (trim.dropped() >= 2 * trims_logged + 1 && trims_logged < (std::size_t(1) << 20)) {
        trims_logged = trim.dropped();
        log()->info("[call_playback] Grojimo eilė ilgesnė nei reikia – praleista {} ms", trim.dropped() / 48);
      }
      if (cut == frame.size()) continue;
      frame = frame.subspan(cut);
    }

    if (control.relay_buffer) {
      std::size_t waiting = sender->len();
      audio_diagnostic::note_queue_depth(waiting);
      const std::size_t cap = control.relay_buffer->load() ? kRelayCapacity : profile_cap;
      const auto start = Clock::now(), deadline = start + kSendPatience;
      bool room_found = true, waited = false;
      while (waiting + kFrameSamples > cap) {
        if (stop_requested() || Clock::now() >= deadline) {
          room_found = false;
          break;
        }
        sender->want_space();
        if (sender->len() + kFrameSamples <= cap) break;  // freed before the output was asked to tell
        co_await room.wait(left_until(deadline));  // woken when the output finishes a frame
        if (cancelled()) co_return;
        waited = true;
        waiting = sender->len();
      }
      if (room_found) {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(Clock::now() - start).count();
        audio_diagnostic::note_playback_backpressure(waited ? uint32_t(std::max<int64_t>(ms, 1)) : 0u);
      }
    }

    // The frame goes whole or not at all; the fade moves on only for what is queued.
    FadeIn next = fade;
    for (std::size_t i = 0; i < frame.size(); ++i) {
      float x = frame[i];
      if (splice && i < kSplice) x = last_queued + (x - last_queued) * float(i + 1) / float(kSplice);
      pcm[i] = to_i16(x, next.gain());
      next.advance();
    }
    const std::span<const int16_t> out(pcm.data(), frame.size());
    bool sent = sender->try_send(out);
    const auto deadline = Clock::now() + kSendPatience;
    while (!sent) {
      if (stop_requested()) co_return;
      if (Clock::now() >= deadline) break;
      sender->want_space();
      if ((sent = sender->try_send(out))) break;  // freed before the output was asked to tell
      co_await room.wait(left_until(deadline));
      if (cancelled()) co_return;
      sent = sender->try_send(out);
    }
    if (sent) {
      fade = next;
      splice = false;
      last_queued = frame.empty() ? last_queued : frame.back();
    } else if (!stall_reported) {
      stall_reported = true;
      audio_diagnostic::note_playback_stall();
      log()->warn("[call_playback] Grojimo eilė {} ms nepriėmė viso rėmelio – atmesti likę {} sample (-ų) (apkrova / "
                  "{}). Tai gali skambėti kaip trakšėjimas.",
                  200, frame.size(), audio_device::kLayerName);
    }
  }
}

}  // namespace quillamar::call_playback
