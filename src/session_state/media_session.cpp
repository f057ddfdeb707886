#include "session_state/media_session.hpp"

#include "livekit_dm_call/livekit_dm_call.hpp"
#include "livekit_voice/livekit_voice.hpp"
#include "session_state/native_media.hpp"

namespace quillamar {

// One lock at a time; the two halves are not one atomic snapshot.
boost::asio::awaitable<Json> media_session_state() {
  Json call, voice;
  if (auto dm = livekit_dm_call_snapshot()) call = livekit_dm_call_json(*dm);
  else call = co_await native_media::call_state_json();
  if (auto lv = livekit_voice_snapshot()) voice = livekit_voice_json(*lv);
  else voice = co_await native_media::voice_session_snapshot();
  co_return Json{{"call", std::move(call)}, {"voice", std::move(voice)}};
}

boost::asio::awaitable<CommandResult> cmd_get_media_session_state(Invocation) {
  co_return co_await media_session_state();
}

}  // namespace quillamar
