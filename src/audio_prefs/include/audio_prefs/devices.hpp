#pragma once
// Devices are chosen by their human-readable name, scored against the label the page stored.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_device/audio_device.hpp"
#include "base/command.hpp"
#include "base/result.hpp"

namespace quillamar::audio_prefs {

// Bands: exact 2,000,000 + len(N); name contains label 1,000,000 + 1,000 len(W) + len(N);
// label contains the name's first 64 characters (more than 3 bytes) 500,000 + len(P).
std::optional<uint32_t> label_match_score(std::string_view name, std::string_view wanted);

Result<audio_device::DevicePtr> pick_output_device(const std::optional<std::string>& wanted);
std::vector<audio_device::DevicePtr> input_device_candidates(const std::optional<std::string>& wanted);

// The device list the page shows: capture devices, then playback devices.
Result<Json> native_audio_devices();
CommandResult cmd_get_native_audio_devices(const Invocation& inv);

}  // namespace quillamar::audio_prefs
