/*
 * Holds the state behind a connection and the paths through it. ICE and DTLS changes arrive in
 * PeerCore, are folded into one connection state under its lock, and leave as queued events that
 * dispatch_loop runs in turn with no lock held. Incoming RTP is matched to a transceiver by SSRC,
 * counted in its ReceiverCore and queued for the reader. Outgoing packets are built in SenderCore
 * under the sender's lock and sent once the locks are released. Where locks nest, the connection's
 * is taken before a sender's or receiver's.
 */
#pragma once
// The inside of a peer connection, shared by its three parts: the public API (peer_connection.cpp),
// negotiation (negotiation.cpp: offers, answers, the ICE and DTLS start) and the transceivers
// (transceivers.cpp: tracks, senders, receivers, RTP routing and RTCP). The lock order is the one
// rtc/peer_connection.hpp states.
#include "rtc/peer_connection.hpp"

#include <algorithm>
#include <cstring>
#include <random>

#include <boost/container/small_vector.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <glacis/glacis.hpp>
#include <glacis/util/channel.hpp>

#include "peer/media_transport.hpp"
#include "peer/rtp_session.hpp"
#include "rtcp/packet.hpp"
#include "rtp/packet.hpp"
#include "sdp/sdp.hpp"
#include "util/spawn.hpp"

namespace rtc {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using glacis::util::Channel;
using glacis::util::receive;
using glacis::util::try_receive;
using glacis::util::try_send;

namespace detail {

// One generator per thread, seeded on first use, so callers need no lock.
inline std::uint32_t random_u32() {
  static thread_local std::mt19937 gen{std::random_device{}()};
  return gen();
}
// The first digit is 1 to 9, so the number has no leading zero. The 18 digits used for the session
// id stay below 10^18 and so fit a signed 64-bit integer.
inline std::string random_digits(std::size_t n) {
  std::string s;
  s.push_back(static_cast<char>('1' + random_u32() % 9));
  while (s.size() < n) s.push_back(static_cast<char>('0' + random_u32() % 10));
  return s;
}
inline std::string random_token(std::size_t n) {
  static constexpr char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  // sizeof counts the terminating zero, so the - 1 keeps the index within the 62 characters, 0 to
  // 61.
  for (std::size_t i = 0; i < n; ++i) s.push_back(A[random_u32() % (sizeof A - 1)]);
  return s;
}
inline std::string lower(std::string s) {
  // std::tolower is undefined for negative values, which a plain char can have; hence the cast.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

inline constexpr std::size_t RTP_QUEUE = 1024;  // packets a slow reader may fall behind before drops
inline constexpr std::size_t RTCP_QUEUE = 256;

inline RtpTransceiverDirection from_sdp(sdp::Direction d) {
  switch (d) {
    case sdp::Direction::SendRecv: return RtpTransceiverDirection::Sendrecv;
    case sdp::Direction::SendOnly: return RtpTransceiverDirection::Sendonly;
    case sdp::Direction::RecvOnly: return RtpTransceiverDirection::Recvonly;
    case sdp::Direction::Inactive: return RtpTransceiverDirection::Inactive;
  }
  // Reached only by a value outside the enumeration.
  return RtpTransceiverDirection::Unspecified;
}
// Sendrecv counts both as sending and as receiving; Inactive and Unspecified count as neither, so
// nothing flows before a direction has been negotiated.
inline bool dir_sends(RtpTransceiverDirection d) {
  return d == RtpTransceiverDirection::Sendrecv || d == RtpTransceiverDirection::Sendonly;
}
inline bool dir_receives(RtpTransceiverDirection d) {
  return d == RtpTransceiverDirection::Sendrecv || d == RtpTransceiverDirection::Recvonly;
}

inline std::string mime_of(const sdp::Codec& c) { return "audio/" + c.name; }

}  // namespace detail

// ---- cores ----------------------------------------------------------------------------------------

namespace detail {

// The sending half of a transceiver: the track it sends, the numbering of its packets, and the
// RTCP that comes back for it.
struct SenderCore {
  // `track` is declared before `stream`, so it is initialized first and can be asked for its clock
  // rate; `t` has been moved from by then. The track must not be null.
  SenderCore(asio::any_io_executor ex, std::shared_ptr<TrackLocalStaticSample> t, std::uint32_t ssrc)
      : track(std::move(t)), stream(ssrc, track->codec().clock_rate), rtcp(ex, RTCP_QUEUE) {}
  std::mutex m;
  std::shared_ptr<TrackLocalStaticSample> track;
  // Weak, because the connection owns its transceivers and through them this core; a strong
  // pointer would be a cycle that is never freed.
  std::weak_ptr<PeerCore> pc;
  session::SendStream stream;
  std::uint8_t payload_type = 0;
  bool sending = false;  // negotiated in a direction that sends, and the keys exist
  bool stopped = false;
  Channel<Bytes> rtcp;
  // The newest frame written before the keys existed: it goes out the moment they do, rather
  // than the next frame a period later, unless its own period has passed by then.
  struct Held {
    Bytes data;
    std::uint32_t samples = 0;
    // `taken` is the time the packet is stamped with when it finally goes out; from `due` on it is
    // not sent any more.
    session::Clock::time_point taken, due;
  };
  std::optional<Held> held;

  // The wire form of the next packet, in a buffer with room for the SRTP trailer; gives the
  // plain packet's length. Under `m`.
  std::size_t build_locked(std::span<const std::uint8_t> payload, std::uint32_t samples, Bytes& wire,
                           session::Clock::time_point taken = session::Clock::now()) {
    // The buffer is longer than the returned length: a 100-byte payload gives the header size plus
    // 100, with MAX_TRAILER spare bytes behind it, so encryption can append in place without
    // another allocation.
    wire.resize(rtp::FIXED_HEADER_SIZE + payload.size() + srtp::MAX_TRAILER);
    const auto st = stream.stamp(payload.size(), samples, taken);
    rtp::write_header(wire, false, payload_type, st.sequence, st.timestamp, stream.ssrc());
    // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
    if (!payload.empty()) std::memcpy(wire.data() + rtp::FIXED_HEADER_SIZE, payload.data(), payload.size());
    return rtp::FIXED_HEADER_SIZE + payload.size();
  }
};

// The receiving half: on_rtp fills `rtp` and the track's reader empties it. The ids, codec and
// stream are filled in when the first packet of an SSRC is routed here.
struct ReceiverCore {
  explicit ReceiverCore(asio::any_io_executor ex) : rtp(ex, RTP_QUEUE), rtcp(ex, RTCP_QUEUE) {}
  mutable std::mutex m;
  std::string mid;
  // Unset until route_ssrc_locked binds a remote stream. From then on a packet with another SSRC
  // is not routed here.
  std::optional<std::uint32_t> ssrc;
  std::string track_id, stream_id;
  RtpCodecParameters codec;
  // Set together with `ssrc`, so on_rtp may dereference it once routing has succeeded.
  std::optional<session::ReceiveStream> stream;
  Channel<rtc::RtpPacket> rtp;
  Channel<Bytes> rtcp;
};

// Its fields change only with the connection's lock held as well as `m`: code under the connection's
// lock reads them without `m`, which serves the public getters (see the lock order in
// rtc/peer_connection.hpp).
struct TransceiverCore {
  mutable std::mutex m;
  std::optional<std::string> mid;
  RtpTransceiverDirection direction = RtpTransceiverDirection::Sendrecv;
  // The negotiated direction, as against the wanted one above. Sending and routing go by this one.
  RtpTransceiverDirection current = RtpTransceiverDirection::Unspecified;
  // May be null: new_transceiver makes only the receiving half, so check before use.
  std::shared_ptr<SenderCore> sender_core;
  std::shared_ptr<RtpSender> sender;
  std::shared_ptr<ReceiverCore> receiver_core;
  std::shared_ptr<RtpReceiver> receiver;
};

}  // namespace detail

struct TrackLocalStaticSample::Bindings {
  std::mutex m;
  // Weak, since each sender core owns its track; strong pointers here would keep both alive for
  // good.
  std::vector<std::weak_ptr<detail::SenderCore>> senders;
};

// ---- the connection's core ------------------------------------------------------------------------

namespace detail {

using Event = std::function<asio::awaitable<void>()>;

struct PeerCore : std::enable_shared_from_this<PeerCore> {
  PeerCore(asio::any_io_executor e, const Api& api, RtcConfiguration cfg)
      : ex(e), settings(api.settings()), media(api.media_engine()), interceptors(api.interceptors()),
        config(std::move(cfg)), events(e, glacis::util::UNBOUNDED), op_token(e, 1), cname(random_token(16)), session_id(random_digits(18)) {
    // The token starts in the channel, meaning that no operation is running. An operation takes it
    // out, and OpGuard puts it back.
    try_send(op_token, 1);
  }

  asio::any_io_executor ex;
  SettingEngine settings;
  MediaEngine media;
  InterceptorRegistry interceptors;
  RtcConfiguration config;

  mutable std::mutex m;
  std::shared_ptr<glacis::Agent> agent;
  std::shared_ptr<peer::MediaTransport> transport;
  std::vector<std::shared_ptr<RtpTransceiver>> transceivers;
  std::optional<RtcSessionDescription> local_desc, remote_desc;
  std::optional<sdp::SessionDescription> local_sdp, remote_sdp;
  RtcSignalingState signaling = RtcSignalingState::Stable;
  bool offerer = false;
  bool gathering = false;
  bool connecting = false;
  bool closed = false;
  RtcIceConnectionState ice_state = RtcIceConnectionState::New;
  RtcPeerConnectionState pc_state = RtcPeerConnectionState::New;
  peer::TransportState transport_state = peer::TransportState::idle;
  glacis::ConnectionState agent_state = glacis::ConnectionState::New;
  PeerConnection::IceCandidateHandler on_candidate;
  PeerConnection::TrackHandler on_track;
  PeerConnection::IceStateHandler on_ice_state;
  PeerConnection::PeerStateHandler on_pc_state;
  // Remembers routing decisions, so the sections are searched only until an SSRC has found its
  // transceiver.
  std::map<std::uint32_t, std::shared_ptr<RtpTransceiver>> by_ssrc;
  std::uint64_t session_version = 1;
  std::optional<glacis::Canceller> canceller;
  // Stored by ensure_agent together with the agent, and attached to each local candidate handed to
  // the application.
  std::string local_ufrag;

  Channel<Event> events;    // handler calls, in order
  Channel<int> op_token;    // one operation on the descriptions at a time
  std::string cname;
  std::string session_id;

  // --- events
  void emit_locked(Event e) {
    if (!closed) try_send(events, std::move(e));
  }
  // Awaits each handler before taking the next event, so handlers do not overlap, and one that
  // waits for a later event would block itself. The shared pointer keeps the connection alive
  // until the close marker or a closed channel ends the loop.
  static asio::awaitable<void> dispatch_loop(std::shared_ptr<PeerCore> self) {
    for (;;) {
      auto e = co_await receive(self->events);
      if (!e) co_return;
      if (!*e) {  // the close marker: nothing follows
        self->events.close();
        co_return;
      }
      try {
        // The event stays in scope until its work is done, so whatever the running handler refers
        // to in its captures remains valid. An exception is logged and the loop carries on.
        auto work = (*e)();
        co_await std::move(work);
      } catch (const std::exception& ex) {
        spdlog::warn("[rtc] a peer-connection handler threw: {}", ex.what());
      }
    }
  }

  // A repeated state reports nothing. On a change the ICE event is queued first and the connection
  // state derived from it after, so handlers see them in that order.
  void set_ice_state_locked(RtcIceConnectionState s) {
    if (ice_state == s) return;
    ice_state = s;
    if (auto h = on_ice_state) emit_locked([h, s] { return h(s); });
    update_pc_state_locked();
  }
  void set_pc_state_locked(RtcPeerConnectionState s) {
    if (pc_state == s) return;
    pc_state = s;
    if (auto h = on_pc_state) emit_locked([h, s] { return h(s); });
  }
  // The first match wins. ICE Connected with DTLS unfinished gives Connecting; when DTLS connects
  // as well it becomes Connected. A failed DTLS handshake gives Failed even while ICE is
  // Connected, and ICE Disconnected outranks a working DTLS.
  void update_pc_state_locked() {
    using PS = RtcPeerConnectionState;
    using IS = RtcIceConnectionState;
    using TS = peer::TransportState;
    PS s = PS::New;
    if (closed) s = PS::Closed;
    else if (ice_state == IS::Failed || transport_state == TS::failed) s = PS::Failed;
    else if (ice_state == IS::Disconnected) s = PS::Disconnected;
    else if ((ice_state == IS::Connected || ice_state == IS::Completed) && transport_state == TS::connected) s = PS::Connected;
    else if (ice_state == IS::Checking || ice_state == IS::Connected || ice_state == IS::Completed) s = PS::Connecting;
    else if (transport_state == TS::closed) s = PS::Closed;
    set_pc_state_locked(s);
  }

  // --- the agent
  glacis::IceAgentConfig agent_config() const {
    glacis::IceAgentConfig cfg;
    cfg.executor = ex;
    cfg.net = settings.net_;
    cfg.mdns_mode = settings.mdns_mode_;
    cfg.network_types = settings.network_types_;
    cfg.interface_filter = settings.interface_filter_;
    cfg.include_loopback = settings.include_loopback_;
    cfg.disconnected_timeout = settings.disconnected_;
    cfg.failed_timeout = settings.failed_;
    cfg.keepalive_interval = settings.keepalive_;
    cfg.host_acceptance_wait = settings.host_wait_;
    cfg.srflx_acceptance_wait = settings.srflx_wait_;
    cfg.prflx_acceptance_wait = settings.prflx_wait_;
    cfg.relay_acceptance_wait = settings.relay_wait_;
    // Under the relay policy no host or reflexive candidates are gathered, so the machine's own
    // addresses are not offered to the peer.
    if (config.ice_transport_policy == RtcIceTransportPolicy::Relay)
      cfg.candidate_types = {glacis::CandidateType::Relay};
    else
      cfg.candidate_types = {glacis::CandidateType::Host, glacis::CandidateType::ServerReflexive,
                             glacis::CandidateType::Relay};
    return cfg;
  }

  // One URL that cannot be parsed fails the whole list, and with it ensure_agent. The server's
  // name and credential are copied to its TURN URLs only, as plain STUN queries need no login.
  Result<std::vector<glacis::IceUrl>> ice_urls() const {
    std::vector<glacis::IceUrl> out;
    for (const auto& server : config.ice_servers) {
      for (const auto& u : server.urls) {
        auto parsed = glacis::parse_ice_url(u);
        if (!parsed) return std::unexpected(parsed.error().display());
        if (parsed->scheme == glacis::SchemeType::Turn || parsed->scheme == glacis::SchemeType::Turns) {
          parsed->username = server.username;
          parsed->password = server.credential;
        }
        out.push_back(std::move(*parsed));
      }
    }
    return out;
  }

  // The weak pointer keeps the agent's callback from owning the connection, which itself owns the
  // agent. An empty candidate is passed on as empty and tells the handler that gathering has
  // ended.
  static asio::awaitable<void> agent_candidate(std::weak_ptr<PeerCore> weak,
                                               std::optional<std::shared_ptr<glacis::Candidate>> c) {
    auto self = weak.lock();
    if (!self) co_return;
    std::lock_guard lk(self->m);
    auto h = self->on_candidate;
    if (!h) co_return;
    std::optional<RtcIceCandidate> cand;
    if (c) cand.emplace(*c, self->first_mid_locked(), self->local_ufrag);
    self->emit_locked([h, cand] { return h(cand); });
  }

  static asio::awaitable<void> on_agent_state(std::weak_ptr<PeerCore> weak, glacis::ConnectionState s) {
    auto self = weak.lock();
    if (!self) co_return;
    std::lock_guard lk(self->m);
    // Late reports from an agent that is shutting down must not change the state of a closed
    // connection.
    if (self->closed) co_return;
    self->agent_state = s;
    using CS = glacis::ConnectionState;
    using IS = RtcIceConnectionState;
    IS mapped = IS::Unspecified;
    switch (s) {
      case CS::New: mapped = IS::New; break;
      case CS::Checking: mapped = IS::Checking; break;
      case CS::Connected: mapped = IS::Connected; break;
      case CS::Completed: mapped = IS::Completed; break;
      case CS::Failed: mapped = IS::Failed; break;
      case CS::Disconnected: mapped = IS::Disconnected; break;
      case CS::Closed: mapped = IS::Closed; break;
      default: break;
    }
    self->set_ice_state_locked(mapped);
  }

  // Reads `mid` under the connection's lock alone, as TransceiverCore allows. "0" stands in until
  // a transceiver has been given one.
  std::string first_mid_locked() const {
    for (const auto& t : transceivers) {
      if (t->c_->mid) return *t->c_->mid;
    }
    return "0";
  }

  // Gives the existing agent or makes one. Creating it suspends, so the lock is released first and
  // taken again to store the result; the callbacks are attached before the agent is returned to
  // the caller.
  static asio::awaitable<Result<std::shared_ptr<glacis::Agent>>> ensure_agent(std::shared_ptr<PeerCore> self) {
    {
      std::lock_guard lk(self->m);
      if (self->closed) co_return std::unexpected(std::string("the peer connection is closed"));
      if (self->agent) co_return self->agent;
    }
    auto urls = self->ice_urls();
    if (!urls) co_return std::unexpected(urls.error());
    auto cfg = self->agent_config();
    cfg.urls = std::move(*urls);
    auto made = co_await glacis::Agent::create(std::move(cfg));
    if (!made) co_return std::unexpected(made.error().display());
    auto agent = *made;
    std::weak_ptr<PeerCore> weak = self;
    agent->on_candidate([weak](std::optional<std::shared_ptr<glacis::Candidate>> c) { return agent_candidate(weak, std::move(c)); });
    agent->on_connection_state_change([weak](glacis::ConnectionState s) { return on_agent_state(weak, s); });
    auto creds = co_await agent->local_credentials();
    std::lock_guard lk(self->m);
    self->agent = agent;
    self->local_ufrag = creds.ufrag;
    co_return agent;
  }

  // --- media transport events
  void on_transport_state(peer::TransportState s, std::string why) {
    std::vector<std::pair<Bytes, std::size_t>> held;
    // The locked part only builds the packets; they are sent here, after the connection's and
    // senders' locks are gone.
    on_transport_state_locked(s, std::move(why), held);
    // Outside the locks, as every send is.
    for (auto& [wire, len] : held) (void)transport->send_rtp_owned(std::move(wire), len);
  }

  void on_transport_state_locked(peer::TransportState s, std::string why, std::vector<std::pair<Bytes, std::size_t>>& held) {
    std::lock_guard lk(m);
    if (closed) return;
    if (s == peer::TransportState::failed) spdlog::warn("[rtc] DTLS: {}", why);
    else spdlog::debug("[rtc] DTLS {}", peer::transport_state_name(s));
    transport_state = s;
    if (s == peer::TransportState::connected) {
      // One reading of the clock, so the held frames are judged against the same moment.
      const auto now = session::Clock::now();
      for (auto& t : transceivers) {
        if (auto& sc = t->c_->sender_core) {
          std::lock_guard sl(sc->m);
          sc->sending = dir_sends(t->c_->current);
          if (sc->sending && sc->held && !sc->stopped && now < sc->held->due) {
            Bytes wire;
            // Stamped with the time it was written, not the time the keys arrived, so the wait
            // does not distort its timing.
            const auto len = sc->build_locked(sc->held->data, sc->held->samples, wire, sc->held->taken);
            held.emplace_back(std::move(wire), len);
          } else if (sc->held) {
            sc->stream.skip(sc->held->samples);  // too old to send; its period still passed
          }
          sc->held.reset();
        }
      }
    }
    if (s == peer::TransportState::closed) {
      // The peer ended DTLS (close_notify): the connection is over on this side too, and the
      // close reports the closed states in their usual order.
      auto self = shared_from_this();
      // The connection's lock is held here, and post does not run its function inline, so the
      // close starts only after this call has been left. `self` keeps the connection alive until
      // then.
      asio::post(ex, [self] { glacis::util::spawn(self->ex, close_core(self), "rtc close on the peer's close_notify"); });
      return;
    }
    update_pc_state_locked();
  }

  // Finds the transceiver for a packet's SSRC, or binds one on first sight and sets is_new, which
  // makes on_rtp announce the track. Gives null, and the packet is dropped, before there is a
  // remote description, when no section can receive it, or when the section already has another
  // stream.
  std::shared_ptr<RtpTransceiver> route_ssrc_locked(std::uint32_t ssrc, std::uint8_t pt, bool& is_new) {
    is_new = false;
    if (auto it = by_ssrc.find(ssrc); it != by_ssrc.end()) return it->second;
    if (!remote_sdp) return nullptr;
    // A section that announced the SSRC (RFC 5576), else the first receiving section without one.
    std::optional<std::string> mid;
    const sdp::MediaSection* section = nullptr;
    for (const auto& ms : remote_sdp->media)
      for (const auto& a : ms.ssrcs)
        if (a.ssrc == ssrc) {
          mid = ms.mid;
          section = &ms;
        }
    std::shared_ptr<RtpTransceiver> chosen;
    for (const auto& t : transceivers) {
      if (!dir_receives(t->c_->current)) continue;
      // Released at the end of each round and on break, so it can be taken again below; a
      // std::mutex must not be locked twice by one thread.
      std::lock_guard rl(t->c_->receiver_core->m);
      if (mid ? t->c_->mid == mid : !t->c_->receiver_core->ssrc) {
        chosen = t;
        break;
      }
    }
    if (!chosen) return nullptr;
    auto& rc = chosen->c_->receiver_core;
    std::lock_guard rl(rc->m);
    if (rc->ssrc && *rc->ssrc != ssrc) return nullptr;  // one remote stream per section
    if (!section)
      for (const auto& ms : remote_sdp->media)
        if (chosen->c_->mid && ms.mid == *chosen->c_->mid) section = &ms;
    rc->ssrc = ssrc;
    // A provisional clock rate, replaced below when the section lists the packet's payload type.
    rc->stream.emplace(ssrc, 48000);
    if (section) {
      if (!section->msid.empty()) {
        // The value is the stream id, a space and the track id: "call-stream-a call-audio" splits
        // at the space. Without a space the whole value is the stream id, as substr takes
        // everything up to npos.
        auto v = section->msid.front();
        auto sp = v.find(' ');
        rc->stream_id = v.substr(0, sp);
        rc->track_id = sp == std::string::npos ? std::string() : v.substr(sp + 1);
      }
      // An msid given for this very SSRC overrides the section's.
      for (const auto& a : section->ssrcs)
        if (a.ssrc == ssrc && a.name == "msid" && a.value) {
          auto sp = a.value->find(' ');
          rc->stream_id = a.value->substr(0, sp);
          if (sp != std::string::npos) rc->track_id = a.value->substr(sp + 1);
        }
      if (const auto* c = section->find_codec(pt)) {
        rc->codec.payload_type = pt;
        rc->codec.capability = RtpCodecCapability{mime_of(*c), c->clock_rate, c->channels, c->fmtp, {}};
        rc->stream.emplace(ssrc, c->clock_rate);
      }
    }
    if (rc->track_id.empty()) rc->track_id = "track-" + std::to_string(ssrc);
    by_ssrc[ssrc] = chosen;
    is_new = true;
    return chosen;
  }

  // Takes a decrypted packet through three steps: routing under the connection's lock, statistics
  // under the receiver's, then queuing with neither held. try_send does not wait, so a slow reader
  // loses packets instead of stalling the transport.
  void on_rtp(std::span<const std::uint8_t> plain) {
    auto parsed = rtp::RtpView::parse(plain);
    if (!parsed) return;
    std::shared_ptr<ReceiverCore> rc;
    {
      std::lock_guard lk(m);
      if (closed) return;
      bool is_new = false;
      auto t = route_ssrc_locked(parsed->ssrc, parsed->payload_type, is_new);
      if (!t) return;
      rc = t->c_->receiver_core;
      if (is_new) {
        // Without a handler the SSRC is bound all the same, so a handler set later is not told of
        // this stream.
        if (auto h = on_track) {
          auto track = std::make_shared<TrackRemote>(rc);
          auto receiver = t->c_->receiver;
          emit_locked([h, track, receiver, t] { return h(track, receiver, t); });
        }
      }
    }
    {
      std::lock_guard rl(rc->m);
      // A packet the stream rejects is not queued for the reader.
      if (!rc->stream->on_packet(parsed->sequence, parsed->timestamp, parsed->payload.size(), session::Clock::now()))
        return;
    }
    rtc::RtpPacket out;
    out.header = RtpHeader{parsed->marker, parsed->payload_type, parsed->sequence, parsed->timestamp, parsed->ssrc};
    out.payload.assign(parsed->payload.begin(), parsed->payload.end());  // the one copy: the reader owns it
    try_send(rc->rtp, std::move(out));
  }

  void on_rtcp(Bytes plain);
  // Takes a weak pointer, unlike dispatch_loop, so that its argument does not keep the connection
  // alive between reports.
  static asio::awaitable<void> report_loop(std::weak_ptr<PeerCore> weak, std::chrono::milliseconds every);
  void send_reports();
  static asio::awaitable<Result<void>> close_core(std::shared_ptr<PeerCore> self);
  static asio::awaitable<void> connect_task(std::shared_ptr<PeerCore> self, bool controlling, std::string ufrag,
                                            std::string pwd, dtls::Role role, std::string fingerprint,
                                            glacis::CancelToken cancel);
  // The _locked suffix means that the caller holds the lock; on_transport_state_locked is the
  // exception and takes it itself.
  Result<void> start_connecting_locked();
  void apply_negotiated_locked();
  sdp::LocalParameters local_parameters_locked(const std::string& ufrag, const std::string& pwd);
};

// One description operation at a time; the token goes back when the guard ends.
struct OpGuard {
  // Not owned: the core must outlive the guard. Create the guard only after taking the token, or a
  // second one would let two operations run at once.
  PeerCore* c;
  ~OpGuard() { try_send(c->op_token, 1); }
};
// The caller still has to add the result to the connection's list. It has no sender and no mid
// yet, and its current direction stays Unspecified until negotiation.
inline std::shared_ptr<RtpTransceiver> new_transceiver(PeerCore& c, RtpTransceiverDirection dir) {
  auto core = std::make_shared<TransceiverCore>();
  core->direction = dir;
  core->receiver_core = std::make_shared<ReceiverCore>(c.ex);
  core->receiver = std::make_shared<RtpReceiver>(core->receiver_core);
  return std::make_shared<RtpTransceiver>(core);
}

}  // namespace detail
}  // namespace rtc
