/*
 * Keeps at most one reported direct call in a process-wide slot. The set command reads its
 * arguments, cleans them and replaces the whole record or clears it. Readers take a copy through
 * the snapshot and can turn it into JSON without holding the slot.
 */
#include "livekit_dm_call/livekit_dm_call.hpp"

#include "base/shared_slot.hpp"
#include "base/text.hpp"

namespace quillamar {
namespace {

// A local static is built on first use, and C++ makes that safe when several threads arrive
// together.
SharedSlot<std::optional<LivekitDmCallSession>>& slot() {
  static SharedSlot<std::optional<LivekitDmCallSession>> s;
  return s;
}

}  // namespace

std::string normalize_dm_call_phase(std::string_view phase) {
  // Only ASCII letters can lower-case into these three words, so ASCII lower-casing decides alike.
  std::string p = ascii_lower(trim_unicode_ws(phase));
  if (p == "calling" || p == "connected" || p == "connecting") return p;
  return "connecting";
}

std::optional<LivekitDmCallSession> livekit_dm_call_snapshot() { return slot().get(); }

// A connection time of 0 means none is known and is written as null.
Json livekit_dm_call_json(const LivekitDmCallSession& s) {
  return Json{{"active", true},
              {"peerId", s.peer_id},
              {"nickname", s.nickname},
              {"phase", s.phase},
              {"connectedAtMs", s.connected_at_ms == 0 ? Json(nullptr) : Json(s.connected_at_ms)},
              {"isCaller", s.is_caller},
              {"livekitDm", true}};
}

void reset_livekit_dm_call_for_testing() { slot().set(std::nullopt); }

// The arguments are all read before the slot is touched, so a missing or mistyped one leaves the
// held call as it was. They are required even when active is false.
boost::asio::awaitable<CommandResult> cmd_livekit_dm_call_session_set(Invocation inv) {
  auto active = args::boolean(inv, "active");
  if (!active) co_return fail(active.error());
  auto peer_id = args::text(inv, "peerId");
  if (!peer_id) co_return fail(peer_id.error());
  auto nickname = args::text(inv, "nickname");
  if (!nickname) co_return fail(nickname.error());
  auto is_caller = args::boolean(inv, "isCaller");
  if (!is_caller) co_return fail(is_caller.error());
  auto phase = args::text(inv, "phase");
  if (!phase) co_return fail(phase.error());
  auto connected_at = args::u64(inv, "connectedAtMs");
  if (!connected_at) co_return fail(connected_at.error());

  // Stays empty when active is false or the peer id is blank, and storing it then clears the slot.
  // An active report with peer id "  " therefore ends the held call.
  std::optional<LivekitDmCallSession> next;
  std::string_view peer = trim_unicode_ws(*peer_id);
  if (*active && !peer.empty())
    next = LivekitDmCallSession{std::string(peer), std::string(trim_unicode_ws(*nickname)),
                                normalize_dm_call_phase(*phase), *connected_at, *is_caller};
  slot().set(std::move(next));
  co_return Json(nullptr);
}

}  // namespace quillamar
