// The set-up both sides share: the ICE configuration, the connection with its track and handlers,
// trickled candidates in both directions, and throwing away a set-up that failed.
#include "call/call.hpp"

#include <utility>

#include "audio_diagnostic/diagnostic.hpp"
#include "base/events.hpp"
#include "call_core.hpp"
#include "route.hpp"
#include "p2p/signaling.hpp"
#include "webrtc_util/ice_servers.hpp"
#include "webrtc_util/webrtc_util.hpp"

namespace quillamar::call {
using namespace detail;
using namespace std::chrono_literals;

namespace detail {
namespace {

// The signaling outbox is tried first. Any outcome other than Queued sends the same candidate to
// the page as an event instead. A missing mid or line index travels as JSON null rather than as a
// left-out key.
asio::awaitable<void> send_local_call_candidate(std::shared_ptr<Shell> app, std::string peer_id,
                                                rtc::RtcIceCandidateInit init) {
  log()->info("[call ICE] local candidate kind={} peer={}", candidate_kind_label(init.candidate), peer_id);
  Json cand{{"candidate", init.candidate},
            {"sdpMid", init.sdp_mid ? Json(*init.sdp_mid) : Json(nullptr)},
            {"sdpMLineIndex", init.sdp_mline_index ? Json(*init.sdp_mline_index) : Json(nullptr)}};
  Json msg{{"type", "webrtc-ice-candidate"}, {"candidate", cand}, {"targetId", peer_id}};
  if (p2p::send_to_outbox(std::move(msg)) == p2p::SendOutcome::Queued) co_return;
  log()->warn("[call ICE] WS neparuoštas – fallback į JS emit peer={}", peer_id);
  emit(app, events::kCallIceCandidate,
       Json{{"peerId", peer_id}, {"candidate", init.candidate}, {"sdpMid", cand["sdpMid"]},
            {"sdpMLineIndex", cand["sdpMLineIndex"]}});
}

}  // namespace

// An empty optional is the end of gathering; it is logged and not passed on to the peer. A
// candidate that cannot be turned into its JSON form is dropped without ending the call.
asio::awaitable<void> forward_call_candidate(std::shared_ptr<Shell> app, std::shared_ptr<CallCore> core,
                                             std::optional<rtc::RtcIceCandidate> c) {
  HandlerScope scope(core);
  if (!c) {
    log()->info("[call ICE] local candidate (null) peer={}", core->peer_id);
    co_return;
  }
  auto init = c->to_json();
  if (!init) co_return;
  co_await send_local_call_candidate(app, core->peer_id, std::move(*init));
}

asio::awaitable<rtc::RtcConfiguration> build_call_rtc_config(bool relay_only, bool stun_only) {
  // A copy that lives in this coroutine's frame. ice_config may be a lambda coroutine, which reads
  // its captures from the lambda object while suspended, so that object has to outlive the await
  // below.
  const auto settings = call_settings();
  auto pending = settings.ice_config(relay_only, stun_only);
  auto cfg = co_await std::move(pending);
  // Blocks and URLs are counted apart, since one block may list several URLs: a single block with
  // two STUN URLs is logged as 1 and 2.
  std::size_t urls = 0;
  for (const auto& e : cfg.ice_servers) urls += e.urls.size();
  log()->info("[call {}] ICE: {} server block(s), {} URL(s), policy={}", "rtc(DM)", cfg.ice_servers.size(), urls,
              rtc::ice_transport_policy_name(cfg.ice_transport_policy));
  co_return cfg;
}

// The result belongs to the code that called this: it is not in the slot yet, and a later failure
// in the set-up must hand it to discard. Failures inside this function leave nothing open for that
// code to close.
asio::awaitable<Result<Built>> build_call(std::shared_ptr<Shell> app, StartArgs args, bool is_caller,
                                          rtc::RtcConfiguration cfg) {
  const bool relay_only = args.relay_only.value_or(false);
  const auto s = call_settings();
  auto strand = media_strand();  // the connection runs beside its decode task
  rtc::SettingEngine se = s.setting_engine ? s.setting_engine() : rtc::SettingEngine{};
  // The same strand goes into the core, so the operations that the set-up code sends through
  // on_strand run on the connection's own executor.
  se.set_executor(strand);
  auto api = webrtc_util::build_webrtc_api(std::move(se));

  auto core = std::make_shared<CallCore>(strand);
  core->id = g_next_call_id.fetch_add(1);
  core->peer_id = args.peer_id;
  core->is_caller = is_caller;
  core->phase.store(uint8_t(is_caller ? CallPhase::Calling : CallPhase::Connecting));
  core->relay_buffer->store(relay_only);
  core->dynamic_buffer_allowed = dynamic_buffer_allowed();
  if (relay_only) audio_diagnostic::note_relay_expand();

  Built b;
  b.gathers_nothing = gathers_nothing(cfg);
  auto pc = co_await api->new_peer_connection(cfg);
  if (!pc) co_return fail("PC: " + pc.error());
  core->local_track = rtc::TrackLocalStaticSample::create(
      rtc::RtpCodecCapability{"audio/opus", 48000, 1, "minptime=10;useinbandfec=1", {}}, "call-audio", "call-stream");
  auto sender = co_await (*pc)->add_track(core->local_track);
  // No CallSession exists at this point, so discard cannot be used and the connection is closed by
  // hand.
  if (!sender) {
    (void)co_await (*pc)->close();
    co_return fail("add_track: " + sender.error());
  }
  webrtc_util::spawn_sender_rtcp_drain(*sender);
  core->media = std::make_shared<call_media::CallMedia>(playback_pool().get_executor());

  // The connection stores its handlers, so a shared pointer to it inside one of them would keep it
  // alive for good. The weak one breaks that circle.
  std::weak_ptr<rtc::PeerConnection> weak_pc = *pc;
  (*pc)->on_ice_candidate(
      [app, core](std::optional<rtc::RtcIceCandidate> c) { return forward_call_candidate(app, core, std::move(c)); });
  (*pc)->on_track([core](std::shared_ptr<rtc::TrackRemote> t, std::shared_ptr<rtc::RtpReceiver> r,
                         std::shared_ptr<rtc::RtpTransceiver>) { return start_call_track_playback(core, std::move(t), std::move(r)); });
  (*pc)->on_ice_connection_state_change(
      [app, core, weak_pc](rtc::RtcIceConnectionState st) { return watch_call_ice_state(app, core, weak_pc, st); });
  (*pc)->on_peer_connection_state_change(
      [app, core](rtc::RtcPeerConnectionState st) { return watch_call_connection_state(app, core, st); });
  b.session = CallSession{core, *pc};
  co_return b;
}

// The core is marked retired before the closing starts, so a handler that runs because of the
// closing already finds the flag set.
asio::awaitable<void> discard(CallSession s) {
  s.core->retired.store(true);
  co_await take_down(std::move(s));
}

void warn_gathers_nothing(const std::string& peer_id) {
  log()->warn("[call ICE] relay-only be TURN URL: kandidatų nebus, skambutis nutraukiamas iš karto peer={}", peer_id);
}

// The queue is swapped out under the mutex and applied after it is released, because a std::mutex
// must not stay locked across a co_await. Candidates go in by order of arrival, and one that is
// refused is logged while the rest still follow.
asio::awaitable<void> flush_pending_remote_ice(std::shared_ptr<rtc::PeerConnection> pc, std::shared_ptr<CallCore> core) {
  std::deque<rtc::RtcIceCandidateInit> batch;
  {
    std::lock_guard lk(core->pending_mu);
    batch.swap(core->pending_remote_candidates);
  }
  for (auto& c : batch) {
    auto op = pc->add_ice_candidate(c);
    auto r = co_await on_strand(core->strand, std::move(op));
    if (!r) log()->warn("[call ICE] flush addIce: {}", r.error());
  }
}

}  // namespace detail

asio::awaitable<Result<void>> add_remote_call_candidate(std::string peer_id, rtc::RtcIceCandidateInit init) {
  auto r = co_await call_slot_lock().lock_shared();
  auto& slot = call_slot();
  if (!slot) co_return fail("Nėra aktyvaus skambučio");
  if (slot->core->peer_id != peer_id) co_return fail("peer_id nesutampa");
  if (init.candidate.empty())
    log()->info("[call ICE] remote end-of-candidates peer={}", peer_id);
  else
    log()->info("[call ICE] remote candidate kind={} peer={}", candidate_kind_label(init.candidate), peer_id);
  CallSession s = *slot;
  {
    // The check and the push share one critical section with the flag's change in
    // call_handle_answer. Without it, the flush could empty the queue between the two, and the
    // candidate would be left in a queue that is not read again.
    std::lock_guard lk(s.core->pending_mu);
    if (!s.core->remote_description_set.load()) {
      s.core->pending_remote_candidates.push_back(std::move(init));
      log()->info("[call ICE] remote candidate queued (SRD pending) peer={}", peer_id);
      co_return Result<void>{};
    }
  }
  // Still under the shared slot lock, so code that needs the exclusive lock to replace or end the
  // call waits until the candidate is applied.
  auto add_op = s.peer_connection->add_ice_candidate(std::move(init));
  auto added = co_await on_strand(s.core->strand, std::move(add_op));
  if (!added) co_return fail("addIce: " + added.error());
  co_return Result<void>{};
}

}  // namespace quillamar::call
