/*
 * Turns reports from the encode, decode and playback paths into totals and running maxima, and
 * publishes them as log lines and as one JSON document. The note_* functions touch the shared
 * counters before they look at the switch, so the numbers build up with logging off too.
 * Environment text passes through one reader that treats malformed bytes as unset, which keeps
 * them out of the JSON. The snapshot adds the stored preferences and what the preference readers
 * make of them, and changes no counter.
 */
#include "audio_diagnostic/diagnostic.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "audio_device/audio_device.hpp"
#include "audio_prefs/audio_prefs.hpp"
#include "audio_prefs/text.hpp"
#include "base/fs_atomic.hpp"
#include "base/json_strict.hpp"
#include "base/log.hpp"

namespace quillamar::audio_diagnostic {
namespace {

// The static keeps the logger after the first call, so per-frame callers do not look it up again.
auto log() {
  static auto l = logger("quillamar_lib::audio_diagnostic");
  return l;
}

// Lifts slot to v unless it already holds as much. A failed exchange loads the slot's present
// value into cur and the loop test decides again: with cur 300 and v 500, if another thread stores
// 700 meanwhile, cur becomes 700 and the loop ends without overwriting it.
void raise_max(std::atomic<uint32_t>& slot, uint32_t v) {
  uint32_t cur = slot.load();
  while (cur < v && !slot.compare_exchange_weak(cur, v)) {
  }
}

// Walks the text sequence by sequence: the high bits of the lead byte give the length, and each
// following byte must have the form 10xxxxxx. Empty text passes.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    // Length 0 means a byte that cannot start a sequence. The second test keeps the inner loop
    // inside s: a three-byte lead with only one byte after it gives 0 + 3 > 2 and fails.
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

bool env_flag(const char* name) {
  auto v = env_text(name);
  if (!v) return false;
  if (*v == "1") return true;
  std::string l = *v;
  std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return std::tolower(c); });
  return l == "true";
}

std::string env_value_or_unset(const char* name) { return env_text(name).value_or("(nenurodyta)"); }

uint32_t audio_profile_frames() {
  auto v = env_text("QUILLAMAR_AUDIO_PROFILE");
  if (!v) return 20;
  std::string t(audio_prefs::trim_unicode(*v));
  // Bytes from 0x80 up are left alone, so the parts of a multi-byte character are never changed by
  // the locale's tolower.
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return c < 0x80 ? std::tolower(c) : c; });
  // The three comparisons together form the condition, as || binds tighter than ?:. Any other word
  // gives 20, the same as an unset variable.
  return t == "turn" || t == "stable" || t == "mobile" ? 28 : 20;
}

bool call_audio_diag_enabled() {
  static std::once_flag once;
  static bool enabled = false;
  // Concurrent first callers wait for the one read; changing the variable later has no effect in
  // this process.
  std::call_once(once, [] { enabled = env_flag("QUILLAMAR_CALL_AUDIO_DIAG"); });
  return enabled;
}

uint32_t scaled_peak(std::span<const float> samples) {
  float peak = 0.0f;
  // std::max keeps peak when the comparison is false, so a NaN sample is passed over.
  for (float s : samples) peak = std::max(peak, std::abs(s));
  // Caps before the cast: a sample of 1.2 gives 12000 and is cut to 10000, and an infinite one
  // ends there too.
  float scaled = std::min(peak * 10000.0f, 10000.0f);
  if (!(scaled >= 0.0f)) return 0;  // NaN
  return static_cast<uint32_t>(scaled);
}

void note_encoded_frame(std::span<const float> samples) {
  auto& c = call_audio_counters();
  c.encodeFrames.fetch_add(1);
  raise_max(c.encodePeakMaxScaled, scaled_peak(samples));
  if (call_audio_diag_enabled()) {
    const uint64_t frames = c.encodeFrames.load();
    // One line per 100 frames. The peak in it is the highest since the last reset, not this
    // frame's; as 10000 is full scale, dividing by 100 gives percent, so 2500 prints as 25.
    if (frames % 100 == 0 && log()->should_log(spdlog::level::info)) {
      const uint32_t peak = c.encodePeakMaxScaled.load();
      log()->info("[CALL_DIAG] encode: frames={} peak_max_scaled={} (≈{}% pilno diapazono)", frames, peak, peak / 100);
    }
  }
}

void note_decoded_frame(std::span<const float> buffer, std::size_t n) {
  auto& c = call_audio_counters();
  c.decodeFrames.fetch_add(1);
  // first() requires a count within the span, hence the min. Samples after the first n do not
  // affect the peak.
  const uint32_t peak = scaled_peak(buffer.first(std::min(n, buffer.size())));
  raise_max(c.decodePeakMaxScaled, peak);
  if (call_audio_diag_enabled()) {
    const uint64_t frames = c.decodeFrames.load();
    // Prints two peaks: the running maximum on the 0 to 10000 scale, and this frame's own as a
    // percentage.
    if (frames % 75 == 0 && log()->should_log(spdlog::level::info))
      log()->info("[CALL_DIAG] decode: frames={} peak_max_scaled={} last_payload_peak≈{}%", frames,
                  c.decodePeakMaxScaled.load(), peak / 100);
  }
}

void note_decode_error() {
  // fetch_add returns the value before the addition, so adding 1 gives each event its own number
  // even when threads report together.
  const uint64_t n = call_audio_counters().decodeErrors.fetch_add(1) + 1;
  if (call_audio_diag_enabled() && log()->should_log(spdlog::level::warn))
    log()->warn("[CALL_DIAG] Opus decode klaida (iš viso {})", n);
}

void note_playback_stall() {
  const uint64_t n = call_audio_counters().playbackStallEvents.fetch_add(1) + 1;
  if (call_audio_diag_enabled() && log()->should_log(spdlog::level::warn))
    log()->warn("[CALL_DIAG] Grojimo eilės stagnacija (įvykis #{}) – galimas trakšėjimas", n);
}

void note_queue_depth(uint64_t mono_samples) {
  // Limits the depth before narrowing it to 32 bits; a bare cast of 2^40 would give 0 and lose the
  // maximum.
  raise_max(call_audio_counters().queueLenMaxMonoSamples,
            static_cast<uint32_t>(std::min<uint64_t>(mono_samples, 4'294'967'295ULL)));
}

void note_playback_backpressure(uint32_t ms) {
  // A zero wait is not counted as a frame, so total ms divided by frames is the mean of real
  // waits.
  if (ms == 0) return;
  auto& c = call_audio_counters();
  c.backpressureWaitMsTotal.fetch_add(ms);
  c.backpressureFrames.fetch_add(1);
  if (call_audio_diag_enabled() && log()->should_log(spdlog::level::debug))
    log()->debug("[CALL_DIAG] DM playback backpressure: +{} ms (iš viso {} ms, {} rėmeliai)", ms,
                 c.backpressureWaitMsTotal.load(), c.backpressureFrames.load());
}

void note_relay_expand() {
  const uint64_t n = call_audio_counters().relayExpandEvents.fetch_add(1) + 1;
  if (call_audio_diag_enabled() && log()->should_log(spdlog::level::info))
    log()->info("[CALL_DIAG] DM playback relay expand (įvykis #{})", n);
}

// Fails only when no path is given. The counters are loaded one by one while audio may be running,
// so the values can stem from slightly different moments.
Result<Json> diagnostic_snapshot(const std::optional<std::filesystem::path>& prefs_path) {
  if (!prefs_path) return fail("app_data_dir");
  Json prefs = Json::object();
  // An unreadable or malformed file leaves prefs as the empty object and the snapshot still
  // succeeds.
  if (auto text = read_file(*prefs_path)) {
    if (auto doc = parse_json_strict(*text)) prefs = std::move(doc->value);
  }
  // These two show what the stored values come to after trimming, clamping and defaults, whereas
  // prefs shows the file's content as it is. Each call reads the file again.
  const auto labels = audio_prefs::read_device_labels_at(*prefs_path);
  const float volume = audio_prefs::read_input_volume_at(*prefs_path);
  auto& c = call_audio_counters();
  // Loaded once so that the sample count and the milliseconds derived from it agree: 960 / 48.0 is
  // 20.0 ms.
  const uint32_t queue_max = c.queueLenMaxMonoSamples.load();

  Json env = Json::object();
  for (const char* name : {"QUILLAMAR_AUDIO_LATENCY", "QUILLAMAR_AUDIO_PROFILE", "QUILLAMAR_CALL_AUDIO_DIAG",
                           "QUILLAMAR_MIC_DEBUG", "QUILLAMAR_MIC_STATUS_LOG", "QUILLAMAR_PLAYBACK_QUEUE_FRAMES",
                           "QUILLAMAR_VAD_DISABLE", "QUILLAMAR_VAD_RMS"})
    env[name] = env_value_or_unset(name);

  // Neighbouring literals without a comma between them join into one hint, so a comma added or
  // lost changes the number and the positions of the entries.
  Json hints = Json::array({
      "Įjunk diagnozės žurnalą: nustatyk QUILLAMAR_CALL_AUDIO_DIAG=1 ir paleisk programą iš naujo.",
      "Mikrofonas: QUILLAMAR_MIC_DEBUG=1 – RMS kas ~1 s.",
      "Latencija: QUILLAMAR_AUDIO_LATENCY=1 – Mic→ tinklas kas 50 rėmelių.",
      "Grojimas: QUILLAMAR_PLAYBACK_QUEUE_FRAMES=12–16 (8 min) – mažesnė nuotolinio garso delsa silpname PC; jei "
      "trakšėja – 20–24.",
      "encodePeakMaxScaled < 500 dažnai reiškia labai tylų mikrofoną (kelk inputVolume).",
      "playbackStallEvents > 0 – " + std::string(audio_device::kLayerName) +
          " grojimas nepaveldi tempo; girdimas trakšėjimas.",
      "decodeErrors > 0 – sugadinti / netinkami Opus paketai (tinklas ar SDP).",
      "Skambutyje decodeFrames lieka 0 – nuotolinis RTP neateina arba dekodavimas visada klysta; patikrink CMD ar yra "
      "[call_playback] first RTP.",
      "dmPlayback: backpressureWaitMsTotal / backpressureFrames – DM dinaminis buferis laukė, kol eilė sumažės (TURN / "
      "netolygus RTP).",
      "dmPlayback.queueLenMaxMonoSamples – didžiausias matytas grojimo eilės gylis; ~960 ≈ 20 ms.",
      "dmPlayback.relayExpandEvents – relay-only nuo starto (1) arba pirmas ICE relay aptikimas (+1); dažniausiai 1 per "
      "skambutį.",
      "AEC (aido panaikinimas) dar neįdiegtas – reikėtų tolimojo (garsiakalbio) signalo atšakos; sekančiai stadijai žr. "
      "audio_pipeline.",
  });

  auto label_json = [](const std::optional<std::string>& l) { return l ? Json(*l) : Json(nullptr); };
  // The JSON library turns a braced list into an object when every element is a pair starting with
  // a string; an entry of another shape would make that level an array.
  Json doc = {
      {"audioPipeline",
       {{"channelCapMonoSamples", 26880}, {"lowLatencyFramesDefault", audio_profile_frames()}, {"stableFramesCap", 28}}},
      {"counters",
       {{"decodeErrors", c.decodeErrors.load()},
        {"decodeFrames", c.decodeFrames.load()},
        {"decodePeakMaxScaled", c.decodePeakMaxScaled.load()},
        {"encodeFrames", c.encodeFrames.load()},
        {"encodePeakMaxScaled", c.encodePeakMaxScaled.load()},
        {"playbackStallEvents", c.playbackStallEvents.load()}}},
      {"dmPlayback",
       {{"backpressureFrames", c.backpressureFrames.load()},
        {"backpressureWaitMsTotal", c.backpressureWaitMsTotal.load()},
        {"queueLenMaxApproxMs", double(queue_max) / 48.0},
        {"queueLenMaxMonoSamples", queue_max},
        {"relayExpandEvents", c.relayExpandEvents.load()}}},
      {"env", env},
      {"hints", hints},
      {"inputVolumeEffective", static_cast<double>(volume)},
      {"prefs", prefs},
      {"prefsPath", prefs_path->string()},
      {"resolvedLabels", {{"input", label_json(labels.input)}, {"output", label_json(labels.output)}}},
  };
  return doc;
}

CommandResult cmd_call_audio_diagnostic_snapshot(const Invocation&) {
  return diagnostic_snapshot(audio_prefs::audio_prefs_path());
}

}  // namespace quillamar::audio_diagnostic
