#pragma once
// The runtime configuration the page hands over at start (runtime_config_set), kept in memory
// only, and the service credentials derived from it and the signed-in session.
//
// Who runs what: the commands run on runtime workers; the snapshots may be taken from any thread.
// The record is the process's, behind a lock held only for a copy; nothing here blocks on the
// network or a file.
#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/command.hpp"

namespace quillamar {

struct RuntimeConfig {
  std::string auth_url;           // trailing "/" removed
  std::string signaling_url;      // white space trimmed
  std::string update_server_url;  // trailing "/" removed; empty when the page sent none
  std::string livekit_url;        // trimmed, trailing "/" removed; kept when the page sent none
  bool p2p_relay_only = false;
  bool p2p_stun_only = false;
  bool ice_turn_tcp = true;
};

// A copy of the record under its read lock (held only for the copy).
RuntimeConfig runtime_config_snapshot();

// The TURN-over-TCP switch, mirrored outside the lock; true until the page says otherwise.
std::atomic<bool>& ice_turn_tcp_flag();

// The host of an absolute URL (lower-case domain, IPv6 in brackets, no port), or none.
std::optional<std::string> url_host(std::string_view url);

// The update server's base derived from an auth URL: only an explicit port 8767 becomes 8765;
// anything else gives none.
std::optional<std::string> derive_update_server_url(std::string_view auth_url);

// The service base URL (the configuration's) and the signed-in token, for synchronous service
// requests. Errors: "Nenustatytas authUrl – paleiskite runtime_config_set (config.js)." and
// "Reikia prisijungti", checked in that order.
struct AuthContext {
  std::string base_url;
  std::string token;
};
Result<AuthContext> auth_context();

// The signaling module installs the operation that ends the running signaling connection and
// drops its outbox; runtime_config_set awaits it when the auth or signaling URL changed. Until it
// is installed there is no signaling connection to drop.
using SignalingOutboxDropper = boost::asio::awaitable<void> (*)();
void install_signaling_outbox_dropper(SignalingOutboxDropper drop);

// Tests only: the record back to its initial values and the flag to true.
void reset_runtime_config_for_testing();

// Commands.
boost::asio::awaitable<CommandResult> cmd_runtime_config_set(Invocation inv);
boost::asio::awaitable<CommandResult> cmd_get_update_server_url(Invocation inv);
boost::asio::awaitable<CommandResult> cmd_get_livekit_url(Invocation inv);
boost::asio::awaitable<CommandResult> cmd_get_webrtc_credentials(Invocation inv);

}  // namespace quillamar
