// The callee's side: the offer it gets and the answer it gives.
#include "call/call.hpp"

#include <utility>

#include "audio_prefs/audio_prefs.hpp"
#include "call_core.hpp"

namespace quillamar::call {
using namespace detail;
using namespace std::chrono_literals;

namespace detail {

}  // namespace detail

// The session is built, given the offer and made to answer before it enters the slot, and the
// exclusive lock is held until then. A failure therefore leaves the slot empty and sends no event.
asio::awaitable<Result<Json>> call_handle_offer(std::shared_ptr<Shell> app, StartArgs args, std::string offer_sdp) {
  log()->info("[call] handle_offer peer={} auth_host={} relay_only={} stun_only={} has_auth={}", args.peer_id,
              opt_text(args.auth_host), opt_bool(args.relay_only), opt_bool(args.stun_only), has_auth(args));
  if (co_await call_present()) co_return fail("Skambutis jau vyksta");
  // Taken before the slow server request and compared again under the lock. If the count changed
  // in between, the set-up gives up, as an empty slot alone would not show that the user hung up.
  const uint64_t hangups = g_hangups.load();
  // The ICE servers before the lock (see call_start); the slot is checked again under it.
  auto cfg = co_await build_call_rtc_config(args.relay_only.value_or(false), args.stun_only.value_or(false));
  auto w = co_await call_slot_lock().lock();
  if (call_slot()) co_return fail("Skambutis jau vyksta");
  if (g_hangups.load() != hangups) co_return fail(kEndedDuringSetUp);
  const auto labels = audio_prefs::read_device_labels();
  auto built = co_await build_call(app, args, false, std::move(cfg));
  if (!built) co_return fail(built.error());
  CallSession s = built->session;
  auto offer = rtc::RtcSessionDescription::offer(std::move(offer_sdp));
  if (!offer) {
    // Nothing but this coroutine knows the session until it is stored below, so every failure from
    // here on has to close it through discard.
    co_await discard(s);
    co_return fail("Offer parse: " + offer.error());
  }
  auto srd_op = s.peer_connection->set_remote_description(*offer);
  auto r = co_await on_strand(s.core->strand, std::move(srd_op));
  if (!r) {
    co_await discard(s);
    co_return fail("SRD: " + r.error());
  }
  // Set without pending_mu, unlike in call_handle_answer: the slot is still empty and locked, so
  // add_remote_call_candidate cannot reach this core yet.
  s.core->remote_description_set.store(true);
  co_await flush_pending_remote_ice(s.peer_connection, s.core);
  auto answer_op = s.peer_connection->create_answer();
  auto answer = co_await on_strand(s.core->strand, std::move(answer_op));
  if (!answer) {
    co_await discard(s);
    co_return fail("Answer: " + answer.error());
  }
  auto sld_op = s.peer_connection->set_local_description(*answer);
  r = co_await on_strand(s.core->strand, std::move(sld_op));
  if (!r) {
    co_await discard(s);
    co_return fail("SLD: " + r.error());
  }
  call_slot() = s;
  if (built->gathers_nothing) s.core->watchdog_armed.store(true);
  else arm_ice_watchdog(app, s.core);
  w.release();

  emit_call_phase_changed(app, s.core->peer_id, uint8_t(CallPhase::Connecting));
  // The exchange lets one path start the microphone, once per call. It comes after the slot is
  // released, so opening the device keeps no other user of the call waiting.
  if (!s.core->capture_started.exchange(true)) {
    start_call_capture(s.core, labels.input);
    log()->info("[call] mic capture started (callee, after SLD)");
  }
  if (built->gathers_nothing) {
    warn_gathers_nothing(s.core->peer_id);
    fire_watchdog(app, s.core->peer_id, s.core->id);
  }
  co_return Json{{"type", "answer"}, {"sdp", answer->sdp}};
}

}  // namespace quillamar::call
