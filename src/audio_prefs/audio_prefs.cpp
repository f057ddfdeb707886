/*
 * Reads the audio preferences file for the audio code and loads or saves it whole for the
 * commands. The single-value readers parse the file afresh on each call, so a saved change is seen
 * at the next read without any cache to refresh. They replace missing or unusable values with
 * defaults and never fail, while the load and save functions report errors to their caller. Saving
 * does not check the content's keys or types, so the readers have to cope with any JSON value.
 */
#include "audio_prefs/audio_prefs.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include "audio_prefs/text.hpp"
#include "known_folders/known_folders.hpp"
#include "base/fs_atomic.hpp"
#include "base/json_strict.hpp"
#include "base/log.hpp"

namespace quillamar::audio_prefs {
namespace fs = std::filesystem;
namespace {

auto log() { return logger("quillamar_lib::audio_prefs"); }

// Reads and parses the file; the error is what the caller logs (or ignores).
enum class ReadFailure { Read, Parse };
// An empty doc marks failure; failure and error mean something only then.
struct Parsed {
  std::optional<Json> doc;
  ReadFailure failure = ReadFailure::Read;
  std::string error;
};

// On success the Read value merely fills the field.
Parsed read_json(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return {std::nullopt, ReadFailure::Read, text.error()};
  auto doc = parse_json_strict(*text);
  if (!doc) return {std::nullopt, ReadFailure::Parse, doc.error()};
  return {std::move(doc->value), ReadFailure::Read, {}};
}

// Returns a pointer into doc, so the caller must keep the parsed result alive while using it. A
// failed read, a top level that is no object and a missing key all give null, which lets callers
// treat them alike.
const Json* key(const std::optional<Json>& doc, const char* name) {
  if (!doc || !doc->is_object()) return nullptr;
  auto it = doc->find(name);
  return it == doc->end() ? nullptr : &*it;
}

}  // namespace

std::optional<fs::path> audio_prefs_path() {
  fs::path dir = known_folders::app_roaming();
  // Without an absolute folder the file would be looked up relative to the working directory, so
  // no path is given.
  if (dir.empty() || !dir.is_absolute()) return std::nullopt;
  return dir / kFileName;
}

std::optional<std::string> usable_label(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  std::string_view t = trim_unicode(value->get_ref<const std::string&>());
  // Counts bytes after trimming: " a " is refused, while a single two-byte letter passes.
  if (t.size() < 2) return std::nullopt;
  return std::string(t);
}

float read_input_volume_at(const fs::path& path) {
  auto p = read_json(path);
  const Json* v = key(p.doc, "inputVolume");
  if (!v || !v->is_number()) return 1.0f;
  const float f = static_cast<float>(v->get<double>());
  // clamp would hand a NaN straight through, as its comparisons are false.
  if (std::isnan(f)) return 1.0f;
  return std::clamp(f, 0.0f, 2.0f);
}

bool read_noise_suppression_at(const fs::path& path) {
  auto p = read_json(path);
  const Json* v = key(p.doc, "noiseSuppression");
  // Suppression is on unless the file holds a real boolean false; a 0 or "false" leaves it on.
  return v && v->is_boolean() ? v->get<bool>() : true;
}

DeviceLabels read_device_labels_at(const fs::path& path) {
  auto p = read_json(path);
  if (!p.doc) {
    // A file that cannot be read, as before the first save, is logged as information; content that
    // does not parse is a warning.
    if (p.failure == ReadFailure::Read)
      log()->info("[audio_prefs] Failas neperskaitytas {}: {}", path.string(), p.error);
    else
      log()->warn("[audio_prefs] JSON {}: {}", path.string(), p.error);
    return {};
  }
  DeviceLabels labels{usable_label(key(p.doc, "inputDeviceLabel")), usable_label(key(p.doc, "outputDeviceLabel"))};
  log()->info("[audio_prefs] Nuskaityta {} — input={} output={}", path.string(), debug_label(labels.input),
              debug_label(labels.output));
  return labels;
}

float read_input_volume() {
  auto p = audio_prefs_path();
  return p ? read_input_volume_at(*p) : 1.0f;
}

bool read_noise_suppression() {
  auto p = audio_prefs_path();
  return p ? read_noise_suppression_at(*p) : true;
}

DeviceLabels read_device_labels() {
  auto p = audio_prefs_path();
  if (!p) {
    log()->warn("[audio_prefs] app_data_dir: {}", "application data folder unknown");
    return {};
  }
  return read_device_labels_at(*p);
}

// The outer optional is empty when the file could not be read or parsed; the inner one is empty
// when it was read but names no usable label.
std::optional<std::optional<std::string>> read_output_label_from_file(const fs::path& path) {
  auto p = read_json(path);
  if (!p.doc) return std::nullopt;
  return usable_label(key(p.doc, "outputDeviceLabel"));
}

std::optional<std::string> current_output_label(const std::optional<fs::path>& prefs_path,
                                                const std::optional<std::string>& fallback) {
  if (prefs_path) {
    std::error_code ec;
    if (fs::exists(*prefs_path, ec)) {
      // A file that parses decides the matter even without a label: the result is then empty, not
      // fallback. The fallback serves only an unknown path or a missing or unreadable file.
      if (auto r = read_output_label_from_file(*prefs_path)) return *r;
    }
  }
  return fallback;
}

// The strict handler throws on strings that are not valid UTF-8; the catch turns that into an
// ordinary error.
Result<std::string> serialize_prefs(const Json& prefs) {
  try {
    // Json keeps object keys in a std::map, so they come out in ascending byte order.
    return prefs.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

Result<Json> load_audio_prefs_in(const fs::path& data_dir) {
  const fs::path path = data_dir / kFileName;
  std::error_code ec;
  // A missing file is a success with null, so callers can tell "nothing saved yet" from a failed
  // read.
  if (!fs::exists(path, ec)) return Json(nullptr);
  auto text = read_file(path);
  if (!text) return fail("Nepavyko skaityti: " + text.error());
  auto doc = parse_json_strict(*text);
  if (!doc) return fail("JSON klaida: " + doc.error());
  return std::move(doc->value);
}

Result<Json> save_audio_prefs_in(const fs::path& data_dir, const Json& prefs) {
  // Serialized in full before the disk is touched, so content that cannot be written as JSON
  // leaves the old file as it was.
  auto bytes = serialize_prefs(prefs);
  if (!bytes) return fail(bytes.error());
  // Replaced atomically, so a capture starting meanwhile reads the old or the new file, never a
  // half-written one.
  if (auto w = write_file_atomic(data_dir / kFileName, *bytes); !w) return fail("Nepavyko įrašyti: " + w.error());
  return Json(nullptr);
}

CommandResult cmd_load_audio_prefs(const Invocation&) {
  auto dir = known_folders::app_data_dir();
  if (!dir) return fail(dir.error());
  return load_audio_prefs_in(*dir);
}

// The argument is checked before the folder is looked up, so a call without usable prefs fails
// without touching the file.
CommandResult cmd_save_audio_prefs(const Invocation& inv) {
  auto prefs = args::value(inv, "prefs");
  if (!prefs) return fail(prefs.error());
  auto dir = known_folders::app_data_dir();
  if (!dir) return fail(dir.error());
  return save_audio_prefs_in(*dir, *prefs);
}

}  // namespace quillamar::audio_prefs
