#pragma once
// The commands the bridge answers itself.
#include "base/command.hpp"

namespace quillamar {

CommandResult cmd_voice_get_mute(const Invocation& inv);
CommandResult cmd_voice_toggle_mute(const Invocation& inv);
CommandResult cmd_voice_set_mute(const Invocation& inv);
CommandResult cmd_get_app_platform(const Invocation& inv);
CommandResult cmd_call_audio_diagnostic_reset_counters(const Invocation& inv);

}  // namespace quillamar
