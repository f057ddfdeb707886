#pragma once
// Counter operations of the call-audio paths, rate-limited diagnostics log lines (switched on by
// QUILLAMAR_CALL_AUDIO_DIAG, read once per process) and the snapshot command.
//
// Who runs what: the note_* operations are called from the encode loop on the capture thread, the
// decode tasks on the media thread and a call's set-up on the runtime workers, never from a device
// callback: they count with process-wide atomics and the few that log do it rate-limited, only with
// the switch on. The snapshot command runs on the command thread and reads the counters as they
// stand; nothing here blocks but that command's read of the preferences file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "audio_diagnostic/counters.hpp"
#include "base/command.hpp"
#include "base/result.hpp"

namespace quillamar::audio_diagnostic {

// Largest |sample| x 10,000 in single precision, capped at 10,000, fraction dropped.
uint32_t scaled_peak(std::span<const float> samples);

void note_encoded_frame(std::span<const float> samples);
void note_decoded_frame(std::span<const float> buffer, std::size_t n);
void note_decode_error();
void note_playback_stall();
void note_queue_depth(uint64_t mono_samples);
void note_playback_backpressure(uint32_t ms);
void note_relay_expand();

// "1" or "true" in any ASCII letter case, untrimmed.
bool env_flag(const char* name);
// The value, or "(nenurodyta)" when unset or not valid UTF-8.
std::string env_value_or_unset(const char* name);
// 28 for QUILLAMAR_AUDIO_PROFILE "turn" / "stable" / "mobile" (trimmed, ASCII lower-cased), else 20.
uint32_t audio_profile_frames();

// The diagnostics switch (set once on first use).
bool call_audio_diag_enabled();

// The snapshot document for a preferences file (none: the folder is unknown).
Result<Json> diagnostic_snapshot(const std::optional<std::filesystem::path>& prefs_path);
CommandResult cmd_call_audio_diagnostic_snapshot(const Invocation& inv);

}  // namespace quillamar::audio_diagnostic
