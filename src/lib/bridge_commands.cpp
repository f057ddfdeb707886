#include "bridge_commands.hpp"

#include "audio_diagnostic/counters.hpp"
#include "lib/global_mute.hpp"

namespace quillamar {

CommandResult cmd_voice_get_mute(const Invocation&) { return Json(GLOBAL_MUTE()->load()); }

CommandResult cmd_voice_toggle_mute(const Invocation&) {
  return Json(toggle_mute(*GLOBAL_MUTE()));
}

CommandResult cmd_voice_set_mute(const Invocation& inv) {
  auto muted = args::boolean(inv, "muted");
  if (!muted) return fail(muted.error());
  GLOBAL_MUTE()->store(*muted);
  return Json(*muted);
}

// The page keys its update manifest lookup on this answer, and that is its only use: "windows"
// selects "windows-x86_64", "linux" the Debian package under "linux-x86_64". Answering "windows"
// here would have the page download a Windows installer on Linux.
CommandResult cmd_get_app_platform(const Invocation&) {
#ifdef _WIN32
  return Json("windows");
#else
  return Json("linux");
#endif
}

CommandResult cmd_call_audio_diagnostic_reset_counters(const Invocation&) {
  audio_diagnostic::reset_call_audio_counters();
  return Json(nullptr);
}

}  // namespace quillamar
