#pragma once
// The media-session state the page mirrors: {"call", "voice"}, each the LiveKit record when the
// page has reported one, else the native call's / voice channel's own state.
#include <boost/asio/awaitable.hpp>

#include "base/command.hpp"

namespace quillamar {

boost::asio::awaitable<OrderedJson> media_session_state();
boost::asio::awaitable<CommandResult> cmd_get_media_session_state(Invocation inv);

}  // namespace quillamar
