// Negotiation: offers and answers (SDP), the local and remote descriptions, remote candidates,
// and the ICE and DTLS start that a complete exchange sets off.
#include "peer/peer_core.hpp"

namespace rtc {

using namespace rtc::detail;

namespace detail {

// Runs the ICE checks and then hands the selected pair to the media transport for DTLS. It takes a
// shared_ptr to the core and its strings by value, since it outlives the call to
// start_connecting_locked that builds it.
asio::awaitable<void> PeerCore::connect_task(std::shared_ptr<PeerCore> self, bool controlling, std::string ufrag,
                                             std::string pwd, dtls::Role role, std::string fingerprint,
                                             glacis::CancelToken cancel) {
  std::shared_ptr<glacis::Agent> agent;
  {
    std::lock_guard lk(self->m);
    // The agent is copied out under the lock and used after it, because dial and accept suspend
    // and a lock_guard must not be held across a co_await.
    agent = self->agent;
  }
  if (!agent) co_return;
  spdlog::debug("[rtc] ICE checks start ({})", controlling ? "controlling" : "controlled");
  // The optional lets both branches fill one variable. It holds a value after either of them, so
  // the test below looks at the ICE result inside it, not at the optional.
  std::optional<glacis::IceResult<glacis::Connection>> conn;
  if (controlling) {
    // The controlling side dials and the controlled side accepts. Both are given the remote peer's
    // ufrag and password, and the cancel token whose canceller close_core fires.
    auto r = co_await agent->dial(std::move(cancel), ufrag, pwd);
    conn.emplace(std::move(r));
  } else {
    auto r = co_await agent->accept(std::move(cancel), ufrag, pwd);
    conn.emplace(std::move(r));
  }
  if (!*conn) {
    spdlog::debug("[rtc] ICE ended before a pair was selected: {}", conn->error().display());
    co_return;
  }
  std::shared_ptr<peer::MediaTransport> t;
  {
    std::lock_guard lk(self->m);
    // close_core may have run while the checks were under way. Without this second look DTLS would
    // be started on a transport that is already being closed.
    if (self->closed) co_return;
    t = self->transport;
  }
  spdlog::debug("[rtc] ICE pair selected; DTLS as {}", role == dtls::Role::client ? "client" : "server");
  // The first star opens the optional and the second the ICE result, which leaves the connection
  // that the transport runs over.
  t->start(**conn, role, std::move(fingerprint));
}

// Gathers what an offer or an answer is written from. The caller holds m, which guards the session
// version and the transceiver list; each sender's own lock is taken inside it.
sdp::LocalParameters PeerCore::local_parameters_locked(const std::string& ufrag, const std::string& pwd) {
  sdp::LocalParameters lp;
  lp.session_id = session_id;
  // The post-increment hands out the current version and uses it up, so two descriptions in a row
  // carry different versions even if the first is never set.
  lp.session_version = session_version++;
  lp.ice_ufrag = ufrag;
  lp.ice_pwd = pwd;
  lp.fingerprint = sdp::Fingerprint{"sha-256", transport->local_fingerprint()};
  // Drops whatever codecs a fresh LocalParameters holds, so that the description lists just those
  // registered with the media engine.
  lp.codecs.clear();
  for (const auto& c : media.audio_codecs()) {
    sdp::CodecCapability k;
    k.mime_type = c.capability.mime_type;
    k.clock_rate = c.capability.clock_rate;
    k.channels = c.capability.channels;
    k.fmtp = c.capability.sdp_fmtp_line;
    // Joins type and parameter with a space: type "nack" with parameter "pli" becomes "nack pli",
    // and "nack" without one stays "nack". register_default_codecs does the reverse split.
    for (const auto& fb : c.capability.rtcp_feedback)
      k.rtcp_fb.push_back(fb.parameter.empty() ? fb.type : fb.type + " " + fb.parameter);
    k.payload_type = c.payload_type;
    lp.codecs.push_back(std::move(k));
  }
  for (const auto& t : transceivers) {
    // A transceiver with a sender adds a track with its stream id, track id and SSRC. One without
    // a sender is just counted as a receive-only section.
    if (auto sc = t->c_->sender_core) {
      std::lock_guard sl(sc->m);
      lp.tracks.push_back(sdp::LocalTrack{sc->track->stream_id(), sc->track->id(), sc->stream.ssrc(), cname});
    } else {
      ++lp.recv_only_sections;
    }
  }
  return lp;
}

// After an answer (ours or theirs): each transceiver's negotiated direction and payload type.
void PeerCore::apply_negotiated_locked() {
  // The answer settles direction and payload types, whoever wrote it. For the offerer it is the
  // remote description, otherwise the local one, so both callers store the new description before
  // they call this.
  const auto& answer = offerer ? *remote_sdp : *local_sdp;
  for (const auto& t : transceivers) {
    // A transceiver without a mid was not matched to a section in this exchange, so its current
    // direction stays as it was.
    if (!t->c_->mid) continue;
    const sdp::MediaSection* sec = nullptr;
    for (const auto& ms : answer.media)
      if (ms.mid == *t->c_->mid) sec = &ms;
    // Inactive stands if the answer has no section with this mid, or has one with port 0, which is
    // how SDP rejects a section.
    RtpTransceiverDirection current = RtpTransceiverDirection::Inactive;
    if (sec && sec->port != 0) {
      // A section without a direction attribute counts as sendrecv, the SDP default. The swap
      // below is for the offerer alone: an answer of sendonly becomes Recvonly here, while
      // sendrecv and inactive read the same from both sides.
      current = from_sdp(sec->direction.value_or(sdp::Direction::SendRecv));
      // The answer's direction is the remote side's view: its send is our receive.
      if (offerer && current == RtpTransceiverDirection::Sendonly) current = RtpTransceiverDirection::Recvonly;
      else if (offerer && current == RtpTransceiverDirection::Recvonly) current = RtpTransceiverDirection::Sendonly;
    }
    {
      std::lock_guard tl(t->c_->m);
      t->c_->current = current;
    }
    if (!sec || sec->port == 0) continue;
    if (auto sc = t->c_->sender_core) {
      std::lock_guard sl(sc->m);
      // The sender takes its payload type from the answer, as the number may differ from the local
      // one. If the track is audio/opus at 48000 and the answer lists that codec as 109, packets
      // go out as 109. The first match on name, ignoring case, and clock rate wins; without a
      // match the old number stays.
      for (const auto& c : sec->codecs)
        if (lower(mime_of(c)) == lower(sc->track->codec().mime_type) && c.clock_rate == sc->track->codec().clock_rate) {
          sc->payload_type = c.payload_type;
          break;
        }
      // Sending needs both a connected transport and a direction that sends. On a first exchange
      // the transport is not connected yet, so this leaves sending off.
      sc->sending = transport_state == peer::TransportState::connected && dir_sends(t->c_->current);
    }
  }
}

// Works out the DTLS role and the remote credentials from the two descriptions and launches
// connect_task. The caller holds m and has stored both descriptions, since they are dereferenced
// here without a check.
Result<void> PeerCore::start_connecting_locked() {
  // A later exchange finds the flag set and returns success, so the ICE and DTLS start is not
  // launched twice.
  if (connecting) return {};
  const auto& remote = *remote_sdp;
  const auto& answer = offerer ? *remote_sdp : *local_sdp;
  const sdp::MediaSection* rs = nullptr;
  // The first audio section that is not rejected supplies the credentials and fingerprint for the
  // whole connection, as one transport carries the audio sections.
  for (const auto& ms : remote.media)
    if (ms.media == "audio" && ms.port != 0) {
      rs = &ms;
      break;
    }
  if (!rs) return std::unexpected(std::string("no audio section in the remote description"));
  const sdp::MediaSection* as = nullptr;
  // Finds the same section in the answer by mid. For the offerer the answer is the remote
  // description itself, so this arrives at a section with the mid just chosen.
  for (const auto& ms : answer.media)
    if (ms.mid == rs->mid) as = &ms;
  if (!as) return std::unexpected(std::string("the answer has no section ") + rs->mid);
  const auto* fp = sdp::effective_fingerprint(remote, *rs);
  if (!fp) return std::unexpected("no fingerprint for audio section " + rs->mid);
  // The DTLS setup is read from the answer, because the offer may leave the choice open. A missing
  // attribute counts as active, and every value but passive makes the answerer the client.
  auto setup = sdp::effective_setup(answer, *as).value_or(sdp::Setup::Active);
  // RFC 8842 §5: the answerer's "active" makes it the DTLS client.
  const bool answerer_is_client = setup != sdp::Setup::Passive;
  // With an active answer the offerer gets true != true, so server, and the answerer true !=
  // false, so client. With a passive answer both results flip, and the two ends still take
  // opposite roles.
  const dtls::Role role = (answerer_is_client != offerer) ? dtls::Role::client : dtls::Role::server;
  auto [c, token] = glacis::make_cancel();
  // Kept on the core so that close_core can cancel a dial or accept that is still waiting.
  canceller = c;
  connecting = true;
  // Posted: co_spawn may start the task inline, and it takes the lock held here.
  auto task = connect_task(shared_from_this(), offerer, std::string(sdp::effective_ice_ufrag(remote, *rs)),
                           std::string(sdp::effective_ice_pwd(remote, *rs)), role, fp->value, std::move(token));
  // An awaitable can be moved but not copied; holding it through a shared_ptr keeps the posted
  // handler copyable.
  asio::post(ex, [ex = ex, t = std::make_shared<asio::awaitable<void>>(std::move(task))]() mutable {
    glacis::util::spawn(ex, std::move(*t), "rtc connect");
  });
  return {};
}

}  // namespace detail

// Builds an offer from the transceivers and returns its text. It stores no description and leaves
// the signaling state alone; that happens when the caller passes the result to
// set_local_description.
asio::awaitable<Result<RtcSessionDescription>> PeerConnection::create_offer() {
  // The local copy keeps the core alive over the suspensions below, even if the PeerConnection
  // goes away meanwhile.
  auto c = c_;
  // The two create and two set methods wait for this token before they work on the descriptions.
  // close_core does not take it, which is why closed is checked again once the lock is held.
  auto tok = co_await receive(c->op_token);
  if (!tok) co_return std::unexpected(std::string("the peer connection is closed"));
  OpGuard g{c.get()};
  auto agent = co_await PeerCore::ensure_agent(c);
  if (!agent) co_return std::unexpected(agent.error());
  auto creds = co_await (*agent)->local_credentials();
  // Locked only after the last co_await, so the mutex is not held over a suspension.
  std::lock_guard lk(c->m);
  if (c->closed) co_return std::unexpected(std::string("the peer connection is closed"));
  if (c->signaling == RtcSignalingState::HaveRemoteOffer)
    co_return std::unexpected(std::string("an offer cannot be created while a remote offer awaits its answer"));
  // An offer needs a section to negotiate, so a connection without tracks offers to receive audio.
  if (c->transceivers.empty()) c->transceivers.push_back(new_transceiver(*c, RtpTransceiverDirection::Recvonly));
  // Sections in the order create_offer writes them: sending tracks first.
  std::stable_partition(c->transceivers.begin(), c->transceivers.end(), [](const auto& t) {
    // The partition is stable, so senders keep their order among themselves, as do the others.
    // set_local_description later pairs transceivers and sections by position and relies on this
    // order.
    return t->c_->sender_core != nullptr;
  });
  auto lp = c->local_parameters_locked(creds.ufrag, creds.pwd);
  auto offer = sdp::create_offer(lp);
  if (!offer) co_return std::unexpected(offer.error());
  co_return RtcSessionDescription{RtcSdpType::Offer, sdp::write(*offer)};
}

asio::awaitable<Result<RtcSessionDescription>> PeerConnection::create_answer() {
  auto c = c_;
  auto tok = co_await receive(c->op_token);
  if (!tok) co_return std::unexpected(std::string("the peer connection is closed"));
  OpGuard g{c.get()};
  auto agent = co_await PeerCore::ensure_agent(c);
  if (!agent) co_return std::unexpected(agent.error());
  auto creds = co_await (*agent)->local_credentials();
  std::lock_guard lk(c->m);
  if (c->closed) co_return std::unexpected(std::string("the peer connection is closed"));
  // The state is tested under the lock, after the awaits, and the stored offer is what
  // sdp::create_answer works from.
  if (c->signaling != RtcSignalingState::HaveRemoteOffer || !c->remote_sdp)
    co_return std::unexpected(std::string("no remote offer to answer"));
  auto lp = c->local_parameters_locked(creds.ufrag, creds.pwd);
  // Tracks go to the offered sections in the transceivers' order.
  lp.recv_only_sections = 0;
  auto answer = sdp::create_answer(*c->remote_sdp, lp);
  if (!answer) co_return std::unexpected(answer.error());
  co_return RtcSessionDescription{RtcSdpType::Answer, sdp::write(*answer)};
}

// Applies a local offer or answer. An offer pairs transceivers with sections and waits for the
// answer; an answer completes the exchange and starts connecting. Either one starts candidate
// gathering if it has not begun.
asio::awaitable<Result<void>> PeerConnection::set_local_description(RtcSessionDescription d) {
  auto c = c_;
  auto tok = co_await receive(c->op_token);
  if (!tok) co_return std::unexpected(std::string("the peer connection is closed"));
  OpGuard g{c.get()};
  auto parsed = sdp::parse(std::string_view(d.sdp));
  if (!parsed) co_return std::unexpected(parsed.error());
  auto agent = co_await PeerCore::ensure_agent(c);
  if (!agent) co_return std::unexpected(agent.error());
  std::lock_guard lk(c->m);
  if (c->closed) co_return std::unexpected(std::string("the peer connection is closed"));
  if (d.sdp_type == RtcSdpType::Offer) {
    // HaveLocalOffer is accepted too, so a newer local offer can replace one that has not been
    // answered.
    if (c->signaling != RtcSignalingState::Stable && c->signaling != RtcSignalingState::HaveLocalOffer)
      co_return std::unexpected(std::string("a local offer cannot be set while a remote offer awaits its answer"));
    c->offerer = true;
    // Each transceiver takes the mid of its section, in order.
    std::size_t i = 0;
    for (const auto& t : c->transceivers) {
      // With more transceivers than sections the surplus ones keep the mid they had, if they had
      // one.
      if (i >= parsed->media.size()) break;
      std::lock_guard tl(t->c_->m);
      t->c_->mid = parsed->media[i++].mid;
      t->c_->receiver_core->mid = *t->c_->mid;
    }
    c->signaling = RtcSignalingState::HaveLocalOffer;
  } else if (d.sdp_type == RtcSdpType::Answer) {
    if (c->signaling != RtcSignalingState::HaveRemoteOffer)
      co_return std::unexpected(std::string("no remote offer awaits an answer"));
    c->signaling = RtcSignalingState::Stable;
  } else {
    co_return std::unexpected("unsupported description type " + std::string(sdp_type_text(d.sdp_type)));
  }
  // Stored before the calls below, because on the answering side they read the answer from
  // local_sdp. The mids were copied out earlier, as the move empties parsed.
  c->local_sdp = std::move(*parsed);
  c->local_desc = std::move(d);
  if (c->signaling == RtcSignalingState::Stable) {
    c->apply_negotiated_locked();
    if (auto r = c->start_connecting_locked(); !r) co_return std::unexpected(r.error());
  }
  // Gathering is started once per connection; later descriptions skip it.
  if (!c->gathering) {
    c->gathering = true;
    if (auto r = (*agent)->gather_candidates(); !r) co_return std::unexpected(r.error().display());
  }
  co_return Result<void>{};
}

// Checks the description in full before it touches the connection, so one without usable audio,
// fingerprint or credentials leaves the signaling state and transceivers unchanged.
asio::awaitable<Result<void>> PeerConnection::set_remote_description(RtcSessionDescription d) {
  auto c = c_;
  auto tok = co_await receive(c->op_token);
  if (!tok) co_return std::unexpected(std::string("the peer connection is closed"));
  OpGuard g{c.get()};
  auto parsed = sdp::parse(std::string_view(d.sdp));
  if (!parsed) co_return std::unexpected(parsed.error());
  // What every use of the remote description needs: an audio section with ICE credentials and a
  // SHA-256 fingerprint.
  const sdp::MediaSection* audio = nullptr;
  for (const auto& ms : parsed->media)
    if (ms.media == "audio" && ms.port != 0) {
      audio = &ms;
      break;
    }
  if (!audio) co_return std::unexpected(std::string("no audio section in the remote description"));
  const auto* fp = sdp::effective_fingerprint(*parsed, *audio);
  if (!fp) co_return std::unexpected("no fingerprint for audio section " + audio->mid);
  // The algorithm name is compared in lower case, so "SHA-256" and "sha-256" both pass.
  if (lower(fp->algorithm) != "sha-256") co_return std::unexpected("unsupported fingerprint algorithm " + fp->algorithm);
  if (sdp::effective_ice_ufrag(*parsed, *audio).empty() || sdp::effective_ice_pwd(*parsed, *audio).empty())
    co_return std::unexpected("no ICE credentials for audio section " + audio->mid);
  auto agent = co_await PeerCore::ensure_agent(c);
  if (!agent) co_return std::unexpected(agent.error());
  std::vector<std::string> candidates;
  {
    std::lock_guard lk(c->m);
    if (c->closed) co_return std::unexpected(std::string("the peer connection is closed"));
    if (d.sdp_type == RtcSdpType::Offer) {
      if (c->signaling != RtcSignalingState::Stable && c->signaling != RtcSignalingState::HaveRemoteOffer)
        co_return std::unexpected(std::string("a remote offer cannot be set while a local offer awaits its answer"));
      // A stored remote description of either type blocks a new remote offer, so the transceiver
      // matching below runs for the first one.
      if (c->remote_sdp) co_return std::unexpected(std::string("renegotiation is not supported"));
      c->offerer = false;
      // Offered audio sections take the transceivers made by add_track, in order; the rest get
      // receive-only ones.
      std::size_t next = 0;
      for (const auto& ms : parsed->media) {
        if (ms.media != "audio" || ms.port == 0) continue;
        std::shared_ptr<RtpTransceiver> t;
        // next moves past each transceiver it looks at, so none is tried twice. With sections "0"
        // and "1" and one transceiver from add_track, "0" takes it and next becomes 1; "1" finds
        // nothing left and gets a new receive-only one.
        while (next < c->transceivers.size()) {
          auto& cand = c->transceivers[next++];
          std::lock_guard tl(cand->c_->m);
          if (!cand->c_->mid) {
            t = cand;
            break;
          }
        }
        if (!t) {
          t = new_transceiver(*c, RtpTransceiverDirection::Recvonly);
          c->transceivers.push_back(t);
          next = c->transceivers.size();
        }
        // The lock taken in the search loop ended with its iteration, so locking the same
        // transceiver again here does not deadlock.
        std::lock_guard tl(t->c_->m);
        t->c_->mid = ms.mid;
        t->c_->receiver_core->mid = ms.mid;
      }
      c->signaling = RtcSignalingState::HaveRemoteOffer;
    } else if (d.sdp_type == RtcSdpType::Answer) {
      if (c->signaling != RtcSignalingState::HaveLocalOffer)
        co_return std::unexpected(std::string("no local offer awaits an answer"));
      c->signaling = RtcSignalingState::Stable;
    } else {
      co_return std::unexpected("unsupported description type " + std::string(sdp_type_text(d.sdp_type)));
    }
    // Copied out before parsed is moved away, so that they can be given to the agent after the
    // lock is released.
    for (const auto& ms : parsed->media) candidates.insert(candidates.end(), ms.candidates.begin(), ms.candidates.end());
    c->remote_sdp = std::move(*parsed);
    c->remote_desc = std::move(d);
    if (c->signaling == RtcSignalingState::Stable) {
      c->apply_negotiated_locked();
      if (auto r = c->start_connecting_locked(); !r) co_return std::unexpected(r.error());
    }
  }
  // Candidates written into the description itself (a peer that does not trickle).
  for (const auto& line : candidates)
    if (auto cand = glacis::parse_candidate(line)) (void)(*agent)->accept_remote_candidate(*cand);
  co_return Result<void>{};
}

// Takes one trickled candidate from the peer. It does not wait for op_token, and it needs the
// remote description to be set first.
asio::awaitable<Result<void>> PeerConnection::add_ice_candidate(RtcIceCandidateInit init) {
  std::shared_ptr<glacis::Agent> agent;
  {
    std::lock_guard lk(c_->m);
    if (c_->closed) co_return std::unexpected(std::string("the peer connection is closed"));
    if (!c_->remote_desc) co_return std::unexpected(std::string("the remote description is not set"));
    agent = c_->agent;
  }
  std::string_view line = init.candidate;
  // Accepts the three common spellings: "a=candidate:1 1 udp ..." loses 2 characters, then the 10
  // of "candidate:", and a bare "1 1 udp ..." passes unchanged. A string with nothing after the
  // prefixes counts as the end mark below.
  if (line.rfind("a=", 0) == 0) line.remove_prefix(2);
  if (line.rfind("candidate:", 0) == 0) line.remove_prefix(10);
  if (line.empty()) co_return Result<void>{};  // the end of the peer's candidates
  auto cand = glacis::parse_candidate(line);
  if (!cand) co_return std::unexpected(cand.error().display());
  if (auto r = agent->accept_remote_candidate(*cand); !r) co_return std::unexpected(r.error().display());
  co_return Result<void>{};
}

}  // namespace rtc
