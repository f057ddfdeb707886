#pragma once
// The LiveKit direct call the page reports; while held it stands for the call in the media-session
// state. Memory only: every start begins without one.
//
// Who runs what: the command runs on a runtime worker; the snapshot may be read from any thread.
// The record is the process's, behind a short lock held only to copy it in or out; nothing here
// blocks on I/O or touches a device.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/command.hpp"

namespace quillamar {

struct LivekitDmCallSession {
  std::string peer_id;   // trimmed, never empty
  std::string nickname;  // trimmed, may be empty
  std::string phase;     // "calling", "connecting" or "connected"
  uint64_t connected_at_ms = 0;
  bool is_caller = false;
  friend bool operator==(const LivekitDmCallSession&, const LivekitDmCallSession&) = default;
};

// Trimmed and lower-cased: "calling", "connected" or "connecting" as they are; anything else
// (the empty text included) is "connecting".
std::string normalize_dm_call_phase(std::string_view phase);

std::optional<LivekitDmCallSession> livekit_dm_call_snapshot();
// The call member of the media-session state for a held record.
Json livekit_dm_call_json(const LivekitDmCallSession& s);
void reset_livekit_dm_call_for_testing();

boost::asio::awaitable<CommandResult> cmd_livekit_dm_call_session_set(Invocation inv);

}  // namespace quillamar
