// The command table: every command the page can invoke, fixed at build time.
//
// To add a command:
//   1. declare its `read_command_args` function in your module's header, in one of the shapes of
//      base/command.hpp:
//        CommandResult cmd_add_channel(const Invocation& inv);                  // synchronous
//        boost::asio::awaitable<CommandResult> cmd_call_start(Invocation inv);  // asynchronous
//   2. include that header below and add one row, in its area's section:
//        {"add_channel", cmd_add_channel, nullptr},    // synchronous: the second field
//        {"call_start", nullptr, cmd_call_start},      // asynchronous: the third field
// Row order does not matter: the index is sorted by name length at compile time, and a repeated
// name or a row with both or neither handler fails the build. Register only commands whose body
// exists; an unregistered name is answered "Command {} not found" by the shell.
#include <array>

#include "command_index.hpp"
#include "lib/command_table.hpp"

// Application core.
#include "app_state/runtime_config.hpp"
#include "bridge_commands.hpp"
#include "window_commands.hpp"
#include "livekit_dm_call/livekit_dm_call.hpp"
#include "livekit_voice/livekit_voice.hpp"
#include "session_state/auth_session.hpp"
#include "session_state/media_session.hpp"

// Chat, file and update services: service requests and the updater.
#include "api_request.hpp"
#include "auth_fetch.hpp"
#include "image_server.hpp"
#include "updater.hpp"
#include "lib/upload.hpp"

// Chat, file and update services.
#include "chat_commands.hpp"
#include "files_commands.hpp"

// Call audio.
#include "audio_diagnostic/diagnostic.hpp"
#include "audio_prefs/audio_prefs.hpp"
#include "audio_prefs/devices.hpp"

// Direct calls.
#include "call/call_commands.hpp"
#include "webrtc_util/ice_server_cache.hpp"

// Signaling and file transfer.
#include "p2p/file_transfer.hpp"
#include "p2p/signaling.hpp"

// Voice channels.
#include "lib/global_mute.hpp"
#include "voice_channel/voice_channel.hpp"

namespace quillamar {
namespace {

// The voice join hands the core's mute flag to the session's capture.
boost::asio::awaitable<CommandResult> cmd_voice_channel_join(Invocation inv) {
  return voice_channel::cmd_voice_channel_join(std::move(inv), GLOBAL_MUTE());
}

// Signing in, or handing over the runtime configuration with a session held, fetches the ICE
// servers ahead of the next call; signing out forgets them.
boost::asio::awaitable<CommandResult> cmd_runtime_config_set_prefetch(Invocation inv) {
  auto r = co_await cmd_runtime_config_set(std::move(inv));
  if (r) webrtc_util::prefetch_ice_servers();
  co_return r;
}
boost::asio::awaitable<CommandResult> cmd_auth_session_set_prefetch(Invocation inv) {
  auto r = co_await cmd_auth_session_set(std::move(inv));
  if (r) webrtc_util::prefetch_ice_servers();
  co_return r;
}
boost::asio::awaitable<CommandResult> cmd_auth_session_clear_dropping(Invocation inv) {
  webrtc_util::drop_prefetched_ice_servers();
  co_return co_await cmd_auth_session_clear(std::move(inv));
}

constexpr auto kIndex = make_command_index(std::to_array<CommandEntry>({
    // Application core.
    {"runtime_config_set", nullptr, cmd_runtime_config_set_prefetch},
    {"get_update_server_url", nullptr, cmd_get_update_server_url},
    {"get_livekit_url", nullptr, cmd_get_livekit_url},
    {"get_webrtc_credentials", nullptr, cmd_get_webrtc_credentials},
    {"auth_session_set", nullptr, cmd_auth_session_set_prefetch},
    {"auth_session_get", nullptr, cmd_auth_session_get},
    {"auth_session_clear", nullptr, cmd_auth_session_clear_dropping},
    {"get_media_session_state", nullptr, cmd_get_media_session_state},
    {"livekit_voice_session_set", nullptr, cmd_livekit_voice_session_set},
    {"livekit_dm_call_session_set", nullptr, cmd_livekit_dm_call_session_set},
    {"voice_get_mute", cmd_voice_get_mute, nullptr},
    {"voice_toggle_mute", cmd_voice_toggle_mute, nullptr},
    {"voice_set_mute", cmd_voice_set_mute, nullptr},
    {"get_app_platform", cmd_get_app_platform, nullptr},
    {"call_audio_diagnostic_reset_counters", cmd_call_audio_diagnostic_reset_counters, nullptr},
    {"window_close", cmd_window_close, nullptr},
    {"window_minimize", cmd_window_minimize, nullptr},
    {"window_maximize", cmd_window_maximize, nullptr},
    {"get_app_version", cmd_get_app_version, nullptr},
    {"open_url_in_browser", cmd_open_url_in_browser, nullptr},
    {"open_folder_containing", cmd_open_folder_containing, nullptr},

    // Chat, file and update services.
    {"add_server", cmd_add_server, nullptr},
    {"add_channel", cmd_add_channel, nullptr},
    {"get_servers", cmd_get_servers, nullptr},
    {"get_channels", cmd_get_channels, nullptr},
    {"delete_server", cmd_delete_server, nullptr},
    {"clear_local_data", cmd_clear_local_data, nullptr},
    {"get_messages", cmd_get_messages, nullptr},
    {"send_message", cmd_send_message, nullptr},
    {"get_nickname", cmd_get_nickname, nullptr},
    {"set_nickname", cmd_set_nickname, nullptr},
    {"generate_invite", cmd_generate_invite, nullptr},
    {"join_server_by_invite", cmd_join_server_by_invite, nullptr},
    {"get_file_size", cmd_get_file_size, nullptr},
    {"read_file_chunk", cmd_read_file_chunk, nullptr},
    {"read_image_file", cmd_read_image_file, nullptr},
    {"pick_file_for_message", cmd_pick_file_for_message, nullptr},
    {"open_file", cmd_open_file, nullptr},
    {"start_p2p_receive", cmd_start_p2p_receive, nullptr},
    {"append_p2p_chunk", cmd_append_p2p_chunk, nullptr},
    {"append_p2p_chunks", cmd_append_p2p_chunks, nullptr},
    {"save_p2p_file_to_downloads", cmd_save_p2p_file_to_downloads, nullptr},
    {"save_p2p_file_to_quillamar_folder", cmd_save_p2p_file_to_quillamar_folder, nullptr},
    {"save_p2p_file", nullptr, cmd_save_p2p_file},
    {"save_image", nullptr, cmd_save_image},
    {"api_request", nullptr, cmd_api_request},
    {"auth_fetch", cmd_auth_fetch, nullptr},
    {"post_message_with_file", cmd_post_message_with_file, nullptr},
    {"post_dm_with_file", cmd_post_dm_with_file, nullptr},
    {"open_image_in_browser", nullptr, cmd_open_image_in_browser},
    {"fetch_latest_json", nullptr, cmd_fetch_latest_json},
    {"download_and_run_installer", cmd_download_and_run_installer, nullptr},
    {"open_update_folder", cmd_open_update_folder, nullptr},
    {"app_relaunch", cmd_app_relaunch, nullptr},

    // Call audio.
    {"save_audio_prefs", audio_prefs::cmd_save_audio_prefs, nullptr},
    {"load_audio_prefs", audio_prefs::cmd_load_audio_prefs, nullptr},
    {"call_audio_diagnostic_snapshot", audio_diagnostic::cmd_call_audio_diagnostic_snapshot, nullptr},
    {"get_native_audio_devices", audio_prefs::cmd_get_native_audio_devices, nullptr},

    // Signaling and file transfer.
    {"signaling_connect", nullptr, p2p::cmd_signaling_connect},
    {"signaling_disconnect", nullptr, p2p::cmd_signaling_disconnect},
    {"call_signaling_send_json", nullptr, p2p::cmd_call_signaling_send_json},
    {"call_send_signaling", nullptr, p2p::cmd_call_send_signaling},
    {"p2p_send_start", nullptr, p2p::cmd_p2p_send_start},
    {"p2p_receive_accept", nullptr, p2p::cmd_p2p_receive_accept},
    {"p2p_receive_reject", nullptr, p2p::cmd_p2p_receive_reject},
    {"p2p_abort_send", nullptr, p2p::cmd_p2p_abort_send},
    {"p2p_add_ice_candidate", nullptr, p2p::cmd_p2p_add_ice_candidate},

    // Direct calls.
    {"call_start", nullptr, call::cmd_call_start},
    {"call_handle_offer", nullptr, call::cmd_call_handle_offer},
    {"call_handle_answer", nullptr, call::cmd_call_handle_answer},
    {"call_add_ice", nullptr, call::cmd_call_add_ice},
    {"call_remote_party_accepted", nullptr, call::cmd_call_remote_party_accepted},
    {"call_end", nullptr, call::cmd_call_end},
    {"call_get_state", nullptr, call::cmd_call_get_state},
    {"call_get_mute", nullptr, call::cmd_call_get_mute},
    {"call_toggle_mute", nullptr, call::cmd_call_toggle_mute},
    {"call_get_mic_meter", nullptr, call::cmd_call_get_mic_meter},
    {"call_poll_dm_mic_ui", nullptr, call::cmd_call_poll_dm_mic_ui},

    // Voice channels.
    {"voice_channel_join", nullptr, cmd_voice_channel_join},
    {"voice_channel_leave", nullptr, voice_channel::cmd_voice_channel_leave},
    {"voice_channel_state", nullptr, voice_channel::cmd_voice_channel_state},
}));

}  // namespace

std::span<const CommandEntry> command_table() { return kIndex.rows; }

const CommandEntry* find_command(std::string_view name) { return kIndex.find(name); }

bool dispatch_command(Invocation inv, Resolver resolve) {
  const CommandEntry* entry = find_command(inv.name);
  if (entry == nullptr) return false;
  run_command(*entry, std::move(inv), std::move(resolve));
  return true;
}

}  // namespace quillamar
