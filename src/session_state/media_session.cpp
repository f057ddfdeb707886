#include "session_state/media_session.hpp"

#include "livekit_dm_call/livekit_dm_call.hpp"
#include "livekit_voice/livekit_voice.hpp"
#include "session_state/native_media.hpp"

namespace quillamar {
namespace {

// The page sees each member's keys in the order they are documented in (Json sorts them), known keys
// first and anything else after them.
OrderedJson in_order(const Json& object, std::initializer_list<const char*> order) {
  OrderedJson out = OrderedJson::object();
  if (!object.is_object()) return OrderedJson(object);
  for (const char* key : order)
    if (auto it = object.find(key); it != object.end()) out[key] = OrderedJson(*it);
  for (auto it = object.begin(); it != object.end(); ++it)
    if (!out.contains(it.key())) out[it.key()] = OrderedJson(it.value());
  return out;
}

}  // namespace

// One lock at a time; the two halves are not one atomic snapshot.
boost::asio::awaitable<OrderedJson> media_session_state() {
  Json call, voice;
  if (auto dm = livekit_dm_call_snapshot()) call = livekit_dm_call_json(*dm);
  else call = co_await native_media::call_state_json();
  if (auto lv = livekit_voice_snapshot()) voice = livekit_voice_json(*lv);
  else voice = co_await native_media::voice_session_snapshot();
  OrderedJson out = OrderedJson::object();
  out["call"] = in_order(call, {"active", "peerId", "nickname", "phase", "connectedAtMs", "isCaller", "livekitDm"});
  out["voice"] = in_order(voice, {"active", "roomId", "userId", "nickname", "livekit"});
  co_return out;
}

boost::asio::awaitable<CommandResult> cmd_get_media_session_state(Invocation) {
  co_return co_await media_session_state();
}

}  // namespace quillamar
