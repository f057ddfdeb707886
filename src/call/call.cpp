#include "call/call.hpp"

#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "audio_diagnostic/diagnostic.hpp"
#include "audio_prefs/audio_prefs.hpp"
#include "base/events.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/spawn.hpp"
#include "base/text.hpp"
#include "base/async_rw_lock.hpp"
#include "route.hpp"
#include "call_media/call_media.hpp"
#include "p2p/signaling.hpp"
#include "webrtc_util/ice_servers.hpp"
#include "webrtc_util/webrtc_util.hpp"

namespace quillamar::call {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

auto log() { return logger(kLogTarget); }

// ---- settings -------------------------------------------------------------------------------------

std::mutex g_settings_mu;
CallSettings& settings_ref() {
  static CallSettings s = default_call_settings();
  return s;
}

// ---- the outgoing and the remote track as the audio engine sees them ------------------------------

class OutgoingTrack final : public call_audio::LocalSampleTrack {
 public:
  explicit OutgoingTrack(std::shared_ptr<rtc::TrackLocalStaticSample> t) : t_(std::move(t)) {}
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

// ---- the call record ------------------------------------------------------------------------------

using Flag = std::shared_ptr<std::atomic<bool>>;
Flag flag(bool v = false) { return std::make_shared<std::atomic<bool>>(v); }

// The values a call shares with its handlers, tasks and threads. Handlers hold this, never the
// connection (which holds the handlers) and never the slot's record.
struct CallCore {
  uint64_t id = 0;
  std::string peer_id;
  bool is_caller = false;
  bool dynamic_buffer_allowed = true;
  std::atomic<uint8_t> phase{0};
  std::atomic<uint64_t> connected_at_ms{0};
  std::shared_ptr<rtc::TrackLocalStaticSample> local_track;
  Flag capture_stop = flag(), call_ended = flag(), voice_active = flag(), muted = flag(), relay_buffer = flag();
  std::shared_ptr<std::atomic<uint32_t>> mic_level = std::make_shared<std::atomic<uint32_t>>(0);
  std::atomic<bool> remote_description_set{false};
  std::atomic<bool> watchdog_armed{false};
  std::atomic<bool> capture_started{false};
  // Set once the call is being taken down: its late reports no longer end anything.
  std::atomic<bool> retired{false};

  std::mutex pending_mu;
  std::deque<rtc::RtcIceCandidateInit> pending_remote_candidates;

  std::mutex remote_track_mu;
  std::shared_ptr<rtc::TrackRemote> remote_track;

  // Remote-track handler state.
  std::atomic<uint32_t> track_count{0};
  Flag remote_audio = flag(), session_switched = flag();
  std::shared_ptr<std::mutex> decode_task_mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::optional<call_playback::DecodeTaskHandle>> decode_task =
      std::make_shared<std::optional<call_playback::DecodeTaskHandle>>();
  std::atomic<uint64_t> first_track_id{0};

  std::shared_ptr<call_media::CallMedia> media;
  asio::strand<asio::any_io_executor> strand;
  std::atomic<int> handlers_running{0};

  explicit CallCore(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
};

// Counts a handler as running for the teardown's wait.
class HandlerScope {
 public:
  explicit HandlerScope(std::shared_ptr<CallCore> c) : c_(std::move(c)) { c_->handlers_running.fetch_add(1); }
  ~HandlerScope() { c_->handlers_running.fetch_sub(1); }
  HandlerScope(const HandlerScope&) = delete;
  HandlerScope& operator=(const HandlerScope&) = delete;

 private:
  std::shared_ptr<CallCore> c_;
};

struct CallSession {
  std::shared_ptr<CallCore> core;
  std::shared_ptr<rtc::PeerConnection> peer_connection;
};

AsyncRwLock& call_slot_lock() {
  static AsyncRwLock l;
  return l;
}
// Touched only while call_slot_lock() is held (for writing to put in or take out).
std::optional<CallSession>& call_slot() {
  static std::optional<CallSession> s;
  return s;
}

std::atomic<uint64_t> g_next_call_id{1};
// Counts the page's hang-ups: a set-up that fetched its ICE servers outside the lock stores no
// call when the user hung up meanwhile.
std::atomic<uint64_t> g_hangups{0};
constexpr const char* kEndedDuringSetUp = "Skambutis nutrauktas";

// ---- small helpers --------------------------------------------------------------------------------

void emit(const std::shared_ptr<Shell>& app, std::string_view event, const Json& payload) {
  if (app) app->emit(event, payload);
}

void emit_call_phase_changed(const std::shared_ptr<Shell>& app, const std::string& peer_id, uint8_t phase) {
  emit(app, events::kCallPhaseChanged, Json{{"peerId", peer_id}, {"phase", std::string(call_phase_text(phase))}});
}

uint64_t unix_ms_now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string opt_text(const std::optional<std::string>& v) { return v ? fmt::format("Some(\"{}\")", *v) : "None"; }
std::string opt_bool(const std::optional<bool>& v) { return v ? fmt::format("Some({})", *v) : "None"; }
bool has_auth(const StartArgs& a) { return a.auth_url && !a.auth_url->empty() && a.auth_token && !a.auth_token->empty(); }

bool dynamic_buffer_allowed() {
  const char* v = std::getenv("QUILLAMAR_PLAYBACK_QUEUE_FRAMES");
  if (!v) return true;
  return trim_unicode_ws(v).empty();
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// ---- taking a call down ---------------------------------------------------------------------------

asio::awaitable<void> strand_fence() { co_return; }

// Runs one operation of the call's connection on the call's strand, where its agent works.
template <class T>
asio::awaitable<T> on_strand(asio::strand<asio::any_io_executor> strand, asio::awaitable<T> op) {
  T r = co_await asio::co_spawn(strand, std::move(op), asio::use_awaitable);
  co_return r;
}

asio::awaitable<void> close_connection(std::shared_ptr<rtc::PeerConnection> pc) {
  auto closed = co_await pc->close();
  (void)closed;  // a close error changes nothing for the call
}

asio::awaitable<void> end_media(std::shared_ptr<call_media::CallMedia> media) {
  media->end();
  co_return;
}

// Stops capture and playback, closes the connection, waits for the handlers still running on it
// and ends the media: when this returns no thread of the call is left and its devices are closed.
asio::awaitable<void> take_down(CallSession s) {
  auto core = s.core;
  core->retired.store(true);
  core->capture_stop->store(true);
  core->call_ended->store(true);
  if (s.peer_connection) {
    // On the call's strand, where the agent's own work runs: the close never races its loops.
    co_await asio::co_spawn(core->strand, close_connection(s.peer_connection), asio::use_awaitable);
  }
  // Whatever the close queued on the call's strand has run once this fence has.
  co_await asio::co_spawn(core->strand, strand_fence(), asio::use_awaitable);
  for (int i = 0; i < 400 && core->handlers_running.load() > 0; ++i) co_await sleep_for(5ms);
  {
    std::lock_guard lk(core->remote_track_mu);
    core->remote_track.reset();
  }
  // CallMedia::end() joins threads: it runs on the pool for blocking work, not on a worker.
  if (core->media) {
    auto pool = http_pool().get_executor();
    co_await asio::co_spawn(pool, end_media(core->media), asio::use_awaitable);
  }
}

asio::awaitable<void> teardown_call_for_peer(std::string peer_id, uint64_t call_id) {
  auto w = co_await call_slot_lock().lock();
  std::optional<CallSession> taken = std::exchange(call_slot(), std::nullopt);
  if (taken && taken->core->id == call_id) {
    co_await take_down(*taken);
  } else if (taken) {
    call_slot() = std::move(taken);  // a newer call: not ours to end
  }
}

void spawn_teardown(std::string peer_id, uint64_t call_id) {
  spawn(runtime_executor(), teardown_call_for_peer(std::move(peer_id), call_id), kLogTarget);
}

// The watchdog's end of a call: the event first, then the teardown.
void fire_watchdog(const std::shared_ptr<Shell>& app, const std::string& peer_id, uint64_t call_id) {
  emit(app, events::kCallEnded, Json{{"peerId", peer_id}, {"reason", "ICE timeout"}});
  spawn_teardown(peer_id, call_id);
}

asio::awaitable<void> run_ice_watchdog(std::shared_ptr<Shell> app, std::string peer_id, uint64_t call_id,
                                       std::chrono::milliseconds deadline) {
  co_await sleep_for(deadline);
  bool fire = false;
  {
    auto r = co_await call_slot_lock().lock_shared();
    auto& slot = call_slot();
    fire = slot && slot->core->id == call_id && slot->core->phase.load() != uint8_t(CallPhase::Connected);
  }
  if (!fire) co_return;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(deadline).count();
  log()->warn("[call] ICE/ryšio deadline: {} s be „connected“ – nutraukiama peer={}", secs, peer_id);
  std::fprintf(stdout, "[CALL] ICE timeout (%llds) – nutraukiama skambutį peer=%s\n", static_cast<long long>(secs),
               peer_id.c_str());
  std::fflush(stdout);
  fire_watchdog(app, peer_id, call_id);
}

void arm_ice_watchdog(const std::shared_ptr<Shell>& app, const std::shared_ptr<CallCore>& core) {
  if (core->watchdog_armed.exchange(true)) return;
  const auto deadline = call_settings().watchdog_deadline;
  spawn(runtime_executor(), run_ice_watchdog(app, core->peer_id, core->id, deadline), kLogTarget);
}

// ---- media ------------------------------------------------------------------------------------------

void start_call_capture(const std::shared_ptr<CallCore>& core, std::optional<std::string> input_label) {
  call_audio::CaptureControl control{core->capture_stop, core->muted, core->mic_level, core->voice_active, nullptr};
  call_audio::CaptureSettings cs;
  cs.in_voice_channel = false;
  cs.input_label = std::move(input_label);
  cs.input_volume = audio_prefs::read_input_volume();
  cs.noise_suppression = audio_prefs::read_noise_suppression();
  core->media->start_capture(std::make_shared<OutgoingTrack>(core->local_track), std::move(control), std::move(cs));
}

uint64_t start_playback(const std::shared_ptr<CallCore>& core, std::shared_ptr<rtc::TrackRemote> track,
                        call_playback::PlaybackControl control) {
  auto labels = audio_prefs::read_device_labels();
  return core->media->add_remote_track(std::make_shared<IncomingTrack>(std::move(track)), std::move(control),
                                       labels.output, audio_prefs::audio_prefs_path());
}

// ---- handlers ---------------------------------------------------------------------------------------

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

asio::awaitable<void> drain_call_track_rtp(Flag stop, std::shared_ptr<rtc::TrackRemote> track) {
  while (!stop->load()) {
    auto p = co_await track->read_rtp();
    if (!p) co_return;
  }
}

call_playback::PlaybackControl playback_control(const std::shared_ptr<CallCore>& core, bool first) {
  call_playback::PlaybackControl pc;
  pc.call_ended = core->call_ended;
  pc.session_switched = first ? core->session_switched : flag();
  if (first) {
    pc.remote_audio = core->remote_audio;
    pc.task_slot_mutex = core->decode_task_mu;
    pc.task_slot = core->decode_task;
  }
  if (core->dynamic_buffer_allowed) pc.relay_buffer = core->relay_buffer;
  // One stream on the speakers and every millisecond counted: a short device buffer (a voice
  // channel's mix takes longer periods, call_playback::kVoiceOutputTiming).
  pc.device_timing.period_us = 2500;
  return pc;
}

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
  core->session_switched->store(true);
  {
    std::lock_guard lk(*core->decode_task_mu);
    if (auto h = std::exchange(*core->decode_task, std::nullopt)) h->cancel();
  }
  // The silent first playback also gives its output stream back.
  core->media->remove_remote_track(core->first_track_id.load());
  const auto pause = s.second_track_switch_pause;
  co_await sleep_for(pause);
  if (core->call_ended->load()) co_return;
  start_playback(core, std::move(track), playback_control(core, false));
}

asio::awaitable<void> start_call_track_playback(std::shared_ptr<CallCore> core, std::shared_ptr<rtc::TrackRemote> track,
                                                std::shared_ptr<rtc::RtpReceiver> receiver) {
  HandlerScope scope(core);
  if (!track || track->kind() != rtc::RtpCodecType::Audio) co_return;
  log()->info("[call] on_track remote audio peer={}", core->peer_id);
  if (receiver) {
    rtc::RtpReceiveParameters params;
    auto r = co_await receiver->receive(params);
    if (!r) log()->warn("[call] receiver.receive: {}", r.error());
    webrtc_util::spawn_receiver_rtcp_drain(receiver);
  }
  const uint32_t idx = core->track_count.fetch_add(1);
  if (idx == 0) {
    {
      std::lock_guard lk(core->remote_track_mu);
      core->remote_track = track;
    }
    core->first_track_id.store(start_playback(core, track, playback_control(core, true)));
  } else if (idx == 1) {
    spawn(runtime_executor(), settle_second_call_track(core, track), kLogTarget);
  } else {
    log()->info("[call] Papildomas audio takelis idx={} – tik RTP drenažas peer={}", idx, core->peer_id);
    spawn(runtime_executor(), drain_call_track_rtp(core->call_ended, track), kLogTarget);
  }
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
  if (auto pc = weak_pc.lock()) co_await log_call_transceivers(peer_id, pc);
  const auto delay = call_settings().post_connect_delay;
  co_await sleep_for(delay);
  auto pc = weak_pc.lock();
  if (!pc) co_return;
  co_await classify_call_route(app, peer_id, pc, relay_buffer);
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
    spawn_teardown(core->peer_id, core->id);
  } else if (s == S::Connected || s == S::Completed) {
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
  if (core->retired.load()) co_return;
  const std::string name(rtc::peer_connection_state_name(s));
  log()->warn("[call ICE] peer PC {} → call-ended peer={}", name, core->peer_id);
  emit(app, events::kCallEnded, Json{{"peerId", core->peer_id}, {"reason", "PC:" + name}});
  spawn_teardown(core->peer_id, core->id);
}

// ---- set-up shared by the caller and the callee -------------------------------------------------

asio::awaitable<rtc::RtcConfiguration> build_call_rtc_config(bool relay_only, bool stun_only) {
  const auto settings = call_settings();
  auto pending = settings.ice_config(relay_only, stun_only);
  auto cfg = co_await std::move(pending);
  std::size_t urls = 0;
  for (const auto& e : cfg.ice_servers) urls += e.urls.size();
  log()->info("[call {}] ICE: {} server block(s), {} URL(s), policy={}", "rtc(DM)", cfg.ice_servers.size(), urls,
              rtc::ice_transport_policy_name(cfg.ice_transport_policy));
  co_return cfg;
}

struct Built {
  CallSession session;
  bool gathers_nothing = false;
};

// Engine, configuration, connection, track and handlers (steps common to both sides).
// `cfg` is fetched before the caller takes `call_slot`: no lock is held across that request.
asio::awaitable<Result<Built>> build_call(std::shared_ptr<Shell> app, StartArgs args, bool is_caller,
                                          rtc::RtcConfiguration cfg) {
  const bool relay_only = args.relay_only.value_or(false);
  const auto s = call_settings();
  auto strand = media_strand();  // the connection runs beside its decode task
  rtc::SettingEngine se = s.setting_engine ? s.setting_engine() : rtc::SettingEngine{};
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
  if (!sender) {
    (void)co_await (*pc)->close();
    co_return fail("add_track: " + sender.error());
  }
  webrtc_util::spawn_sender_rtcp_drain(*sender);
  core->media = std::make_shared<call_media::CallMedia>(playback_pool().get_executor());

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

// A set-up that failed after the connection existed: nothing of it may stay behind.
asio::awaitable<void> discard(CallSession s) {
  s.core->retired.store(true);
  co_await take_down(std::move(s));
}

void warn_gathers_nothing(const std::string& peer_id) {
  log()->warn("[call ICE] relay-only be TURN URL: kandidatų nebus, skambutis nutraukiamas iš karto peer={}", peer_id);
}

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

}  // namespace

// ---- public ---------------------------------------------------------------------------------------

std::string_view call_phase_text(uint8_t phase) {
  switch (phase) {
    case 0: return "calling";
    case 1: return "connecting";
    case 2: return "connected";
    default: return "unknown";
  }
}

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
  if (!s.ice_config) s.ice_config = default_call_settings().ice_config;
  settings_ref() = std::move(s);
}

CallSettings call_settings() {
  std::lock_guard lk(g_settings_mu);
  return settings_ref();
}

bool gathers_nothing(const rtc::RtcConfiguration& config) {
  if (config.ice_transport_policy != rtc::RtcIceTransportPolicy::Relay) return false;
  for (const auto& e : config.ice_servers)
    for (const auto& u : e.urls) {
      const std::string l = ascii_lower(trim_unicode_ws(u));
      if (l.starts_with("turn:") || l.starts_with("turns:")) return false;
    }
  return true;
}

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
  co_await sleep_for(pause);
  // The ICE servers before the lock: the request may take long, and the hot key, state queries
  // and candidates must not wait for it.
  auto cfg = co_await build_call_rtc_config(args.relay_only.value_or(false), args.stun_only.value_or(false));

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

asio::awaitable<Result<Json>> call_handle_offer(std::shared_ptr<Shell> app, StartArgs args, std::string offer_sdp) {
  log()->info("[call] handle_offer peer={} auth_host={} relay_only={} stun_only={} has_auth={}", args.peer_id,
              opt_text(args.auth_host), opt_bool(args.relay_only), opt_bool(args.stun_only), has_auth(args));
  if (co_await call_present()) co_return fail("Skambutis jau vyksta");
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
    co_await discard(s);
    co_return fail("Offer parse: " + offer.error());
  }
  auto srd_op = s.peer_connection->set_remote_description(*offer);
  auto r = co_await on_strand(s.core->strand, std::move(srd_op));
  if (!r) {
    co_await discard(s);
    co_return fail("SRD: " + r.error());
  }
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
    std::lock_guard lk(s.core->pending_mu);
    if (!s.core->remote_description_set.load()) {
      s.core->pending_remote_candidates.push_back(std::move(init));
      log()->info("[call ICE] remote candidate queued (SRD pending) peer={}", peer_id);
      co_return Result<void>{};
    }
  }
  auto add_op = s.peer_connection->add_ice_candidate(std::move(init));
  auto added = co_await on_strand(s.core->strand, std::move(add_op));
  if (!added) co_return fail("addIce: " + added.error());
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

asio::awaitable<void> call_end(std::shared_ptr<Shell> app) {
  g_hangups.fetch_add(1);
  auto w = co_await call_slot_lock().lock();
  auto taken = std::exchange(call_slot(), std::nullopt);
  if (!taken) co_return;
  const std::string peer_id = taken->core->peer_id;
  co_await take_down(*taken);
  emit(app, events::kCallEnded, Json{{"peerId", peer_id}, {"reason", "ended"}});
}

asio::awaitable<Json> call_state_json() {
  auto r = co_await call_slot_lock().lock_shared();
  auto& slot = call_slot();
  if (!slot) co_return Json{{"active", false}, {"peerId", nullptr}, {"phase", nullptr}, {"connectedAtMs", nullptr}, {"isCaller", nullptr}};
  const auto& c = *slot->core;
  const uint64_t at = c.connected_at_ms.load();
  co_return Json{{"active", true},
                 {"peerId", c.peer_id},
                 {"phase", std::string(call_phase_text(c.phase.load()))},
                 {"connectedAtMs", at == 0 ? Json(nullptr) : Json(at)},
                 {"isCaller", c.is_caller}};
}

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
  while (!m.compare_exchange_weak(cur, !cur)) {
  }
  co_return !cur;
}

asio::awaitable<Json> call_get_mic_meter() {
  auto r = co_await call_slot_lock().lock_shared();
  if (!call_slot()) co_return Json::array({0, false});
  const auto& c = *call_slot()->core;
  const bool voice = c.voice_active->load();
  const uint32_t level = c.mic_level->load();
  co_return Json::array({level, voice});
}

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

asio::awaitable<CallProbe> probe_call() {
  auto r = co_await call_slot_lock().lock_shared();
  CallProbe p;
  if (!call_slot()) co_return p;
  const auto& s = *call_slot();
  p.present = true;
  p.id = s.core->id;
  {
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
