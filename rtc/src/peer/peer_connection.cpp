// The peer connection: descriptions in, the ICE agent and the media transport under it, senders
// and receivers on top. One BUNDLE transport carries every audio section (RFC 8843), RTCP on the
// same port (RFC 5761).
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

#include "peer/media_transport.hpp"
#include "peer/queue.hpp"
#include "peer/rtp_session.hpp"
#include "rtcp/packet.hpp"
#include "rtp/packet.hpp"
#include "sdp/sdp.hpp"
#include "util/spawn.hpp"

namespace rtc {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using detail::AsyncQueue;

namespace {

std::uint32_t random_u32() {
  static thread_local std::mt19937 gen{std::random_device{}()};
  return gen();
}
std::string random_digits(std::size_t n) {
  std::string s;
  s.push_back(static_cast<char>('1' + random_u32() % 9));
  while (s.size() < n) s.push_back(static_cast<char>('0' + random_u32() % 10));
  return s;
}
std::string random_token(std::size_t n) {
  static constexpr char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(A[random_u32() % (sizeof A - 1)]);
  return s;
}
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

constexpr std::size_t RTP_QUEUE = 1024;  // packets a slow reader may fall behind before drops
constexpr std::size_t RTCP_QUEUE = 256;

RtpTransceiverDirection from_sdp(sdp::Direction d) {
  switch (d) {
    case sdp::Direction::SendRecv: return RtpTransceiverDirection::Sendrecv;
    case sdp::Direction::SendOnly: return RtpTransceiverDirection::Sendonly;
    case sdp::Direction::RecvOnly: return RtpTransceiverDirection::Recvonly;
    case sdp::Direction::Inactive: return RtpTransceiverDirection::Inactive;
  }
  return RtpTransceiverDirection::Unspecified;
}
bool dir_sends(RtpTransceiverDirection d) {
  return d == RtpTransceiverDirection::Sendrecv || d == RtpTransceiverDirection::Sendonly;
}
bool dir_receives(RtpTransceiverDirection d) {
  return d == RtpTransceiverDirection::Sendrecv || d == RtpTransceiverDirection::Recvonly;
}

std::string mime_of(const sdp::Codec& c) { return "audio/" + c.name; }

}  // namespace

// ---- names ----------------------------------------------------------------------------------------

std::string_view ice_transport_policy_name(RtcIceTransportPolicy p) {
  switch (p) {
    case RtcIceTransportPolicy::All: return "All";
    case RtcIceTransportPolicy::Relay: return "Relay";
    default: return "Unspecified";
  }
}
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
  if (codec.capability.mime_type.rfind("audio/", 0) != 0)
    return std::unexpected("not an audio codec: " + codec.capability.mime_type);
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
      auto sp = fb.find(' ');
      p.capability.rtcp_feedback.push_back(
          sp == std::string::npos ? RtcpFeedback{fb, {}} : RtcpFeedback{fb.substr(0, sp), fb.substr(sp + 1)});
    }
    p.payload_type = c.payload_type;
    if (auto r = register_codec(std::move(p), RtpCodecType::Audio); !r) return r;
  }
  return {};
}

Result<void> InterceptorRegistry::register_default_interceptors(MediaEngine& engine) {
  (void)engine;  // the reports need no codec feedback lines
  sender_reports_ = true;
  receiver_reports_ = true;
  return {};
}

void SettingEngine::set_ice_timeouts(std::optional<std::chrono::nanoseconds> disconnected,
                                     std::optional<std::chrono::nanoseconds> failed,
                                     std::optional<std::chrono::nanoseconds> keepalive) {
  disconnected_ = disconnected;
  failed_ = failed;
  keepalive_ = keepalive;
}

// ---- descriptions -------------------------------------------------------------------------------

Result<RtcSessionDescription> RtcSessionDescription::offer(std::string text) {
  auto d = sdp::parse(std::string_view(text));
  if (!d) return std::unexpected(d.error());
  return RtcSessionDescription{RtcSdpType::Offer, std::move(text)};
}
Result<RtcSessionDescription> RtcSessionDescription::answer(std::string text) {
  auto d = sdp::parse(std::string_view(text));
  if (!d) return std::unexpected(d.error());
  return RtcSessionDescription{RtcSdpType::Answer, std::move(text)};
}

Result<RtcIceCandidateInit> RtcIceCandidate::to_json() const {
  if (!c_) return std::unexpected(std::string("no candidate"));
  RtcIceCandidateInit i;
  i.candidate = "candidate:" + c_->format_candidate_line();
  i.sdp_mid = mid_;
  i.sdp_mline_index = 0;
  i.username_fragment = ufrag_;
  return i;
}

// ---- cores ----------------------------------------------------------------------------------------

namespace detail {

struct SenderCore {
  SenderCore(asio::any_io_executor ex, std::shared_ptr<TrackLocalStaticSample> t, std::uint32_t ssrc)
      : track(std::move(t)), stream(ssrc, track->codec().clock_rate), rtcp(ex, RTCP_QUEUE) {}
  std::mutex m;
  std::shared_ptr<TrackLocalStaticSample> track;
  std::weak_ptr<PeerCore> pc;
  session::SendStream stream;
  std::uint8_t payload_type = 0;
  bool sending = false;  // negotiated in a direction that sends, and the keys exist
  bool stopped = false;
  AsyncQueue<Bytes> rtcp;
  // The newest frame written before the keys existed: it goes out the moment they do, rather
  // than the next frame a period later, unless its own period has passed by then.
  struct Held {
    Bytes data;
    std::uint32_t samples = 0;
    session::Clock::time_point taken, due;
  };
  std::optional<Held> held;

  // The wire form of the next packet, in a buffer with room for the SRTP trailer; gives the
  // plain packet's length. Under `m`.
  std::size_t build_locked(std::span<const std::uint8_t> payload, std::uint32_t samples, Bytes& wire,
                           session::Clock::time_point taken = session::Clock::now()) {
    wire.resize(rtp::FIXED_HEADER_SIZE + payload.size() + srtp::MAX_TRAILER);
    const auto st = stream.stamp(payload.size(), samples, taken);
    rtp::write_header(wire, false, payload_type, st.sequence, st.timestamp, stream.ssrc());
    if (!payload.empty()) std::memcpy(wire.data() + rtp::FIXED_HEADER_SIZE, payload.data(), payload.size());
    return rtp::FIXED_HEADER_SIZE + payload.size();
  }
};

struct ReceiverCore {
  explicit ReceiverCore(asio::any_io_executor ex) : rtp(ex, RTP_QUEUE), rtcp(ex, RTCP_QUEUE) {}
  mutable std::mutex m;
  std::string mid;
  std::optional<std::uint32_t> ssrc;
  std::string track_id, stream_id;
  RtpCodecParameters codec;
  std::optional<session::ReceiveStream> stream;
  AsyncQueue<rtc::RtpPacket> rtp;
  AsyncQueue<Bytes> rtcp;
};

// Its fields change only with the connection's lock held as well as `m`: code under the connection's
// lock reads them without `m`, which serves the public getters (see the lock order in
// rtc/peer_connection.hpp).
struct TransceiverCore {
  mutable std::mutex m;
  std::optional<std::string> mid;
  RtpTransceiverDirection direction = RtpTransceiverDirection::Sendrecv;
  RtpTransceiverDirection current = RtpTransceiverDirection::Unspecified;
  std::shared_ptr<SenderCore> sender_core;
  std::shared_ptr<RtpSender> sender;
  std::shared_ptr<ReceiverCore> receiver_core;
  std::shared_ptr<RtpReceiver> receiver;
};

}  // namespace detail

struct TrackLocalStaticSample::Bindings {
  std::mutex m;
  std::vector<std::weak_ptr<detail::SenderCore>> senders;
};

// ---- the connection's core ------------------------------------------------------------------------

namespace detail {

using Event = std::function<asio::awaitable<void>()>;

struct PeerCore : std::enable_shared_from_this<PeerCore> {
  PeerCore(asio::any_io_executor e, const Api& api, RtcConfiguration cfg)
      : ex(e), settings(api.settings()), media(api.media_engine()), interceptors(api.interceptors()),
        config(std::move(cfg)), events(e), op_token(e), cname(random_token(16)), session_id(random_digits(18)) {
    op_token.push(1);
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
  std::map<std::uint32_t, std::shared_ptr<RtpTransceiver>> by_ssrc;
  std::uint64_t session_version = 1;
  std::optional<glacis::Canceller> canceller;
  std::string local_ufrag;

  AsyncQueue<Event> events;    // handler calls, in order
  AsyncQueue<int> op_token;    // one operation on the descriptions at a time
  std::string cname;
  std::string session_id;

  // --- events
  void emit_locked(Event e) {
    if (!closed) events.push(std::move(e));
  }
  static asio::awaitable<void> dispatch_loop(std::shared_ptr<PeerCore> self) {
    for (;;) {
      auto e = co_await self->events.pop();
      if (!e) co_return;
      if (!*e) {  // the close marker: nothing follows
        self->events.close();
        co_return;
      }
      try {
        auto work = (*e)();
        co_await std::move(work);
      } catch (const std::exception& ex) {
        spdlog::warn("[rtc] a peer-connection handler threw: {}", ex.what());
      }
    }
  }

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
    if (config.ice_transport_policy == RtcIceTransportPolicy::Relay)
      cfg.candidate_types = {glacis::CandidateType::Relay};
    else
      cfg.candidate_types = {glacis::CandidateType::Host, glacis::CandidateType::ServerReflexive,
                             glacis::CandidateType::Relay};
    return cfg;
  }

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

  std::string first_mid_locked() const {
    for (const auto& t : transceivers) {
      if (t->c_->mid) return *t->c_->mid;
    }
    return "0";
  }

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
      const auto now = session::Clock::now();
      for (auto& t : transceivers) {
        if (auto& sc = t->c_->sender_core) {
          std::lock_guard sl(sc->m);
          sc->sending = dir_sends(t->c_->current);
          if (sc->sending && sc->held && !sc->stopped && now < sc->held->due) {
            Bytes wire;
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
      asio::post(ex, [self] { glacis::util::spawn(self->ex, close_core(self), "rtc close on the peer's close_notify"); });
      return;
    }
    update_pc_state_locked();
  }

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
    rc->stream.emplace(ssrc, 48000);
    if (section) {
      if (!section->msid.empty()) {
        auto v = section->msid.front();
        auto sp = v.find(' ');
        rc->stream_id = v.substr(0, sp);
        rc->track_id = sp == std::string::npos ? std::string() : v.substr(sp + 1);
      }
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
        if (auto h = on_track) {
          auto track = std::make_shared<TrackRemote>(rc);
          auto receiver = t->c_->receiver;
          emit_locked([h, track, receiver, t] { return h(track, receiver, t); });
        }
      }
    }
    {
      std::lock_guard rl(rc->m);
      if (!rc->stream->on_packet(parsed->sequence, parsed->timestamp, parsed->payload.size(), session::Clock::now()))
        return;
    }
    rtc::RtpPacket out;
    out.header = RtpHeader{parsed->marker, parsed->payload_type, parsed->sequence, parsed->timestamp, parsed->ssrc};
    out.payload.assign(parsed->payload.begin(), parsed->payload.end());  // the one copy: the reader owns it
    rc->rtp.push(std::move(out));
  }

  void on_rtcp(Bytes plain);
  static asio::awaitable<void> report_loop(std::weak_ptr<PeerCore> weak, std::chrono::milliseconds every);
  void send_reports();
  static asio::awaitable<Result<void>> close_core(std::shared_ptr<PeerCore> self);
  static asio::awaitable<void> connect_task(std::shared_ptr<PeerCore> self, bool controlling, std::string ufrag,
                                            std::string pwd, dtls::Role role, std::string fingerprint,
                                            glacis::CancelToken cancel);
  Result<void> start_connecting_locked();
  void apply_negotiated_locked();
  sdp::LocalParameters local_parameters_locked(const std::string& ufrag, const std::string& pwd);
};

void PeerCore::on_rtcp(Bytes plain) {
  auto packets = rtcp::parse_compound(plain);
  if (!packets) return;
  std::vector<std::shared_ptr<SenderCore>> to_senders;
  std::vector<std::shared_ptr<ReceiverCore>> to_receivers;
  {
    std::lock_guard lk(m);
    if (closed) return;
    auto about_sender = [&](std::uint32_t ssrc) {
      for (const auto& t : transceivers) {
        auto sc = t->c_->sender_core;
        if (!sc) continue;
        std::lock_guard sl(sc->m);
        if (sc->stream.ssrc() == ssrc && std::find(to_senders.begin(), to_senders.end(), sc) == to_senders.end())
          to_senders.push_back(sc);
      }
    };
    auto from_remote = [&](std::uint32_t ssrc) -> std::shared_ptr<ReceiverCore> {
      auto it = by_ssrc.find(ssrc);
      if (it == by_ssrc.end()) return nullptr;
      auto rc = it->second->c_->receiver_core;
      if (std::find(to_receivers.begin(), to_receivers.end(), rc) == to_receivers.end()) to_receivers.push_back(rc);
      return rc;
    };
    const auto now = session::Clock::now();
    for (const auto& p : *packets) {
      if (const auto* sr = std::get_if<rtcp::SenderReport>(&p)) {
        if (auto rc = from_remote(sr->ssrc)) {
          std::lock_guard rl(rc->m);
          if (rc->stream) rc->stream->on_sender_report(*sr, now);
        }
        for (const auto& b : sr->reports) about_sender(b.ssrc);
      } else if (const auto* rr = std::get_if<rtcp::ReceiverReport>(&p)) {
        (void)from_remote(rr->ssrc);
        for (const auto& b : rr->reports) about_sender(b.ssrc);
      } else if (const auto* sd = std::get_if<rtcp::Sdes>(&p)) {
        for (const auto& c : sd->chunks) (void)from_remote(c.ssrc);
      } else if (const auto* bye = std::get_if<rtcp::Bye>(&p)) {
        for (auto s : bye->ssrcs) (void)from_remote(s);
      } else if (const auto* u = std::get_if<rtcp::Unknown>(&p)) {
        // Feedback (RFC 4585 §6.1): the media source SSRC is the third word.
        if ((u->type == 205 || u->type == 206) && u->raw.size() >= 12) {
          const std::uint32_t media = (std::uint32_t{u->raw[8]} << 24) | (std::uint32_t{u->raw[9]} << 16) |
                                      (std::uint32_t{u->raw[10]} << 8) | u->raw[11];
          about_sender(media);
        }
      }
    }
  }
  for (auto& s : to_senders) s->rtcp.push(plain);
  for (auto& r : to_receivers) r->rtcp.push(plain);
}

void PeerCore::send_reports() {
  std::shared_ptr<peer::MediaTransport> t;
  std::vector<rtcp::Packet> sr_part;
  std::vector<rtcp::ReportBlock> blocks;
  std::uint32_t reporter = 0;
  {
    std::lock_guard lk(m);
    if (closed || !transport || transport_state != peer::TransportState::connected) return;
    t = transport;
    const auto now = session::Clock::now();
    const auto ntp = session::ntp_now();
    for (const auto& tr : transceivers) {
      {
        std::lock_guard rl(tr->c_->receiver_core->m);
        if (interceptors.receiver_reports() && tr->c_->receiver_core->stream && blocks.size() < 31)
          blocks.push_back(tr->c_->receiver_core->stream->report_block(now));
      }
      if (auto sc = tr->c_->sender_core) {
        std::lock_guard sl(sc->m);
        if (!reporter) reporter = sc->stream.ssrc();
        if (interceptors.sender_reports() && sc->stream.packets() > 0) sr_part.push_back(sc->stream.sender_report(ntp, now));
      }
    }
  }
  if (!reporter) reporter = 1;  // a receive-only side still reports (RFC 3550 §6.4.2)
  std::vector<rtcp::Packet> compound;
  if (!sr_part.empty()) {
    // The first SR carries the report blocks; further senders' SRs follow without them.
    std::get<rtcp::SenderReport>(sr_part.front()).reports = blocks;
    compound = std::move(sr_part);
    reporter = std::get<rtcp::SenderReport>(compound.front()).ssrc;
  } else if (!blocks.empty() && interceptors.receiver_reports()) {
    compound.push_back(rtcp::ReceiverReport{reporter, blocks});
  } else {
    return;
  }
  compound.push_back(rtcp::Sdes{{rtcp::SdesChunk{reporter, cname}}});
  auto bytes = rtcp::build_compound(compound);
  if (bytes) (void)t->send_rtcp(*bytes);
}

asio::awaitable<void> PeerCore::report_loop(std::weak_ptr<PeerCore> weak, std::chrono::milliseconds every) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(every);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto self = weak.lock();
    if (!self) co_return;
    {
      std::lock_guard lk(self->m);
      if (self->closed) co_return;
    }
    self->send_reports();
  }
}

asio::awaitable<void> PeerCore::connect_task(std::shared_ptr<PeerCore> self, bool controlling, std::string ufrag,
                                             std::string pwd, dtls::Role role, std::string fingerprint,
                                             glacis::CancelToken cancel) {
  std::shared_ptr<glacis::Agent> agent;
  {
    std::lock_guard lk(self->m);
    agent = self->agent;
  }
  if (!agent) co_return;
  spdlog::debug("[rtc] ICE checks start ({})", controlling ? "controlling" : "controlled");
  std::optional<glacis::IceResult<glacis::Connection>> conn;
  if (controlling) {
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
    if (self->closed) co_return;
    t = self->transport;
  }
  spdlog::debug("[rtc] ICE pair selected; DTLS as {}", role == dtls::Role::client ? "client" : "server");
  t->start(**conn, role, std::move(fingerprint));
}

sdp::LocalParameters PeerCore::local_parameters_locked(const std::string& ufrag, const std::string& pwd) {
  sdp::LocalParameters lp;
  lp.session_id = session_id;
  lp.session_version = session_version++;
  lp.ice_ufrag = ufrag;
  lp.ice_pwd = pwd;
  lp.fingerprint = sdp::Fingerprint{"sha-256", transport->local_fingerprint()};
  lp.codecs.clear();
  for (const auto& c : media.audio_codecs()) {
    sdp::CodecCapability k;
    k.mime_type = c.capability.mime_type;
    k.clock_rate = c.capability.clock_rate;
    k.channels = c.capability.channels;
    k.fmtp = c.capability.sdp_fmtp_line;
    for (const auto& fb : c.capability.rtcp_feedback)
      k.rtcp_fb.push_back(fb.parameter.empty() ? fb.type : fb.type + " " + fb.parameter);
    k.payload_type = c.payload_type;
    lp.codecs.push_back(std::move(k));
  }
  for (const auto& t : transceivers) {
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
  const auto& answer = offerer ? *remote_sdp : *local_sdp;
  for (const auto& t : transceivers) {
    if (!t->c_->mid) continue;
    const sdp::MediaSection* sec = nullptr;
    for (const auto& ms : answer.media)
      if (ms.mid == *t->c_->mid) sec = &ms;
    RtpTransceiverDirection current = RtpTransceiverDirection::Inactive;
    if (sec && sec->port != 0) {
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
      for (const auto& c : sec->codecs)
        if (lower(mime_of(c)) == lower(sc->track->codec().mime_type) && c.clock_rate == sc->track->codec().clock_rate) {
          sc->payload_type = c.payload_type;
          break;
        }
      sc->sending = transport_state == peer::TransportState::connected && dir_sends(t->c_->current);
    }
  }
}

Result<void> PeerCore::start_connecting_locked() {
  if (connecting) return {};
  const auto& remote = *remote_sdp;
  const auto& answer = offerer ? *remote_sdp : *local_sdp;
  const sdp::MediaSection* rs = nullptr;
  for (const auto& ms : remote.media)
    if (ms.media == "audio" && ms.port != 0) {
      rs = &ms;
      break;
    }
  if (!rs) return std::unexpected(std::string("no audio section in the remote description"));
  const sdp::MediaSection* as = nullptr;
  for (const auto& ms : answer.media)
    if (ms.mid == rs->mid) as = &ms;
  if (!as) return std::unexpected(std::string("the answer has no section ") + rs->mid);
  const auto* fp = sdp::effective_fingerprint(remote, *rs);
  if (!fp) return std::unexpected("no fingerprint for audio section " + rs->mid);
  auto setup = sdp::effective_setup(answer, *as).value_or(sdp::Setup::Active);
  // RFC 8842 §5: the answerer's "active" makes it the DTLS client.
  const bool answerer_is_client = setup != sdp::Setup::Passive;
  const dtls::Role role = (answerer_is_client != offerer) ? dtls::Role::client : dtls::Role::server;
  auto [c, token] = glacis::make_cancel();
  canceller = c;
  connecting = true;
  // Posted: co_spawn may start the task inline, and it takes the lock held here.
  auto task = connect_task(shared_from_this(), offerer, std::string(sdp::effective_ice_ufrag(remote, *rs)),
                           std::string(sdp::effective_ice_pwd(remote, *rs)), role, fp->value, std::move(token));
  asio::post(ex, [ex = ex, t = std::make_shared<asio::awaitable<void>>(std::move(task))]() mutable {
    glacis::util::spawn(ex, std::move(*t), "rtc connect");
  });
  return {};
}

asio::awaitable<Result<void>> PeerCore::close_core(std::shared_ptr<PeerCore> self) {
  std::shared_ptr<glacis::Agent> agent;
  std::shared_ptr<peer::MediaTransport> transport;
  std::vector<std::shared_ptr<RtpTransceiver>> trs;
  {
    std::lock_guard lk(self->m);
    if (self->closed) co_return Result<void>{};
    // The last events: the closed states, then nothing.
    if (self->ice_state != RtcIceConnectionState::Closed) {
      self->ice_state = RtcIceConnectionState::Closed;
      if (auto h = self->on_ice_state) self->events.push([h] { return h(RtcIceConnectionState::Closed); });
    }
    self->closed = true;
    if (self->pc_state != RtcPeerConnectionState::Closed) {
      self->pc_state = RtcPeerConnectionState::Closed;
      if (auto h = self->on_pc_state) self->events.push([h] { return h(RtcPeerConnectionState::Closed); });
    }
    self->events.push(Event{});
    self->signaling = RtcSignalingState::Closed;
    agent = self->agent;
    transport = self->transport;
    trs = self->transceivers;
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
      sc->stopped = true;
      sc->rtcp.close();
    }
  }
  if (transport) co_await transport->close();
  if (agent) (void)co_await agent->close();
  co_return Result<void>{};
}

}  // namespace detail

// ---- tracks -------------------------------------------------------------------------------------

TrackLocalStaticSample::TrackLocalStaticSample(RtpCodecCapability codec, std::string id, std::string stream_id)
    : codec_(std::move(codec)), id_(std::move(id)), stream_id_(std::move(stream_id)), bindings_(std::make_shared<Bindings>()) {}

std::shared_ptr<TrackLocalStaticSample> TrackLocalStaticSample::create(RtpCodecCapability codec, std::string id,
                                                                       std::string stream_id) {
  return std::shared_ptr<TrackLocalStaticSample>(new TrackLocalStaticSample(std::move(codec), std::move(id), std::move(stream_id)));
}

RtpCodecType TrackLocalStaticSample::kind() const {
  if (codec_.mime_type.rfind("audio/", 0) == 0) return RtpCodecType::Audio;
  if (codec_.mime_type.rfind("video/", 0) == 0) return RtpCodecType::Video;
  return RtpCodecType::Unspecified;
}

asio::awaitable<Result<void>> TrackLocalStaticSample::write_sample(Sample s) {
  boost::container::small_vector<std::shared_ptr<detail::SenderCore>, 4> senders;
  {
    std::lock_guard lk(bindings_->m);
    std::erase_if(bindings_->senders, [](const auto& w) { return w.expired(); });
    for (auto& w : bindings_->senders)
      if (auto sc = w.lock()) senders.push_back(std::move(sc));
  }
  const auto samples = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(s.duration).count() * codec_.clock_rate / 1000000000);
  const std::uint32_t left_out = samples * s.prev_dropped_packets;
  for (auto& sc : senders) {
    std::shared_ptr<detail::PeerCore> pc;
    Bytes wire;
    std::size_t len = 0;
    {
      std::lock_guard sl(sc->m);
      if (sc->stopped) continue;
      // Media time runs on whether or not this sender is sending yet: the frames left out, and a
      // held frame that a newer one replaces, are skipped over in the timestamps.
      sc->stream.skip(left_out);
      if (!sc->sending) {
        // No keys yet (or not negotiated to send): keep the newest frame for the moment they exist.
        const auto now = session::Clock::now();
        if (sc->held) sc->stream.skip(sc->held->samples);
        sc->held = detail::SenderCore::Held{s.data, samples, now, now + s.duration};
        continue;
      }
      if (sc->held) {
        // Sending again after a renegotiation: the frame kept meanwhile is older than this one.
        sc->stream.skip(sc->held->samples);
        sc->held.reset();
      }
      pc = sc->pc.lock();
      if (!pc) continue;
      len = sc->build_locked(s.data, samples, wire);
    }
    // The transport is set when the connection is made and never replaced; the connection's lock
    // is not needed to reach it, and a send takes only the transport's own.
    (void)pc->transport->send_rtp_owned(std::move(wire), len);
  }
  co_return Result<void>{};
}

// ---- senders, receivers, transceivers -------------------------------------------------------------

asio::awaitable<Result<std::vector<std::uint8_t>>> RtpSender::read_rtcp() {
  auto v = co_await c_->rtcp.pop();
  if (!v) co_return std::unexpected(std::string("the sender is stopped or its connection closed"));
  co_return std::move(*v);
}
asio::awaitable<Result<std::size_t>> RtpSender::read(std::span<std::uint8_t> buf) {
  auto v = co_await c_->rtcp.pop();
  if (!v) co_return std::unexpected(std::string("the sender is stopped or its connection closed"));
  if (v->size() > buf.size()) co_return std::unexpected(std::string("buffer too short for the RTCP packet"));
  std::copy(v->begin(), v->end(), buf.begin());
  co_return v->size();
}
std::shared_ptr<TrackLocalStaticSample> RtpSender::track() const { return c_->track; }
std::uint32_t RtpSender::ssrc() const { return c_->stream.ssrc(); }
void RtpSender::stop() {
  std::lock_guard sl(c_->m);
  c_->stopped = true;
  c_->rtcp.close();
}

std::string TrackRemote::id() const {
  std::lock_guard l(c_->m);
  return c_->track_id;
}
std::string TrackRemote::stream_id() const {
  std::lock_guard l(c_->m);
  return c_->stream_id;
}
RtpCodecType TrackRemote::kind() const { return RtpCodecType::Audio; }
std::uint32_t TrackRemote::ssrc() const {
  std::lock_guard l(c_->m);
  return c_->ssrc.value_or(0);
}
std::uint8_t TrackRemote::payload_type() const {
  std::lock_guard l(c_->m);
  return c_->codec.payload_type;
}
RtpCodecParameters TrackRemote::codec() const {
  std::lock_guard l(c_->m);
  return c_->codec;
}
asio::awaitable<Result<RtpPacket>> TrackRemote::read_rtp() {
  auto v = c_->rtp.try_pop();  // a reader behind the stream takes what waits without a wait
  if (!v) v = co_await c_->rtp.pop();
  if (!v) co_return std::unexpected(std::string("the track ended: its connection closed"));
  co_return std::move(*v);
}

asio::awaitable<Result<void>> RtpReceiver::receive(RtpReceiveParameters params) {
  (void)params;
  if (c_->rtp.closed()) co_return std::unexpected(std::string("the receiver's connection is closed"));
  co_return Result<void>{};
}
asio::awaitable<Result<std::vector<std::uint8_t>>> RtpReceiver::read_rtcp() {
  auto v = co_await c_->rtcp.pop();
  if (!v) co_return std::unexpected(std::string("the receiver is stopped or its connection closed"));
  co_return std::move(*v);
}
std::shared_ptr<TrackRemote> RtpReceiver::track() const { return std::make_shared<TrackRemote>(c_); }
void RtpReceiver::stop() {
  c_->rtp.close();
  c_->rtcp.close();
}

std::optional<std::string> RtpTransceiver::mid() const {
  std::lock_guard l(c_->m);
  return c_->mid;
}
RtpTransceiverDirection RtpTransceiver::direction() const {
  std::lock_guard l(c_->m);
  return c_->direction;
}
RtpTransceiverDirection RtpTransceiver::current_direction() const {
  std::lock_guard l(c_->m);
  return c_->current;
}
std::shared_ptr<RtpSender> RtpTransceiver::sender() const {
  std::lock_guard l(c_->m);
  return c_->sender;
}
std::shared_ptr<RtpReceiver> RtpTransceiver::receiver() const {
  std::lock_guard l(c_->m);
  return c_->receiver;
}

// ---- the connection -----------------------------------------------------------------------------

using detail::PeerCore;

namespace {
// One description operation at a time; the token goes back when the guard ends.
struct OpGuard {
  PeerCore* c;
  ~OpGuard() { c->op_token.push(1); }
};
std::shared_ptr<RtpTransceiver> new_transceiver(PeerCore& c, RtpTransceiverDirection dir) {
  auto core = std::make_shared<detail::TransceiverCore>();
  core->direction = dir;
  core->receiver_core = std::make_shared<detail::ReceiverCore>(c.ex);
  core->receiver = std::make_shared<RtpReceiver>(core->receiver_core);
  return std::make_shared<RtpTransceiver>(core);
}
}  // namespace

asio::awaitable<Result<std::shared_ptr<PeerConnection>>> Api::new_peer_connection(RtcConfiguration config) {
  asio::any_io_executor ex = settings_.executor_;
  if (!ex) {
    auto here = co_await asio::this_coro::executor;
    ex = here;
  }
  if (media_.audio_codecs().empty()) co_return std::unexpected(std::string("the media engine has no codecs"));
  auto core = std::make_shared<PeerCore>(ex, *this, std::move(config));
  if (auto urls = core->ice_urls(); !urls) co_return std::unexpected(urls.error());
  peer::MediaTransport::Options o;
  o.dtls.initial_retransmit = settings_.dtls_retransmit_;
  auto t = peer::MediaTransport::create(ex, o);
  if (!t) co_return std::unexpected("DTLS: " + t.error());
  core->transport = *t;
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
  core->transport->set_events(std::move(ev));
  glacis::util::spawn(ex, PeerCore::dispatch_loop(core), "rtc event dispatch");
  if (interceptors_.sender_reports() || interceptors_.receiver_reports())
    glacis::util::spawn(ex, PeerCore::report_loop(weak, interceptors_.report_interval()), "rtc RTCP reports");
  co_return std::shared_ptr<PeerConnection>(new PeerConnection(core));
}

PeerConnection::~PeerConnection() {
  // A connection dropped without close() still ends its agent and transport.
  glacis::util::spawn(c_->ex, PeerCore::close_core(c_), "rtc close of a dropped connection");
}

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

asio::awaitable<Result<std::shared_ptr<RtpSender>>> PeerConnection::add_track(std::shared_ptr<TrackLocalStaticSample> track) {
  if (!track) co_return std::unexpected(std::string("no track"));
  std::lock_guard lk(c_->m);
  if (c_->closed) co_return std::unexpected(std::string("the peer connection is closed"));
  if (track->kind() != RtpCodecType::Audio) co_return std::unexpected(std::string("only audio tracks are supported"));
  const auto& codecs = c_->media.audio_codecs();
  const bool known = std::any_of(codecs.begin(), codecs.end(), [&](const RtpCodecParameters& p) {
    return lower(p.capability.mime_type) == lower(track->codec().mime_type) && p.capability.clock_rate == track->codec().clock_rate;
  });
  if (!known) co_return std::unexpected("the media engine has no codec " + track->codec().mime_type);
  // An offered section without a local track takes it; else a transceiver of its own.
  std::shared_ptr<RtpTransceiver> t;
  for (const auto& x : c_->transceivers) {
    if (!x->c_->sender_core) {
      t = x;
      break;
    }
  }
  if (!t) {
    t = new_transceiver(*c_, RtpTransceiverDirection::Sendrecv);
    c_->transceivers.push_back(t);
  }
  auto sc = std::make_shared<detail::SenderCore>(c_->ex, track, random_u32());
  sc->pc = c_;
  auto sender = std::make_shared<RtpSender>(sc);
  {
    std::lock_guard tl(t->c_->m);
    t->c_->sender_core = sc;
    t->c_->sender = sender;
    t->c_->direction = RtpTransceiverDirection::Sendrecv;
  }
  {
    std::lock_guard bl(track->bindings_->m);
    track->bindings_->senders.push_back(sc);
  }
  co_return sender;
}

asio::awaitable<Result<RtcSessionDescription>> PeerConnection::create_offer() {
  auto c = c_;
  auto tok = co_await c->op_token.pop();
  if (!tok) co_return std::unexpected(std::string("the peer connection is closed"));
  OpGuard g{c.get()};
  auto agent = co_await PeerCore::ensure_agent(c);
  if (!agent) co_return std::unexpected(agent.error());
  auto creds = co_await (*agent)->local_credentials();
  std::lock_guard lk(c->m);
  if (c->closed) co_return std::unexpected(std::string("the peer connection is closed"));
  if (c->signaling == RtcSignalingState::HaveRemoteOffer)
    co_return std::unexpected(std::string("an offer cannot be created while a remote offer awaits its answer"));
  if (c->transceivers.empty()) c->transceivers.push_back(new_transceiver(*c, RtpTransceiverDirection::Recvonly));
  // Sections in the order create_offer writes them: sending tracks first.
  std::stable_partition(c->transceivers.begin(), c->transceivers.end(), [](const auto& t) {
    return t->c_->sender_core != nullptr;
  });
  auto lp = c->local_parameters_locked(creds.ufrag, creds.pwd);
  auto offer = sdp::create_offer(lp);
  if (!offer) co_return std::unexpected(offer.error());
  co_return RtcSessionDescription{RtcSdpType::Offer, sdp::write(*offer)};
}

asio::awaitable<Result<RtcSessionDescription>> PeerConnection::create_answer() {
  auto c = c_;
  auto tok = co_await c->op_token.pop();
  if (!tok) co_return std::unexpected(std::string("the peer connection is closed"));
  OpGuard g{c.get()};
  auto agent = co_await PeerCore::ensure_agent(c);
  if (!agent) co_return std::unexpected(agent.error());
  auto creds = co_await (*agent)->local_credentials();
  std::lock_guard lk(c->m);
  if (c->closed) co_return std::unexpected(std::string("the peer connection is closed"));
  if (c->signaling != RtcSignalingState::HaveRemoteOffer || !c->remote_sdp)
    co_return std::unexpected(std::string("no remote offer to answer"));
  auto lp = c->local_parameters_locked(creds.ufrag, creds.pwd);
  // Tracks go to the offered sections in the transceivers' order.
  lp.recv_only_sections = 0;
  auto answer = sdp::create_answer(*c->remote_sdp, lp);
  if (!answer) co_return std::unexpected(answer.error());
  co_return RtcSessionDescription{RtcSdpType::Answer, sdp::write(*answer)};
}

asio::awaitable<Result<void>> PeerConnection::set_local_description(RtcSessionDescription d) {
  auto c = c_;
  auto tok = co_await c->op_token.pop();
  if (!tok) co_return std::unexpected(std::string("the peer connection is closed"));
  OpGuard g{c.get()};
  auto parsed = sdp::parse(std::string_view(d.sdp));
  if (!parsed) co_return std::unexpected(parsed.error());
  auto agent = co_await PeerCore::ensure_agent(c);
  if (!agent) co_return std::unexpected(agent.error());
  std::lock_guard lk(c->m);
  if (c->closed) co_return std::unexpected(std::string("the peer connection is closed"));
  if (d.sdp_type == RtcSdpType::Offer) {
    if (c->signaling != RtcSignalingState::Stable && c->signaling != RtcSignalingState::HaveLocalOffer)
      co_return std::unexpected(std::string("a local offer cannot be set while a remote offer awaits its answer"));
    c->offerer = true;
    // Each transceiver takes the mid of its section, in order.
    std::size_t i = 0;
    for (const auto& t : c->transceivers) {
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
  c->local_sdp = std::move(*parsed);
  c->local_desc = std::move(d);
  if (c->signaling == RtcSignalingState::Stable) {
    c->apply_negotiated_locked();
    if (auto r = c->start_connecting_locked(); !r) co_return std::unexpected(r.error());
  }
  if (!c->gathering) {
    c->gathering = true;
    if (auto r = (*agent)->gather_candidates(); !r) co_return std::unexpected(r.error().display());
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> PeerConnection::set_remote_description(RtcSessionDescription d) {
  auto c = c_;
  auto tok = co_await c->op_token.pop();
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
      if (c->remote_sdp) co_return std::unexpected(std::string("renegotiation is not supported"));
      c->offerer = false;
      // Offered audio sections take the transceivers made by add_track, in order; the rest get
      // receive-only ones.
      std::size_t next = 0;
      for (const auto& ms : parsed->media) {
        if (ms.media != "audio" || ms.port == 0) continue;
        std::shared_ptr<RtpTransceiver> t;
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

asio::awaitable<Result<void>> PeerConnection::add_ice_candidate(RtcIceCandidateInit init) {
  std::shared_ptr<glacis::Agent> agent;
  {
    std::lock_guard lk(c_->m);
    if (c_->closed) co_return std::unexpected(std::string("the peer connection is closed"));
    if (!c_->remote_desc) co_return std::unexpected(std::string("the remote description is not set"));
    agent = c_->agent;
  }
  std::string_view line = init.candidate;
  if (line.rfind("a=", 0) == 0) line.remove_prefix(2);
  if (line.rfind("candidate:", 0) == 0) line.remove_prefix(10);
  if (line.empty()) co_return Result<void>{};  // the end of the peer's candidates
  auto cand = glacis::parse_candidate(line);
  if (!cand) co_return std::unexpected(cand.error().display());
  if (auto r = agent->accept_remote_candidate(*cand); !r) co_return std::unexpected(r.error().display());
  co_return Result<void>{};
}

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

asio::awaitable<std::vector<std::shared_ptr<RtpTransceiver>>> PeerConnection::get_transceivers() {
  std::lock_guard lk(c_->m);
  co_return c_->transceivers;
}

asio::awaitable<StatsReport> PeerConnection::get_stats() {
  StatsReport report;
  std::shared_ptr<glacis::Agent> agent;
  std::shared_ptr<peer::MediaTransport> transport;
  {
    std::lock_guard lk(c_->m);
    agent = c_->agent;
    transport = c_->transport;
    for (const auto& t : c_->transceivers) {
      const std::string mid = t->c_->mid.value_or("");
      {
        auto& rc = t->c_->receiver_core;
        std::lock_guard rl(rc->m);
        if (rc->stream) {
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
  if (agent) {
    auto pairs = co_await agent->candidate_pair_stats();
    auto locals = co_await agent->local_candidate_stats();
    auto remotes = co_await agent->remote_candidate_stats();
    for (auto& p : pairs) {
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

asio::awaitable<Result<void>> PeerConnection::close() { return PeerCore::close_core(c_); }

}  // namespace rtc
