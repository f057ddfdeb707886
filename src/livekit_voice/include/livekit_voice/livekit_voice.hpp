#pragma once
// The LiveKit voice room the page reports; while held it stands for the voice channel in the
// media-session state. Memory only.
//
// Who runs what: the command runs on a runtime worker; the snapshot may be read from any thread.
// The record is the process's, behind a short lock held only to copy it in or out; nothing here
// blocks on I/O or touches a device.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/command.hpp"

namespace quillamar {

struct LivekitVoiceSession {
  std::string room_id;   // trimmed, never empty
  std::string user_id;   // trimmed, never empty
  std::string nickname;  // trimmed, may be empty
  friend bool operator==(const LivekitVoiceSession&, const LivekitVoiceSession&) = default;
};

std::optional<LivekitVoiceSession> livekit_voice_snapshot();
// The voice member of the media-session state for a held record.
Json livekit_voice_json(const LivekitVoiceSession& s);
void reset_livekit_voice_for_testing();

boost::asio::awaitable<CommandResult> cmd_livekit_voice_session_set(Invocation inv);

}  // namespace quillamar
