// The call's record and its slot, its settings, the helpers every state uses, and the reads of a
// call in progress (state, mute, meters, probe). Each state has its own file: call_setup.cpp,
// call_outgoing.cpp, call_incoming.cpp, call_connected.cpp, call_ending.cpp.
#include "call/call.hpp"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/events.hpp"
#include "base/text.hpp"
#include "call_core.hpp"
#include "webrtc_util/ice_servers.hpp"

namespace quillamar::call {
using namespace detail;
using namespace std::chrono_literals;

namespace detail {
namespace {

// ---- settings -------------------------------------------------------------------------------------

std::mutex g_settings_mu;
// Callers must hold g_settings_mu while they use the reference. The defaults are filled in on
// first use.
CallSettings& settings_ref() {
  static CallSettings s = default_call_settings();
  return s;
}

}  // namespace

AsyncRwLock& call_slot_lock() {
  static AsyncRwLock l;
  return l;
}
// Empty when there is no call. The slot has no lock of its own, so it is accessed while holding
// call_slot_lock().
std::optional<CallSession>& call_slot() {
  static std::optional<CallSession> s;
  return s;
}

// ---- small helpers --------------------------------------------------------------------------------

void emit(const std::shared_ptr<Shell>& app, std::string_view event, const Json& payload) {
  // Without a shell the event is dropped, so callers need not check for null.
  if (app) app->emit(event, payload);
}

void emit_call_phase_changed(const std::shared_ptr<Shell>& app, const std::string& peer_id, uint8_t phase) {
  emit(app, events::kCallPhaseChanged, Json{{"peerId", peer_id}, {"phase", std::string(call_phase_text(phase))}});
}

uint64_t unix_ms_now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string opt_text(const std::optional<std::string>& v) { return v ? fmt::format("Some(\"{}\")", *v) : "None"; }
std::string opt_bool(const std::optional<bool>& v) { return v ? fmt::format("Some({})", *v) : "None"; }
bool has_auth(const StartArgs& a) { return a.auth_url && !a.auth_url->empty() && a.auth_token && !a.auth_token->empty(); }

// True when the variable is unset or blank; any other text, even "0", gives false.
bool dynamic_buffer_allowed() {
  const char* v = std::getenv("QUILLAMAR_PLAYBACK_QUEUE_FRAMES");
  if (!v) return true;
  return trim_unicode_ws(v).empty();
}

// The timer lives in the coroutine frame for the whole wait. Cancelling the wait throws
// system_error with operation_aborted into the awaiting caller.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace detail

// ---- public ---------------------------------------------------------------------------------------

std::string_view call_phase_text(uint8_t phase) {
  switch (phase) {
    case 0: return "calling";
    case 1: return "connecting";
    case 2: return "connected";
    default: return "unknown";
  }
}

// Moves the phase forward only, and returns true just to the caller whose exchange made the
// change. A failed exchange reloads cur and the bound is tested again: if two threads advance 1 to
// 2, one gets true and the other then sees 2 and gets false.
bool advance_phase(std::atomic<uint8_t>& phase, CallPhase to) {
  uint8_t cur = phase.load();
  while (cur < uint8_t(to)) {
    if (phase.compare_exchange_weak(cur, uint8_t(to))) return true;
  }
  return false;
}

CallSettings default_call_settings() {
  CallSettings s;
  s.ice_config = &webrtc_util::fetch_ice_servers;
  return s;
}

void set_call_settings(CallSettings s) {
  std::lock_guard lk(g_settings_mu);
  // A missing ice_config falls back to the default fetcher, so stored settings always have one to
  // call.
  if (!s.ice_config) s.ice_config = default_call_settings().ice_config;
  settings_ref() = std::move(s);
}

// Returns a copy made under the lock, so a later change does not alter settings a caller already
// holds.
CallSettings call_settings() {
  std::lock_guard lk(g_settings_mu);
  return settings_ref();
}

// True when the configuration can yield no ICE candidates: the policy allows relays only and no
// TURN URL is listed. With that policy, an empty list or only "stun:" URLs gives true, while "
// TURNS:host" gives false because of the trimming and lower-casing.
bool gathers_nothing(const rtc::RtcConfiguration& config) {
  if (config.ice_transport_policy != rtc::RtcIceTransportPolicy::Relay) return false;
  for (const auto& e : config.ice_servers)
    for (const auto& u : e.urls) {
      const std::string l = ascii_lower(trim_unicode_ws(u));
      if (l.starts_with("turn:") || l.starts_with("turns:")) return false;
    }
  return true;
}

asio::awaitable<Json> call_state_json() {
  // The guard is named so that the shared lock lasts until the coroutine returns; the references
  // into the slot below depend on it.
  auto r = co_await call_slot_lock().lock_shared();
  auto& slot = call_slot();
  if (!slot) co_return Json{{"active", false}, {"peerId", nullptr}, {"phase", nullptr}, {"connectedAtMs", nullptr}, {"isCaller", nullptr}};
  const auto& c = *slot->core;
  // Loaded once, so the zero test and the reported time use the same value. Zero stands for not
  // yet connected and becomes null.
  const uint64_t at = c.connected_at_ms.load();
  co_return Json{{"active", true},
                 {"peerId", c.peer_id},
                 {"phase", std::string(call_phase_text(c.phase.load()))},
                 {"connectedAtMs", at == 0 ? Json(nullptr) : Json(at)},
                 {"isCaller", c.is_caller}};
}

// The answer holds only while the lock does; a call may start or end right after the return.
asio::awaitable<bool> call_present() {
  auto r = co_await call_slot_lock().lock_shared();
  co_return call_slot().has_value();
}

asio::awaitable<bool> call_get_mute() {
  auto r = co_await call_slot_lock().lock_shared();
  co_return call_slot() ? call_slot()->core->muted->load() : false;
}

asio::awaitable<Result<bool>> call_toggle_mute() {
  auto r = co_await call_slot_lock().lock_shared();
  if (!call_slot()) co_return fail("Nėra aktyvaus skambučio");
  // One read-modify-write: the command and the hot key may flip at the same moment, and each counts.
  auto& m = *call_slot()->core->muted;
  bool cur = m.load();
  // A failed exchange reloads cur, so !cur is worked out afresh on each try. After the loop, cur
  // is the value this call replaced: two simultaneous toggles from false return true and false,
  // and the state ends as false.
  while (!m.compare_exchange_weak(cur, !cur)) {
  }
  co_return !cur;
}

// Answers with a pair, level first and then voice activity; without a call it is [0, false].
asio::awaitable<Json> call_get_mic_meter() {
  auto r = co_await call_slot_lock().lock_shared();
  if (!call_slot()) co_return Json::array({0, false});
  const auto& c = *call_slot()->core;
  const bool voice = c.voice_active->load();
  const uint32_t level = c.mic_level->load();
  co_return Json::array({level, voice});
}

// Gathers mute, voice and level under one lock, so all three come from the same call. Without a
// call the same keys are present with false, false and 0.
asio::awaitable<OrderedJson> call_poll_dm_mic_ui() {
  auto r = co_await call_slot_lock().lock_shared();
  bool muted = false, voice = false;
  uint32_t rms = 0;
  if (call_slot()) {
    const auto& c = *call_slot()->core;
    muted = c.muted->load();
    voice = c.voice_active->load();
    rms = c.mic_level->load();
  }
  OrderedJson out;
  out["muted"] = muted;
  out["voiceActive"] = voice;
  out["rms"] = rms;
  co_return out;
}

// Takes a snapshot of the call's internals; without a call the default CallProbe is returned. The
// atomics are read one after another, so on a running call they may reflect slightly different
// moments.
asio::awaitable<CallProbe> probe_call() {
  auto r = co_await call_slot_lock().lock_shared();
  CallProbe p;
  if (!call_slot()) co_return p;
  const auto& s = *call_slot();
  p.present = true;
  p.id = s.core->id;
  {
    // The candidate list has its own mutex, as the shared slot lock does not keep other holders
    // from changing it. The block ends before any suspension, since a std::mutex must be unlocked
    // by the thread that locked it.
    std::lock_guard lk(s.core->pending_mu);
    p.pending_candidates = s.core->pending_remote_candidates.size();
  }
  p.remote_description_set = s.core->remote_description_set.load();
  p.watchdog_armed = s.core->watchdog_armed.load();
  p.capture_started = s.core->capture_started.load();
  p.relay_buffer = s.core->relay_buffer->load();
  p.media = s.core->media;
  p.peer_connection = s.peer_connection;
  p.executor = s.core->strand;
  co_return p;
}


}  // namespace quillamar::call
