// A call under way: the microphone and the remote tracks on the audio engine, the route it took,
// and the connection's state reports that connect or end it.
#include "call/call.hpp"

#include <utility>

#include "audio_diagnostic/diagnostic.hpp"
#include "audio_prefs/audio_prefs.hpp"
#include "base/events.hpp"
#include "base/runtime.hpp"
#include "base/spawn.hpp"
#include "call_core.hpp"
#include "route.hpp"
#include "webrtc_util/webrtc_util.hpp"

namespace quillamar::call {
using namespace detail;
using namespace std::chrono_literals;

namespace detail {
namespace {

// ---- the outgoing and the remote track as the audio engine sees them ------------------------------

class OutgoingTrack final : public call_audio::LocalSampleTrack {
 public:
  explicit OutgoingTrack(std::shared_ptr<rtc::TrackLocalStaticSample> t) : t_(std::move(t)) {}
  // Repacks the engine's sample as an rtc::Sample, moving the data instead of copying it; the
  // count of dropped packets goes along with it.
  asio::awaitable<Result<void>> write_sample(call_audio::MediaSample s) override {
    rtc::Sample out;
    out.data = std::move(s.data);
    out.duration = s.duration;
    out.prev_dropped_packets = s.prev_dropped_packets;
    auto r = co_await t_->write_sample(std::move(out));
    if (!r) co_return fail(r.error());
    co_return Result<void>{};
  }

 private:
  std::shared_ptr<rtc::TrackLocalStaticSample> t_;
};

class IncomingTrack final : public call_playback::RemoteTrack {
 public:
  explicit IncomingTrack(std::shared_ptr<rtc::TrackRemote> t) : t_(std::move(t)) {}
  // Hands on the payload, its type and its timestamp. The rest of the RTP header, the sequence
  // number included, stays behind.
  asio::awaitable<Result<call_playback::RtpPacket>> read_rtp() override {
    auto p = co_await t_->read_rtp();
    if (!p) co_return fail(p.error());
    call_playback::RtpPacket out;
    out.payload = std::move(p->payload);
    out.payload_type = p->header.payload_type;
    out.timestamp = p->header.timestamp;
    co_return out;
  }

 private:
  std::shared_ptr<rtc::TrackRemote> t_;
};

// Returns the id that remove_remote_track() needs to end this playback. The output label is read
// at each start, so a later track gets the choice in force at that moment.
uint64_t start_playback(const std::shared_ptr<CallCore>& core, std::shared_ptr<rtc::TrackRemote> track,
                        call_playback::PlaybackControl control) {
  auto labels = audio_prefs::read_device_labels();
  return core->media->add_remote_track(std::make_shared<IncomingTrack>(std::move(track)), std::move(control),
                                       labels.output, audio_prefs::audio_prefs_path());
}

// Reads packets and throws them away until the call ends or a read fails. The flag is checked
// between reads, so a read already waiting must return before the loop can stop.
asio::awaitable<void> drain_call_track_rtp(Flag stop, std::shared_ptr<rtc::TrackRemote> track) {
  while (!stop->load()) {
    auto p = co_await track->read_rtp();
    if (!p) co_return;
  }
}

call_playback::PlaybackControl playback_control(const std::shared_ptr<CallCore>& core, bool first) {
  call_playback::PlaybackControl pc;
  pc.call_ended = core->call_ended;
  // The first playback shares the core's flag so that settle_second_call_track() can tell it to
  // stop. By the time the second one starts that flag is already true, so it needs a fresh one.
  pc.session_switched = first ? core->session_switched : flag();
  if (first) {
    pc.remote_audio = core->remote_audio;
    pc.task_slot_mutex = core->decode_task_mu;
    pc.task_slot = core->decode_task;
  }
  // Shared, not copied: classify_call_route() sets the flag while playback is already running.
  if (core->dynamic_buffer_allowed) pc.relay_buffer = core->relay_buffer;
  // One stream on the speakers and every millisecond counted: a short device buffer (a voice
  // channel's mix takes longer periods, call_playback::kVoiceOutputTiming), all of it the
  // stream's, so that a late request or write costs nothing until the whole buffer has played.
  pc.device_timing.period_us = 2500;
  // With the 2500 µs period above, that is a request every 2.5 ms, 400 a second.
  pc.device_timing.request_each_period = true;
  return pc;
}

// Decides what a second audio track is for. After the settle time it is drained if the first track
// has audio; otherwise the first playback is stopped and this track is played in its place.
asio::awaitable<void> settle_second_call_track(std::shared_ptr<CallCore> core, std::shared_ptr<rtc::TrackRemote> track) {
  const auto s = call_settings();
  const auto settle = s.second_track_settle;
  co_await sleep_for(settle);
  if (core->call_ended->load()) co_return;
  if (core->remote_audio->load()) {
    log()->info("[call] Antras audio takelis: RTP fone (pirmas jau gauna balsą) peer={}", core->peer_id);
    co_await drain_call_track_rtp(core->call_ended, std::move(track));
    co_return;
  }
  log()->warn("[call] Pirmas takelis be RTP ~{}ms – perjungiame grojimą į antrą takelį peer={}",
              s.second_track_settle.count(), core->peer_id);
  // Set before the decode task is cancelled, so the first playback can already see the switch when
  // the cancel reaches it.
  core->session_switched->store(true);
  {
    std::lock_guard lk(*core->decode_task_mu);
    // The exchange empties the slot under its mutex, so the handle is cancelled at most once; an
    // empty slot means there is nothing to cancel.
    if (auto h = std::exchange(*core->decode_task, std::nullopt)) h->cancel();
  }
  // The silent first playback also gives its output stream back.
  core->media->remove_remote_track(core->first_track_id.load());
  const auto pause = s.second_track_switch_pause;
  co_await sleep_for(pause);
  // Checked again because the call may have ended during the pause, and playback must not start on
  // a call being taken down.
  if (core->call_ended->load()) co_return;
  start_playback(core, std::move(track), playback_control(core, false));
}

asio::awaitable<void> log_call_transceivers(std::string peer_id, std::shared_ptr<rtc::PeerConnection> pc) {
  auto ts = co_await pc->get_transceivers();
  for (std::size_t i = 0; i < ts.size(); ++i) {
    auto mid = ts[i]->mid();
    log()->info("[call] transceiver[{}] peer={} mid={} kind={} dir={} cur={}", i, peer_id, opt_text(mid),
                rtc::codec_type_name(ts[i]->kind()), rtc::transceiver_direction_name(ts[i]->direction()),
                rtc::transceiver_direction_name(ts[i]->current_direction()));
  }
}

asio::awaitable<void> classify_call_route(std::shared_ptr<Shell> app, std::string peer_id,
                                          std::shared_ptr<rtc::PeerConnection> pc, Flag relay_buffer) {
  auto report = co_await pc->get_stats();
  auto route = classify_route(report);
  if (!route) {
    log()->warn("[call ICE] selected pair: statų dar nėra (candidate-pair) peer={}", peer_id);
    co_return;
  }
  // A non-relay route leaves the flag alone. exchange() returns the old value, so the switch is
  // noted once per call: if Connected and then Completed each run this check on a relay route, the
  // first sees false and notes it, the second sees true and skips.
  if (route->kind == "relay" && !relay_buffer->exchange(true)) {
    audio_diagnostic::note_relay_expand();
    log()->info("[call_playback] DM jitter: ICE relay → išplėstas buferis (~{} ms mono eilė)", 560);
  }
  log()->info("[call ICE] selected pair peer={} local={} remote={} nominated={} state={} rtt_ms={:.1f} sent={} recv={} → {}",
              peer_id, route->local_type, route->remote_type, route->nominated, route->state, route->rtt_ms,
              route->bytes_sent, route->bytes_received, route->label);
  emit(app, events::kCallIceRoute,
       Json{{"peerId", peer_id}, {"kind", route->kind}, {"label", route->label}, {"localType", route->local_type},
            {"remoteType", route->remote_type}, {"rttMs", route->rtt_ms}});
}

asio::awaitable<void> run_post_connect_checks(std::shared_ptr<Shell> app, std::string peer_id,
                                              std::weak_ptr<rtc::PeerConnection> weak_pc, Flag relay_buffer) {
  // The strong pointer lives only for this statement. Holding it through the sleep below would
  // keep a closed connection alive; if it is gone afterwards, the check simply ends.
  if (auto pc = weak_pc.lock()) co_await log_call_transceivers(peer_id, pc);
  const auto delay = call_settings().post_connect_delay;
  co_await sleep_for(delay);
  auto pc = weak_pc.lock();
  if (!pc) co_return;
  co_await classify_call_route(app, peer_id, pc, relay_buffer);
}

}  // namespace

// ---- media ------------------------------------------------------------------------------------------

void start_call_capture(const std::shared_ptr<CallCore>& core, std::optional<std::string> input_label) {
  // These flags and levels are shared with the core, so muting acts on a running capture and
  // take_down() stops it through capture_stop.
  call_audio::CaptureControl control{core->capture_stop, core->muted, core->mic_level, core->voice_active, nullptr};
  call_audio::CaptureSettings cs;
  cs.in_voice_channel = false;
  cs.input_label = std::move(input_label);
  cs.input_volume = audio_prefs::read_input_volume();
  cs.noise_suppression = audio_prefs::read_noise_suppression();
  core->media->start_capture(std::make_shared<OutgoingTrack>(core->local_track), std::move(control), std::move(cs));
}

asio::awaitable<void> start_call_track_playback(std::shared_ptr<CallCore> core, std::shared_ptr<rtc::TrackRemote> track,
                                                std::shared_ptr<rtc::RtpReceiver> receiver) {
  // Taken before anything else, so take_down() sees this handler and waits for it, up to 400 × 5
  // ms = 2 s.
  HandlerScope scope(core);
  if (!track || track->kind() != rtc::RtpCodecType::Audio) co_return;
  log()->info("[call] on_track remote audio peer={}", core->peer_id);
  if (receiver) {
    rtc::RtpReceiveParameters params;
    auto r = co_await receiver->receive(params);
    if (!r) log()->warn("[call] receiver.receive: {}", r.error());
    webrtc_util::spawn_receiver_rtcp_drain(receiver);
  }
  // fetch_add() returns the old count, so tracks are numbered 0, 1, 2 in order of arrival, with no
  // number given twice even if handlers overlap. Only audio tracks get this far and are counted.
  const uint32_t idx = core->track_count.fetch_add(1);
  if (idx == 0) {
    {
      std::lock_guard lk(core->remote_track_mu);
      core->remote_track = track;
    }
    core->first_track_id.store(start_playback(core, track, playback_control(core, true)));
  } else if (idx == 1) {
    // Spawned, not awaited: the settle time would otherwise keep this handler counted as running
    // and hold up a teardown.
    spawn(runtime_executor(), settle_second_call_track(core, track), kLogTarget);
  } else {
    log()->info("[call] Papildomas audio takelis idx={} – tik RTP drenažas peer={}", idx, core->peer_id);
    spawn(runtime_executor(), drain_call_track_rtp(core->call_ended, track), kLogTarget);
  }
}

asio::awaitable<void> watch_call_ice_state(std::shared_ptr<Shell> app, std::shared_ptr<CallCore> core,
                                           std::weak_ptr<rtc::PeerConnection> weak_pc, rtc::RtcIceConnectionState s) {
  HandlerScope scope(core);
  const std::string name(rtc::ice_connection_state_name(s));
  log()->info("[call ICE] connection state={} peer={}", name, core->peer_id);
  // A call being taken down (or a set-up being discarded) was ended by whoever took it: its
  // closing reports tell the page nothing, and must not look like news of a newer call.
  if (core->retired.load()) co_return;
  emit(app, events::kCallIceState, Json{{"peerId", core->peer_id}, {"state", name}});
  using S = rtc::RtcIceConnectionState;
  if (s == S::Failed || s == S::Closed) {
    log()->warn("[call ICE] failed/closed → call-ended peer={} reason={}", core->peer_id, name);
    emit(app, events::kCallEnded, Json{{"peerId", core->peer_id}, {"reason", name}});
    // Must not be awaited here. take_down() waits until no handler is running, and this one still
    // counts, so it would sit out the full wait. The id keeps the teardown from ending a newer
    // call.
    spawn_teardown(core->peer_id, core->id);
  } else if (s == S::Connected || s == S::Completed) {
    // Once the phase reads Connected, run_ice_watchdog() no longer fires for this call.
    advance_phase(core->phase, CallPhase::Connected);
    const uint64_t at = unix_ms_now();
    core->connected_at_ms.store(at);
    emit(app, events::kCallConnected, Json{{"peerId", core->peer_id}, {"connectedAtMs", at}});
    spawn(core->strand, run_post_connect_checks(app, core->peer_id, weak_pc, core->relay_buffer), kLogTarget);
  }
}

asio::awaitable<void> watch_call_connection_state(std::shared_ptr<Shell> app, std::shared_ptr<CallCore> core,
                                                  rtc::RtcPeerConnectionState s) {
  HandlerScope scope(core);
  using S = rtc::RtcPeerConnectionState;
  if (s != S::Failed && s != S::Closed) co_return;
  // take_down() sets retired before it closes the connection, so the Closed report caused by that
  // close stops here.
  if (core->retired.load()) co_return;
  const std::string name(rtc::peer_connection_state_name(s));
  log()->warn("[call ICE] peer PC {} → call-ended peer={}", name, core->peer_id);
  // The "PC:" prefix tells this end apart from one reported by the ICE state, whose reason is the
  // bare state name.
  emit(app, events::kCallEnded, Json{{"peerId", core->peer_id}, {"reason", "PC:" + name}});
  // The ICE handler may have spawned a teardown for the same call. Whichever runs second finds the
  // slot empty or holding another id, and ends nothing.
  spawn_teardown(core->peer_id, core->id);
}

}  // namespace detail

}  // namespace quillamar::call
