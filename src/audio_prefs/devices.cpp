/*
 * Turns a stored label into actual devices by scoring device names against it, and lists the
 * devices for the page. Playback yields a single device, capture a list with the best match first
 * and the default last; both skip the matching when the trimmed label is under 2 bytes. A failed
 * listing counts as no match in these two, but is an error for the page's list. The host is asked
 * afresh on each call.
 */
#include "audio_prefs/devices.hpp"

#include <algorithm>
#include <set>

#include "audio_prefs/text.hpp"
#include "base/log.hpp"

namespace quillamar::audio_prefs {
namespace ad = audio_device;
namespace {
auto log() { return logger("quillamar_lib::audio_prefs"); }

// A trimmed wanted label of at least 2 bytes, or none.
std::optional<std::string_view> wanted_label(const std::optional<std::string>& wanted) {
  if (!wanted) return std::nullopt;
  std::string_view t = trim_unicode(*wanted);
  if (t.size() < 2) return std::nullopt;
  // The view owns nothing, so `wanted` must outlive its use.
  return t;
}
}  // namespace

std::optional<uint32_t> label_match_score(std::string_view name, std::string_view wanted) {
  const std::string_view w0 = trim_unicode(wanted);
  if (w0.size() < 2) return std::nullopt;
  const std::string n = lower_unicode(trim_unicode(name));
  const std::string w = lower_unicode(w0);
  // Sizes are bytes of the lower-cased text: the seven letters of "ąžuolas" give 2,000,009.
  if (n == w) return uint32_t(2'000'000 + n.size());
  if (n.find(w) != std::string::npos) return uint32_t(1'000'000 + 1'000 * w.size() + n.size());
  const std::string_view p = prefix_chars(n, 64);
  // The containment is reversed here, for a label longer than the name: "Microphone (Webcam)"
  // within "Microphone (Webcam) 2" scores 500,019. A 3-byte name such as "Mic" is refused.
  if (p.size() > 3 && w.find(p) != std::string::npos) return uint32_t(500'000 + p.size());
  return std::nullopt;
}

Result<ad::DevicePtr> pick_output_device(const std::optional<std::string>& wanted) {
  auto host = ad::host();
  if (auto w = wanted_label(wanted)) {
    ad::DevicePtr best;
    uint32_t best_score = 0;
    std::string best_name;
    if (auto devices = host->output_devices()) {
      for (auto& d : *devices) {
        auto ranges = d->supported_output_ranges();
        // Only a successful answer without ranges rules a device out; when the query fails, the
        // device stays in the running.
        if (ranges && ranges->empty()) continue;  // offers no output configuration
        auto name = d->name();
        if (!name) continue;
        auto score = label_match_score(*name, *w);
        if (!score) continue;
        // If score and name length are both equal, the device listed first stays.
        if (!best || *score > best_score || (*score == best_score && name->size() > best_name.size())) {
          best = d;
          best_score = *score;
          best_name = *name;
        }
      }
    }
    if (best) {
      log()->info("[audio_prefs] Garsiakalbis ({}, score={}): {}", ad::kLayerName, best_score, best_name);
      return best;
    }
    log()->warn("[audio_prefs] Nerastas garsiakalbis pagal „{}“ – naudojamas numatytasis", *w);
  }
  if (auto d = host->default_output_device()) return d;
  return fail("Nėra grojimo įrenginio");
}

std::vector<ad::DevicePtr> input_device_candidates(const std::optional<std::string>& wanted) {
  auto host = ad::host();
  std::vector<ad::DevicePtr> result;
  std::set<std::string> taken;
  if (auto w = wanted_label(wanted)) {
    std::vector<std::pair<uint32_t, ad::DevicePtr>> scored;
    if (auto devices = host->input_devices()) {
      for (auto& d : *devices) {
        auto ranges = d->supported_input_ranges();
        if (ranges && ranges->empty()) continue;
        auto name = d->name();
        if (!name) continue;
        if (auto s = label_match_score(*name, *w)) scored.emplace_back(*s, d);
      }
    }
    // Equal names score equally, so the stable sort makes the first listed of them the one that
    // survives the duplicate check below.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    bool appended = false;
    for (auto& [score, d] : scored) {
      auto name = d->name();
      // The name is asked for again and may fail this time; the device is then kept, with nothing
      // to compare for duplicates.
      if (!name) {
        result.push_back(d);
        appended = true;
        continue;
      }
      if (!taken.insert(*name).second) continue;
      log()->info("[audio_prefs] Kandidatas (pagal etiketę, score={}): {}", score, *name);
      result.push_back(d);
      appended = true;
    }
    if (!appended) log()->warn("[audio_prefs] Nerastas mikrofonas pagal „{}“ – bandys numatytąjį", *w);
  }
  if (auto d = host->default_input_device()) {
    // Logged even if the default is then dropped because its name is already in the list.
    if (auto name = d->name()) log()->info("[audio_prefs] Kandidatas (numatytasis): {}", *name);
    auto name = d->name();
    if (!name) result.push_back(d);
    else if (taken.insert(*name).second) result.push_back(d);
  }
  return result;
}

Result<Json> native_audio_devices() {
  auto host = ad::host();
  Json list = Json::array();
  for (bool capture : {true, false}) {
    auto devices = capture ? host->input_devices() : host->output_devices();
    if (!devices) return fail("Įrenginiai: " + devices.error());
    std::size_t i = 0;
    for (auto& d : *devices) {
      // Counts named devices too, so an unnamed second microphone becomes "Įrenginys 2"; the count
      // restarts for playback.
      ++i;
      auto id = d->id();
      auto name = d->name();
      list.push_back(Json{{"device_id", id ? *id : std::string()},
                          {"label", name ? *name : "Įrenginys " + std::to_string(i)},
                          {"kind", capture ? "audioinput" : "audiooutput"}});
    }
  }
  return list;
}

CommandResult cmd_get_native_audio_devices(const Invocation&) { return native_audio_devices(); }

}  // namespace quillamar::audio_prefs
