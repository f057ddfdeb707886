// The caller's side: the offer, the answer it gets back, and the callee's acceptance.
#include "call/call.hpp"

#include <cstdio>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "audio_prefs/audio_prefs.hpp"
#include "call_core.hpp"

namespace quillamar::call {
using namespace detail;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace detail {

}  // namespace detail

asio::awaitable<Result<Json>> call_start(std::shared_ptr<Shell> app, StartArgs args) {
  log()->info("[call] start peer={} auth_host={} relay_only={} stun_only={} has_auth={}", args.peer_id,
              opt_text(args.auth_host), opt_bool(args.relay_only), opt_bool(args.stun_only), has_auth(args));
  {
    auto w = co_await call_slot_lock().lock();
    if (auto old = std::exchange(call_slot(), std::nullopt)) {
      std::fprintf(stdout, "[CALL] Hard reset: uždaromas ankstesnis skambutis peer=%s\n", old->core->peer_id.c_str());
      std::fflush(stdout);
      co_await take_down(std::move(*old));
    }
  }
  const uint64_t hangups = g_hangups.load();
  const auto pause = call_settings().start_pause;
  // The ICE servers before the lock: the request may take long, and the hot key, state queries
  // and candidates must not wait for it. They are asked for during the pause, so that a request
  // the prefetch could not spare costs the caller only what it takes beyond the pause.
  auto paused = sleep_for(pause);
  auto ice = build_call_rtc_config(args.relay_only.value_or(false), args.stun_only.value_or(false));
  auto cfg = co_await (std::move(paused) && std::move(ice));

  auto w = co_await call_slot_lock().lock();
  if (call_slot()) co_return fail("Skambutis jau vyksta");
  if (g_hangups.load() != hangups) co_return fail(kEndedDuringSetUp);
  auto built = co_await build_call(app, args, true, std::move(cfg));
  if (!built) co_return fail(built.error());
  CallSession s = built->session;
  auto offer_op = s.peer_connection->create_offer();
  auto offer = co_await on_strand(s.core->strand, std::move(offer_op));
  if (!offer) {
    co_await discard(s);
    co_return fail("Offer: " + offer.error());
  }
  auto sld_op = s.peer_connection->set_local_description(*offer);
  auto applied = co_await on_strand(s.core->strand, std::move(sld_op));
  if (!applied) {
    co_await discard(s);
    co_return fail("SLD: " + applied.error());
  }
  call_slot() = s;
  w.release();

  emit_call_phase_changed(app, s.core->peer_id, uint8_t(CallPhase::Calling));
  if (built->gathers_nothing) {
    warn_gathers_nothing(s.core->peer_id);
    s.core->watchdog_armed.store(true);
    fire_watchdog(app, s.core->peer_id, s.core->id);
  }
  co_return Json{{"type", "offer"}, {"sdp", offer->sdp}};
}

asio::awaitable<Result<void>> call_handle_answer(std::shared_ptr<Shell> app, std::string peer_id, std::string sdp) {
  std::shared_ptr<CallCore> core;
  bool advanced = false;
  {
    auto r = co_await call_slot_lock().lock_shared();
    auto& slot = call_slot();
    if (!slot) co_return fail("Nėra aktyvaus skambučio");
    if (slot->core->peer_id != peer_id) co_return fail("peer_id nesutampa");
    if (!slot->core->is_caller) co_return fail("call_handle_answer tik skambinančiajam");
    auto answer = rtc::RtcSessionDescription::answer(std::move(sdp));
    if (!answer) co_return fail("Answer parse: " + answer.error());
    CallSession s = *slot;
    auto srd_op = s.peer_connection->set_remote_description(*answer);
    auto set = co_await on_strand(s.core->strand, std::move(srd_op));
    if (!set) co_return fail("SRD: " + set.error());
    {
      // Under the queue's lock, so a candidate arriving now is either queued before the flush takes
      // the queue or applied directly afterwards.
      std::lock_guard lk(s.core->pending_mu);
      s.core->remote_description_set.store(true);
    }
    co_await flush_pending_remote_ice(s.peer_connection, s.core);
    if (auto hook = call_settings().answer_applied) co_await hook();
    // The ICE state may have reported connected meanwhile: the phase only moves forward.
    advanced = advance_phase(s.core->phase, CallPhase::Connecting);
    core = s.core;
  }
  if (!core->capture_started.exchange(true)) {
    start_call_capture(core, audio_prefs::read_device_labels().input);
    log()->info("[call] mic capture started (caller, after SRD)");
  }
  if (advanced) emit_call_phase_changed(app, core->peer_id, uint8_t(CallPhase::Connecting));
  arm_ice_watchdog(app, core);
  co_return Result<void>{};
}

asio::awaitable<void> call_remote_party_accepted(std::shared_ptr<Shell> app) {
  std::shared_ptr<CallCore> core;
  {
    auto r = co_await call_slot_lock().lock_shared();
    auto& slot = call_slot();
    if (slot && slot->core->is_caller && advance_phase(slot->core->phase, CallPhase::Connecting)) core = slot->core;
  }
  if (!core) co_return;
  emit_call_phase_changed(app, core->peer_id, uint8_t(CallPhase::Connecting));
  arm_ice_watchdog(app, core);
}

}  // namespace quillamar::call
