#pragma once
// The page's commands of the direct call. Linking this file in (through the command table) also
// installs the call as the signaling's native call and as the media-session state's call.
#include <boost/asio/awaitable.hpp>

#include "base/command.hpp"

namespace quillamar::call {

boost::asio::awaitable<CommandResult> cmd_call_start(Invocation inv);
boost::asio::awaitable<CommandResult> cmd_call_handle_offer(Invocation inv);
boost::asio::awaitable<CommandResult> cmd_call_handle_answer(Invocation inv);
boost::asio::awaitable<CommandResult> cmd_call_add_ice(Invocation inv);
boost::asio::awaitable<CommandResult> cmd_call_remote_party_accepted(Invocation inv);
boost::asio::awaitable<CommandResult> cmd_call_end(Invocation inv);
boost::asio::awaitable<CommandResult> cmd_call_get_state(Invocation inv);
boost::asio::awaitable<CommandResult> cmd_call_get_mute(Invocation inv);
boost::asio::awaitable<CommandResult> cmd_call_toggle_mute(Invocation inv);
boost::asio::awaitable<CommandResult> cmd_call_get_mic_meter(Invocation inv);
boost::asio::awaitable<CommandResult> cmd_call_poll_dm_mic_ui(Invocation inv);

// Installs the hooks (also done once by this file's initialiser; tests call it after a reset).
void install_call_module();

}  // namespace quillamar::call
