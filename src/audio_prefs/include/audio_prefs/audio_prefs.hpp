#pragma once
// audio_prefs.json: the page's audio choices. The page owns the content (load/save commands);
// native code only reads four keys, afresh on every call, and never caches.
//
// Who runs what: the load and save commands run one at a time on the command thread; the readers
// run where a call or voice session starts (a runtime worker) or a playback's output thread looks
// for its device, reading the small file afresh. They block only on that file; a device callback
// never calls them. Nothing here keeps state between calls.
#include <filesystem>
#include <optional>
#include <string>

#include "base/command.hpp"
#include "base/result.hpp"

namespace quillamar::audio_prefs {

inline constexpr const char* kFileName = "audio_prefs.json";

struct DeviceLabels {
  std::optional<std::string> input;
  std::optional<std::string> output;
};

// The application data folder joined with the file name; none when the folder is unknown.
std::optional<std::filesystem::path> audio_prefs_path();

// Readers over the application's file.
float read_input_volume();
bool read_noise_suppression();
DeviceLabels read_device_labels();

// The same readers over a given file (the application's readers call these).
float read_input_volume_at(const std::filesystem::path& path);
bool read_noise_suppression_at(const std::filesystem::path& path);
DeviceLabels read_device_labels_at(const std::filesystem::path& path);

// The label rule: a JSON string, trimmed of Unicode white space, of at least 2 bytes.
std::optional<std::string> usable_label(const Json* value);

// nullopt: the file is not usable (unreadable or not JSON); otherwise its output label, if any.
std::optional<std::optional<std::string>> read_output_label_from_file(const std::filesystem::path& path);
// The file's label when the file exists and is usable (even when it holds none), else the fallback.
std::optional<std::string> current_output_label(const std::optional<std::filesystem::path>& prefs_path,
                                                const std::optional<std::string>& fallback);

// The file's bytes as save writes them: sorted keys, two-space indentation, UTF-8.
Result<std::string> serialize_prefs(const Json& prefs);

// Command bodies over a given data folder, and the commands.
Result<Json> load_audio_prefs_in(const std::filesystem::path& data_dir);
Result<Json> save_audio_prefs_in(const std::filesystem::path& data_dir, const Json& prefs);
CommandResult cmd_load_audio_prefs(const Invocation& inv);
CommandResult cmd_save_audio_prefs(const Invocation& inv);

}  // namespace quillamar::audio_prefs
