// The peer connection: descriptions in, the ICE agent and the media transport under it, senders
// and receivers on top. One BUNDLE transport carries every audio section (RFC 8843), RTCP on the
// same port (RFC 5761). This file: names, engines, creation, handlers, state getters, stats, close.
#include "peer/peer_core.hpp"

namespace rtc {

using namespace rtc::detail;

// ---- names ----------------------------------------------------------------------------------------

std::string_view ice_transport_policy_name(RtcIceTransportPolicy p) {
  // Values without a case of their own yield "Unspecified", so the function returns printable text
  // for every input.
  switch (p) {
    case RtcIceTransportPolicy::All: return "All";
    case RtcIceTransportPolicy::Relay: return "Relay";
    default: return "Unspecified";
  }
}
// Lower case, unlike the other name functions here, as these are the type strings WebRTC signaling
// uses. The set_ description methods also put them in their error messages.
std::string_view sdp_type_text(RtcSdpType t) {
  switch (t) {
    case RtcSdpType::Offer: return "offer";
    case RtcSdpType::Pranswer: return "pranswer";
    case RtcSdpType::Answer: return "answer";
    case RtcSdpType::Rollback: return "rollback";
    default: return "Unspecified";
  }
}
std::string_view ice_connection_state_name(RtcIceConnectionState s) {
  switch (s) {
    case RtcIceConnectionState::New: return "New";
    case RtcIceConnectionState::Checking: return "Checking";
    case RtcIceConnectionState::Connected: return "Connected";
    case RtcIceConnectionState::Completed: return "Completed";
    case RtcIceConnectionState::Disconnected: return "Disconnected";
    case RtcIceConnectionState::Failed: return "Failed";
    case RtcIceConnectionState::Closed: return "Closed";
    default: return "Unspecified";
  }
}
std::string_view peer_connection_state_name(RtcPeerConnectionState s) {
  switch (s) {
    case RtcPeerConnectionState::New: return "New";
    case RtcPeerConnectionState::Connecting: return "Connecting";
    case RtcPeerConnectionState::Connected: return "Connected";
    case RtcPeerConnectionState::Disconnected: return "Disconnected";
    case RtcPeerConnectionState::Failed: return "Failed";
    case RtcPeerConnectionState::Closed: return "Closed";
    default: return "Unspecified";
  }
}
std::string_view transceiver_direction_name(RtpTransceiverDirection d) {
  switch (d) {
    case RtpTransceiverDirection::Sendrecv: return "Sendrecv";
    case RtpTransceiverDirection::Sendonly: return "Sendonly";
    case RtpTransceiverDirection::Recvonly: return "Recvonly";
    case RtpTransceiverDirection::Inactive: return "Inactive";
    default: return "Unspecified";
  }
}
std::string_view codec_type_name(RtpCodecType t) {
  switch (t) {
    case RtpCodecType::Audio: return "Audio";
    case RtpCodecType::Video: return "Video";
    default: return "Unspecified";
  }
}

// ---- engines ------------------------------------------------------------------------------------

Result<void> MediaEngine::register_codec(RtpCodecParameters codec, RtpCodecType kind) {
  if (kind != RtpCodecType::Audio) return std::unexpected(std::string("only audio codecs are supported"));
  // rfind with position 0 tests for a prefix without searching the rest. The comparison is
  // case-sensitive, so "Audio/opus" is refused.
  if (codec.capability.mime_type.rfind("audio/", 0) != 0)
    return std::unexpected("not an audio codec: " + codec.capability.mime_type);
  // An RTP packet names its codec by payload type alone, so two codecs may not share a number. The
  // check comes before the push, and a refused codec leaves the list as it was.
  for (const auto& c : audio_)
    if (c.payload_type == codec.payload_type)
      return std::unexpected("payload type " + std::to_string(codec.payload_type) + " is taken");
  audio_.push_back(std::move(codec));
  return {};
}

Result<void> MediaEngine::register_default_codecs() {
  for (const auto& c : sdp::default_audio_codecs()) {
    RtpCodecParameters p;
    p.capability.mime_type = c.mime_type;
    p.capability.clock_rate = c.clock_rate;
    p.capability.channels = c.channels;
    p.capability.sdp_fmtp_line = c.fmtp;
    for (const auto& fb : c.rtcp_fb) {
      // Splits at the first space: "nack pli" gives type "nack" and parameter "pli", and an entry
      // without a space becomes a type with an empty parameter.
      auto sp = fb.find(' ');
      p.capability.rtcp_feedback.push_back(
          sp == std::string::npos ? RtcpFeedback{fb, {}} : RtcpFeedback{fb.substr(0, sp), fb.substr(sp + 1)});
    }
    p.payload_type = c.payload_type;
    // Stops at the first refusal and keeps the codecs already added. Calling this a second time
    // therefore fails, since the payload types are taken by then.
    if (auto r = register_codec(std::move(p), RtpCodecType::Audio); !r) return r;
  }
  return {};
}

Result<void> InterceptorRegistry::register_default_interceptors(MediaEngine& engine) {
  (void)engine;  // the reports need no codec feedback lines
  // new_peer_connection reads these two flags, and either one is enough for it to start the report
  // loop.
  sender_reports_ = true;
  receiver_reports_ = true;
  return {};
}

void SettingEngine::set_ice_timeouts(std::optional<std::chrono::nanoseconds> disconnected,
                                     std::optional<std::chrono::nanoseconds> failed,
                                     std::optional<std::chrono::nanoseconds> keepalive) {
  // The three values are replaced together, so passing nullopt for one clears what an earlier call
  // had set.
  disconnected_ = disconnected;
  failed_ = failed;
  keepalive_ = keepalive;
}

// ---- descriptions -------------------------------------------------------------------------------

Result<RtcSessionDescription> RtcSessionDescription::offer(std::string text) {
  // Parsed just to reject malformed text early. The result is dropped and the text kept as given;
  // set_local_description and set_remote_description parse it again.
  auto d = sdp::parse(std::string_view(text));
  if (!d) return std::unexpected(d.error());
  return RtcSessionDescription{RtcSdpType::Offer, std::move(text)};
}
// Checks and stores the text in the same way as offer, with the type set to Answer.
Result<RtcSessionDescription> RtcSessionDescription::answer(std::string text) {
  auto d = sdp::parse(std::string_view(text));
  if (!d) return std::unexpected(d.error());
  return RtcSessionDescription{RtcSdpType::Answer, std::move(text)};
}

Result<RtcIceCandidateInit> RtcIceCandidate::to_json() const {
  if (!c_) return std::unexpected(std::string("no candidate"));
  RtcIceCandidateInit i;
  // Adds the "candidate:" prefix that add_ice_candidate strips on the other side.
  i.candidate = "candidate:" + c_->format_candidate_line();
  i.sdp_mid = mid_;
  // Index 0 is given for each candidate, since one BUNDLE transport serves every audio section.
  i.sdp_mline_index = 0;
  i.username_fragment = ufrag_;
  return i;
}

namespace detail {

// Shuts the connection down in two phases: under the lock it marks the state, queues the last
// events and cancels connecting, then without the lock it closes the receivers, senders, transport
// and agent. It takes a shared_ptr so that the core lives until the end, even when the destructor
// starts it.
asio::awaitable<Result<void>> PeerCore::close_core(std::shared_ptr<PeerCore> self) {
  std::shared_ptr<glacis::Agent> agent;
  std::shared_ptr<peer::MediaTransport> transport;
  std::vector<std::shared_ptr<RtpTransceiver>> trs;
  {
    std::lock_guard lk(self->m);
    // A second call returns success at once. It does not wait for a first call that is still
    // closing the transport or the agent.
    if (self->closed) co_return Result<void>{};
    // The last events: the closed states, then nothing.
    if (self->ice_state != RtcIceConnectionState::Closed) {
      self->ice_state = RtcIceConnectionState::Closed;
      // The handler is copied into a queued event instead of being called here, because m is held
      // and a handler that asks the connection for its state would lock m again.
      if (auto h = self->on_ice_state) try_send(self->events, [h] { return h(RtcIceConnectionState::Closed); });
    }
    // connect_task and the description methods look at this flag under m, so from here on they
    // give up.
    self->closed = true;
    if (self->pc_state != RtcPeerConnectionState::Closed) {
      self->pc_state = RtcPeerConnectionState::Closed;
      if (auto h = self->on_pc_state) try_send(self->events, [h] { return h(RtcPeerConnectionState::Closed); });
    }
    try_send(self->events, Event{});
    self->signaling = RtcSignalingState::Closed;
    // Copies are taken so that the slow closing below runs without m, which must not be held over
    // a co_await.
    agent = self->agent;
    transport = self->transport;
    trs = self->transceivers;
    // Ends a dial or accept still running in connect_task. The canceller is null if no exchange
    // was ever completed.
    if (self->canceller) self->canceller->cancel();
  }
  for (const auto& t : trs) {
    std::shared_ptr<SenderCore> sc;
    {
      std::lock_guard tl(t->c_->m);
      sc = t->c_->sender_core;
    }
    t->c_->receiver_core->rtp.close();
    t->c_->receiver_core->rtcp.close();
    if (sc) {
      std::lock_guard sl(sc->m);
      // Set under the sender's own lock, together with closing its RTCP queue, so code holding
      // that lock sees both changes or neither.
      sc->stopped = true;
      sc->rtcp.close();
    }
  }
  // The transport runs over the connection that the agent supplied, so it is closed before the
  // agent is.
  if (transport) co_await transport->close();
  // The agent's result is ignored: the connection counts as closed either way, and the caller gets
  // success.
  if (agent) (void)co_await agent->close();
  co_return Result<void>{};
}

}  // namespace detail

// ---- the connection -----------------------------------------------------------------------------

asio::awaitable<Result<std::shared_ptr<PeerConnection>>> Api::new_peer_connection(RtcConfiguration config) {
  // The executor from the settings wins; without one, the connection runs on the executor of the
  // coroutine that creates it.
  asio::any_io_executor ex = settings_.executor_;
  if (!ex) {
    auto here = co_await asio::this_coro::executor;
    ex = here;
  }
  if (media_.audio_codecs().empty()) co_return std::unexpected(std::string("the media engine has no codecs"));
  auto core = std::make_shared<PeerCore>(ex, *this, std::move(config));
  // The list itself is not used here. The call makes a bad ICE server configuration fail at
  // creation and not at the first offer.
  if (auto urls = core->ice_urls(); !urls) co_return std::unexpected(urls.error());
  peer::MediaTransport::Options o;
  o.dtls.initial_retransmit = settings_.dtls_retransmit_;
  auto t = peer::MediaTransport::create(ex, o);
  if (!t) co_return std::unexpected("DTLS: " + t.error());
  core->transport = *t;
  // The core owns the transport and the transport keeps these callbacks. Capturing a shared_ptr
  // would form a cycle that keeps both alive, so each callback locks a weak_ptr and does nothing
  // once the core is gone.
  std::weak_ptr<PeerCore> weak = core;
  peer::MediaTransport::Events ev;
  ev.rtp = [weak](std::span<const std::uint8_t> b) {
    if (auto c = weak.lock()) c->on_rtp(b);
  };
  ev.rtcp = [weak](Bytes b) {
    if (auto c = weak.lock()) c->on_rtcp(std::move(b));
  };
  ev.state = [weak](peer::TransportState s, std::string why) {
    if (auto c = weak.lock()) c->on_transport_state(s, std::move(why));
  };
  // The callbacks are in place before the connection is returned, and so before connect_task can
  // start the transport.
  core->transport->set_events(std::move(ev));
  glacis::util::spawn(ex, PeerCore::dispatch_loop(core), "rtc event dispatch");
  if (interceptors_.sender_reports() || interceptors_.receiver_reports())
    glacis::util::spawn(ex, PeerCore::report_loop(weak, interceptors_.report_interval()), "rtc RTCP reports");
  co_return std::shared_ptr<PeerConnection>(new PeerConnection(core));
}

// A destructor cannot co_await, so the closing is spawned, and the task's own reference keeps the
// core alive until it ends. After an explicit close() the task finds closed set and returns at
// once.
PeerConnection::~PeerConnection() {
  // A connection dropped without close() still ends its agent and transport.
  glacis::util::spawn(c_->ex, PeerCore::close_core(c_), "rtc close of a dropped connection");
}

// Each of these setters replaces the previous handler, so a connection has one per event. The lock
// is needed because the core reads the handlers from its own tasks.
void PeerConnection::on_ice_candidate(IceCandidateHandler h) {
  std::lock_guard lk(c_->m);
  c_->on_candidate = std::move(h);
}
void PeerConnection::on_track(TrackHandler h) {
  std::lock_guard lk(c_->m);
  c_->on_track = std::move(h);
}
void PeerConnection::on_ice_connection_state_change(IceStateHandler h) {
  std::lock_guard lk(c_->m);
  c_->on_ice_state = std::move(h);
}
void PeerConnection::on_peer_connection_state_change(PeerStateHandler h) {
  std::lock_guard lk(c_->m);
  c_->on_pc_state = std::move(h);
}

// Returns a copy made under the lock, which stays valid when a later description replaces the
// stored one. It is empty until set_local_description succeeds in storing one.
std::optional<RtcSessionDescription> PeerConnection::local_description() const {
  std::lock_guard lk(c_->m);
  return c_->local_desc;
}
std::optional<RtcSessionDescription> PeerConnection::remote_description() const {
  std::lock_guard lk(c_->m);
  return c_->remote_desc;
}
RtcIceConnectionState PeerConnection::ice_connection_state() const {
  std::lock_guard lk(c_->m);
  return c_->ice_state;
}
RtcPeerConnectionState PeerConnection::connection_state() const {
  std::lock_guard lk(c_->m);
  return c_->pc_state;
}
RtcSignalingState PeerConnection::signaling_state() const {
  std::lock_guard lk(c_->m);
  return c_->signaling;
}

// Collects RTP and transport figures from local state, then asks the agent for its candidates.
// Report keys join a kind and an id, such as "inbound-rtp:1234" for SSRC 1234, so the two
// directions cannot collide.
asio::awaitable<StatsReport> PeerConnection::get_stats() {
  StatsReport report;
  std::shared_ptr<glacis::Agent> agent;
  std::shared_ptr<peer::MediaTransport> transport;
  {
    std::lock_guard lk(c_->m);
    // Agent and transport are copied out because the agent's queries below suspend, and m has to
    // be released by then.
    agent = c_->agent;
    transport = c_->transport;
    for (const auto& t : c_->transceivers) {
      const std::string mid = t->c_->mid.value_or("");
      {
        auto& rc = t->c_->receiver_core;
        // Stream locks are taken while m is held, in the order core first and then receiver or
        // sender. Code that takes both must keep this order to avoid a deadlock.
        std::lock_guard rl(rc->m);
        // A receiver without a stream gets no inbound record, so a missing entry differs from one
        // with zero packets.
        if (rc->stream) {
          // Jitter is divided by the codec's clock rate; a rate of 0 gives 0 and avoids dividing
          // by zero.
          InboundRtpStatsRecord in{rc->stream->ssrc(), mid, rc->stream->packets_received(), rc->stream->bytes_received(),
                                   rc->stream->cumulative_lost(),
                                   rc->codec.capability.clock_rate ? rc->stream->jitter() / rc->codec.capability.clock_rate : 0};
          report.reports.emplace("inbound-rtp:" + std::to_string(in.ssrc), in);
        }
      }
      if (auto sc = t->c_->sender_core) {
        std::lock_guard sl(sc->m);
        OutboundRtpStatsRecord out{sc->stream.ssrc(), mid, sc->stream.packets(), sc->stream.octets()};
        report.reports.emplace("outbound-rtp:" + std::to_string(out.ssrc), out);
      }
    }
  }
  if (transport) {
    const auto k = transport->counters();
    TransportStatsRecord tr{k.bytes_sent, k.bytes_received, k.srtp.auth_failures, k.srtp.replay_failures,
                            k.srtp.other_failures, k.media_before_keys, peer::transport_state_name(transport->state())};
    report.reports.emplace("transport", tr);
  }
  // Without an agent, as before the first offer or description, the report simply lacks the
  // candidate entries.
  if (agent) {
    auto pairs = co_await agent->candidate_pair_stats();
    auto locals = co_await agent->local_candidate_stats();
    auto remotes = co_await agent->remote_candidate_stats();
    for (auto& p : pairs) {
      // The id is built in its own statement before the record is moved from. Within a single call
      // the move could come first and leave the id strings empty.
      std::string id = "candidate-pair:" + p.local_candidate_id + "-" + p.remote_candidate_id;
      report.reports.emplace(std::move(id), CandidatePairStatsRecord{std::move(p)});
    }
    for (auto& s : locals) {
      std::string id = "local-candidate:" + s.id;
      report.reports.emplace(std::move(id), LocalCandidateStatsRecord{std::move(s)});
    }
    for (auto& s : remotes) {
      std::string id = "remote-candidate:" + s.id;
      report.reports.emplace(std::move(id), RemoteCandidateStatsRecord{std::move(s)});
    }
  }
  co_return report;
}

// Not a coroutine itself: it passes a shared_ptr to close_core and returns its awaitable. Nothing
// happens until the caller awaits or spawns it.
asio::awaitable<Result<void>> PeerConnection::close() { return PeerCore::close_core(c_); }

}  // namespace rtc
