/*
 * Keeps at most one reported voice room in a process-wide slot. The set command replaces or clears
 * the whole record, and readers work on a copy taken by the snapshot.
 */
#include "livekit_voice/livekit_voice.hpp"

#include "base/shared_slot.hpp"
#include "base/text.hpp"

namespace quillamar {
namespace {

SharedSlot<std::optional<LivekitVoiceSession>>& slot() {
  static SharedSlot<std::optional<LivekitVoiceSession>> s;
  return s;
}

}  // namespace

std::optional<LivekitVoiceSession> livekit_voice_snapshot() { return slot().get(); }

Json livekit_voice_json(const LivekitVoiceSession& s) {
  return Json{{"active", true}, {"roomId", s.room_id}, {"userId", s.user_id}, {"nickname", s.nickname}, {"livekit", true}};
}

void reset_livekit_voice_for_testing() { slot().set(std::nullopt); }

// An argument error returns before the slot is touched, so the held room survives a malformed
// report.
boost::asio::awaitable<CommandResult> cmd_livekit_voice_session_set(Invocation inv) {
  auto active = args::boolean(inv, "active");
  if (!active) co_return fail(active.error());
  auto room_id = args::text(inv, "roomId");
  if (!room_id) co_return fail(room_id.error());
  auto user_id = args::text(inv, "userId");
  if (!user_id) co_return fail(user_id.error());
  auto nickname = args::text(inv, "nickname");
  if (!nickname) co_return fail(nickname.error());

  // Stays empty, and so clears the slot, unless active is true and both ids have text after
  // trimming. A blank nickname is accepted and stored as empty text.
  std::optional<LivekitVoiceSession> next;
  std::string_view room = trim_unicode_ws(*room_id), user = trim_unicode_ws(*user_id);
  if (*active && !room.empty() && !user.empty())
    next = LivekitVoiceSession{std::string(room), std::string(user), std::string(trim_unicode_ws(*nickname))};
  slot().set(std::move(next));
  co_return Json(nullptr);
}

}  // namespace quillamar
