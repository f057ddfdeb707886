// The voice-channel commands on the process's one slot.
#include "base/log.hpp"
#include "session_state/native_media.hpp"
#include "voice_channel/voice_channel.hpp"
#include "webrtc_util/ice_servers.hpp"

namespace quillamar::voice_channel {

namespace {

// Checks the page's arguments for the voice-channel commands and passes the work to one
// VoiceSessionSlot shared by the whole process. A join stops at the first argument that fails to
// parse, before the slot is touched. Join and leave answer null on success, while the state
// command answers the slot's snapshot. The same snapshot reaches native_media through a hook
// installed during static initialization.
boost::asio::awaitable<Json> process_snapshot() { co_return co_await voice_session_slot().snapshot(); }

// The media-session state of the core reads the voice session through this hook.
const bool kHooks = (native_media::install_voice_hooks({&process_snapshot}), true);

}  // namespace

// Built on the first call; concurrent first callers wait for that one construction, and later
// calls get the same object.
VoiceSessionSlot& voice_session_slot() {
  static const std::shared_ptr<VoiceSessionSlot> slot = [] {
    VoiceSlotOptions o;
    o.ice_servers = webrtc_util::fetch_ice_servers;
    return std::make_shared<VoiceSessionSlot>(std::move(o));
  }();
  (void)kHooks;
  return *slot;
}

boost::asio::awaitable<CommandResult> cmd_voice_channel_join(Invocation inv, std::shared_ptr<std::atomic<bool>> mute) {
  auto room_id = args::text(inv, "roomId");
  if (!room_id) co_return fail(room_id.error());
  auto user_id = args::text(inv, "userId");
  if (!user_id) co_return fail(user_id.error());
  auto nickname = args::text(inv, "nickname");
  if (!nickname) co_return fail(nickname.error());
  // Accepted for the page's sake and not used: the ICE servers come from the signed-in session.
  for (const char* key : {"authHost", "authUrl", "authToken"}) {
    // Still parsed, so a value that opt_text rejects fails the join although its content goes
    // nowhere.
    auto unused = args::opt_text(inv, key);
    if (!unused) co_return fail(unused.error());
  }
  auto signaling_url = args::text(inv, "signalingUrl");
  if (!signaling_url) co_return fail(signaling_url.error());
  auto relay_only = args::opt_boolean(inv, "relayOnly");
  if (!relay_only) co_return fail(relay_only.error());
  auto stun_only = args::opt_boolean(inv, "stunOnly");
  if (!stun_only) co_return fail(stun_only.error());

  VoiceJoinArgs a;
  a.room_id = std::move(*room_id);
  a.user_id = std::move(*user_id);
  a.nickname = std::move(*nickname);
  a.signaling_url = std::move(*signaling_url);
  // An absent flag counts as false: relayOnly true with no stunOnly gives relay_only true and
  // stun_only false.
  a.relay_only = relay_only->value_or(false);
  a.stun_only = stun_only->value_or(false);
  // Moves the pointer, not the flag: other holders of this atomic and the join share one value.
  a.mute = std::move(mute);
  auto r = co_await voice_session_slot().join(inv.app, std::move(a));
  if (!r) co_return fail(r.error());
  co_return OrderedJson(nullptr);
}

boost::asio::awaitable<CommandResult> cmd_voice_channel_leave(Invocation) {
  // No result is examined here, so the command answers null once leave() completes.
  co_await voice_session_slot().leave();
  co_return OrderedJson(nullptr);
}

boost::asio::awaitable<CommandResult> cmd_voice_channel_state(Invocation) {
  Json state = co_await voice_session_slot().snapshot();
  co_return OrderedJson(state);
}

}  // namespace quillamar::voice_channel
