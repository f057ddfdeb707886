#pragma once
// The ICE server list of every peer connection: short-lived TURN credentials from the service,
// ranked and trimmed, or two STUN servers on port 443 whenever the service cannot give them.
// Log target "quillamar_lib::webrtc_util", tag "[TURN]". The token and the TURN credential never
// reach a log line; the user name only as its first 40 characters.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <rtc/peer_connection.hpp>

#include "base/result.hpp"

namespace quillamar::webrtc_util {

using IceConfig = rtc::RtcConfiguration;

// Fallback STUN hosts, a setting: QUILLAMAR_FALLBACK_STUN_HOSTS holds two host names or
// addresses separated by a comma or white space; set to nothing (or only blanks) it means no
// fallback STUN server at all; unset or not two distinct hosts gives these.
inline constexpr const char* kDefaultFallbackStunHosts[2] = {"stun.cloudflare.com", "stun.l.google.com"};

// Asks the service (auth URL of the runtime configuration, token of the signed-in session) for
// TURN credentials and builds one ICE server entry from them; policy Relay when relay_only.
// Never fails: any problem ends in fallback_stun_servers(relay_only, false). stun_only makes no
// request at all.
boost::asio::awaitable<IceConfig> fetch_ice_servers(bool relay_only, bool stun_only);

// One entry with the two fallback STUN URLs ("stun:<host>:443"), no credentials (no entry when the
// setting names none); policy Relay when relay_only, else All.
IceConfig fallback_stun_servers(bool relay_only, bool stun_only);

// Trims, drops blanks and (with TURN over TCP off) "turn:" URLs over TCP, then orders the rest:
// STUN before TURN over UDP before TURN over TCP before TURNS, port 443 before 3478 before other
// ports within each; stable, so equal ranks keep the service's order.
std::vector<std::string> rank_ice_urls(const std::vector<std::string>& urls);

// Keeps every STUN URL and at most `max` of the others (0: no limit), STUN first, order kept.
std::vector<std::string> trim_turn_urls(std::vector<std::string> urls, uint64_t max);

// QUILLAMAR_ICE_MAX_TURN_URLS as an unsigned decimal (leading "+" allowed); 1 when unset or not
// a number, 0 meaning no limit. Read at each call.
uint64_t max_turn_urls_from_env();

// QUILLAMAR_ICE_TURN_TCP decides when it says on/off; otherwise the page's iceTurnTcp flag.
bool turn_tcp_enabled();

// The text elements of the service's "urls" array, trimmed, blanks skipped, order kept.
std::vector<std::string> collect_turn_urls(const Json& urls);

// The credentials request against `base_url` (trailing "/" ignored) with `token`, without the
// fallback: the ICE config, or the failure text that fetch_ice_servers logs before falling back.
// A config without any entry means the ranking and trimming left no URL.
boost::asio::awaitable<Result<IceConfig>> request_turn_servers(std::string base_url, std::string token,
                                                               bool relay_only);

// The answer of the credentials request with its lifetime: the answer's "ttl" (whole seconds
// above 0), none when it gives none.
struct TurnGrant {
  IceConfig config;
  std::optional<std::chrono::seconds> ttl;
};
// request_turn_servers with the lifetime of the answer.
boost::asio::awaitable<Result<TurnGrant>> request_turn_grant(std::string base_url, std::string token, bool relay_only);

}  // namespace quillamar::webrtc_util
