#pragma once
// The WebRTC stack's public face: an API object built from a media engine, an interceptor registry
// and a setting engine makes peer connections; each connection drives its own ICE agent (glacis)
// and carries audio over DTLS-SRTP on one BUNDLE transport with RTCP multiplexed (RFC 8829, 8843,
// 5761, 5764).
//
// Every operation answers success or one error text. Handlers are asynchronous: the connection
// awaits each before it delivers the next event, and they run on the connection's executor.
// Operations may be called from any thread.
//
// Who runs what. The connection's tasks (event dispatch, RTCP reports, the ICE start, the media
// transport's read and write loops) run on the executor of the setting engine (else the one that
// created the connection), normally the application's Asio worker pool; sends (write_sample) run
// on the calling thread, typically a call's media or capture thread, and never wait for the
// network. The caller owns the PeerConnection, its tracks and the senders, receivers and
// transceivers it is handed; the connection owns its agent, transport and tasks, and close() (or
// dropping it) stops them and completes once they have let go. Operations wait only on the
// network, timers and the connection's own queues, each wait ended by close(); nothing blocks a
// thread, sleeps, touches a device or does file I/O, and no handler is called under a lock.
//
// Locks, in the order they may be taken (one is never taken while a later one is held), at most
// three deep:
//   1. a connection's (PeerCore::m): descriptions, states, the transceivers and what they hold;
//   2. a transceiver's (TransceiverCore::m): taken alone by its getters, or by a writer under 1 for
//      the write itself; code under 1 reads the transceiver without it, so nothing nests inside it;
//   3. a sender's (SenderCore::m) or a receiver's (ReceiverCore::m), never both at once; or a
//      track's bindings (TrackLocalStaticSample::Bindings::m), alone or under 1;
//   4. a channel's own (the Asio channel's): the leaf.
// The media transport's lock (MediaTransport::m_) is taken with none of these held (every send is
// made outside them), and its events are delivered outside it. Handlers run from the connection's
// event queue, under no lock.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <glacis/candidate.hpp>
#include <glacis/config.hpp>
#include <glacis/stats.hpp>

namespace rtc {

template <class T>
using Result = std::expected<T, std::string>;

class Api;
class PeerConnection;
namespace detail {
struct SenderCore;
struct ReceiverCore;
struct PeerCore;
struct TransceiverCore;
}  // namespace detail

// ---- codecs and engines ------------------------------------------------------------------------

struct RtcpFeedback {
  std::string type;       // "nack", "transport-cc", …
  std::string parameter;  // "pli", or empty
  friend bool operator==(const RtcpFeedback&, const RtcpFeedback&) = default;
};

struct RtpCodecCapability {
  std::string mime_type;  // "audio/opus"
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;
  std::string sdp_fmtp_line;  // "minptime=10;useinbandfec=1"
  std::vector<RtcpFeedback> rtcp_feedback;
  friend bool operator==(const RtpCodecCapability&, const RtpCodecCapability&) = default;
};

enum class RtpCodecType : std::uint8_t { Unspecified = 0, Audio = 1, Video = 2 };

struct RtpCodecParameters {
  RtpCodecCapability capability;
  std::uint8_t payload_type = 0;
};

class MediaEngine {
 public:
  // Opus 48 kHz/2 "minptime=10;useinbandfec=1" (payload type 111) and telephone-event at 48 kHz
  // (126), the set a browser's audio offer is answered from.
  Result<void> register_default_codecs();
  Result<void> register_codec(RtpCodecParameters codec, RtpCodecType kind);
  const std::vector<RtpCodecParameters>& audio_codecs() const { return audio_; }

 private:
  std::vector<RtpCodecParameters> audio_;
};

class InterceptorRegistry {
 public:
  // RTCP sender and receiver reports every `report_interval`.
  Result<void> register_default_interceptors(MediaEngine& engine);
  bool sender_reports() const { return sender_reports_; }
  bool receiver_reports() const { return receiver_reports_; }
  std::chrono::milliseconds report_interval() const { return report_interval_; }
  void set_report_interval(std::chrono::milliseconds d) { report_interval_ = d; }

 private:
  bool sender_reports_ = false;
  bool receiver_reports_ = false;
  std::chrono::milliseconds report_interval_{1000};
};

class SettingEngine {
 public:
  // Handed to every ICE agent of the API's connections; unset values take the agent's defaults.
  void set_ice_timeouts(std::optional<std::chrono::nanoseconds> disconnected, std::optional<std::chrono::nanoseconds> failed,
                        std::optional<std::chrono::nanoseconds> keepalive);
  void set_host_acceptance_min_wait(std::chrono::nanoseconds d) { host_wait_ = d; }
  void set_srflx_acceptance_min_wait(std::chrono::nanoseconds d) { srflx_wait_ = d; }
  void set_prflx_acceptance_min_wait(std::chrono::nanoseconds d) { prflx_wait_ = d; }
  void set_relay_acceptance_min_wait(std::chrono::nanoseconds d) { relay_wait_ = d; }
  // Where connections run (default: the executor of the coroutine that creates them).
  void set_executor(boost::asio::any_io_executor ex) { executor_ = std::move(ex); }
  // Network restrictions for the agents (default: UDP over IPv4 and IPv6 on every interface but
  // loopback, mDNS queries only).
  void set_network_types(std::vector<glacis::NetworkType> t) { network_types_ = std::move(t); }
  void set_interface_filter(glacis::InterfaceFilter f) { interface_filter_ = std::move(f); }
  void set_include_loopback_candidate(bool on) { include_loopback_ = on; }
  void set_multicast_dns_mode(glacis::MulticastDnsMode m) { mdns_mode_ = m; }
  void set_network(std::shared_ptr<glacis::net::Net> n) { net_ = std::move(n); }
  // The first DTLS retransmission wait (RFC 6347 §4.2.4.1 suggests 1 s).
  void set_dtls_retransmission_interval(std::chrono::milliseconds d) { dtls_retransmit_ = d; }
  // Receive buffer of an RTP or RTCP read.
  void set_receive_mtu(std::size_t n) { receive_mtu_ = n; }

  std::optional<std::chrono::nanoseconds> disconnected_timeout() const { return disconnected_; }
  std::optional<std::chrono::nanoseconds> failed_timeout() const { return failed_; }
  std::optional<std::chrono::nanoseconds> keepalive_interval() const { return keepalive_; }
  std::size_t receive_mtu() const { return receive_mtu_; }
  std::optional<std::chrono::nanoseconds> host_acceptance_min_wait() const { return host_wait_; }
  std::optional<std::chrono::nanoseconds> srflx_acceptance_min_wait() const { return srflx_wait_; }
  std::optional<std::chrono::nanoseconds> prflx_acceptance_min_wait() const { return prflx_wait_; }
  std::optional<std::chrono::nanoseconds> relay_acceptance_min_wait() const { return relay_wait_; }

 private:
  friend struct detail::PeerCore;
  friend class Api;
  std::optional<std::chrono::nanoseconds> disconnected_, failed_, keepalive_;
  std::optional<std::chrono::nanoseconds> host_wait_, srflx_wait_, prflx_wait_, relay_wait_;
  boost::asio::any_io_executor executor_;
  std::vector<glacis::NetworkType> network_types_{glacis::NetworkType::Udp4, glacis::NetworkType::Udp6};
  glacis::InterfaceFilter interface_filter_;
  bool include_loopback_ = false;
  glacis::MulticastDnsMode mdns_mode_ = glacis::MulticastDnsMode::QueryOnly;
  std::shared_ptr<glacis::net::Net> net_;
  std::chrono::milliseconds dtls_retransmit_{1000};
  std::size_t receive_mtu_ = 1460;
};

// ---- configuration -----------------------------------------------------------------------------

struct RtcIceServer {
  std::vector<std::string> urls;  // "stun:host:3478", "turn:host:3478?transport=udp", "turns:…"
  std::string username;
  std::string credential;
};

enum class RtcIceTransportPolicy : std::uint8_t { Unspecified = 0, All = 1, Relay = 2 };
std::string_view ice_transport_policy_name(RtcIceTransportPolicy p);  // "All", "Relay", "Unspecified"

struct RtcConfiguration {
  std::vector<RtcIceServer> ice_servers;
  RtcIceTransportPolicy ice_transport_policy = RtcIceTransportPolicy::Unspecified;
};

// ---- descriptions and candidates ---------------------------------------------------------------

enum class RtcSdpType : std::uint8_t { Unspecified = 0, Offer = 1, Pranswer = 2, Answer = 3, Rollback = 4 };
std::string_view sdp_type_text(RtcSdpType t);  // "offer", "answer", …

struct RtcSessionDescription {
  RtcSdpType sdp_type = RtcSdpType::Unspecified;
  std::string sdp;
  // The SDP text is read here, so a description that cannot be applied is refused early.
  static Result<RtcSessionDescription> offer(std::string sdp);
  static Result<RtcSessionDescription> answer(std::string sdp);
};

// A candidate as signaling carries it.
struct RtcIceCandidateInit {
  std::string candidate;  // "candidate:…" (empty: end of candidates)
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
};

// A local candidate the connection found.
class RtcIceCandidate {
 public:
  RtcIceCandidate(std::shared_ptr<glacis::Candidate> c, std::string mid, std::string ufrag)
      : c_(std::move(c)), mid_(std::move(mid)), ufrag_(std::move(ufrag)) {}
  Result<RtcIceCandidateInit> to_json() const;
  const glacis::Candidate& candidate() const { return *c_; }

 private:
  std::shared_ptr<glacis::Candidate> c_;
  std::string mid_;
  std::string ufrag_;
};

// ---- states -------------------------------------------------------------------------------------

enum class RtcIceConnectionState : std::uint8_t {
  Unspecified = 0, New = 1, Checking = 2, Connected = 3, Completed = 4, Disconnected = 5, Failed = 6, Closed = 7,
};
enum class RtcPeerConnectionState : std::uint8_t {
  Unspecified = 0, New = 1, Connecting = 2, Connected = 3, Disconnected = 4, Failed = 5, Closed = 6,
};
enum class RtcSignalingState : std::uint8_t { Stable = 1, HaveLocalOffer = 2, HaveRemoteOffer = 3, Closed = 4 };
// "New", "Checking", … as the handlers print them.
std::string_view ice_connection_state_name(RtcIceConnectionState s);
std::string_view peer_connection_state_name(RtcPeerConnectionState s);

enum class RtpTransceiverDirection : std::uint8_t { Unspecified = 0, Sendrecv = 1, Sendonly = 2, Recvonly = 3, Inactive = 4 };
std::string_view transceiver_direction_name(RtpTransceiverDirection d);  // "Sendrecv", …
std::string_view codec_type_name(RtpCodecType t);                        // "Audio", "Video", "Unspecified"

// ---- tracks, senders, receivers ----------------------------------------------------------------

struct Sample {
  std::vector<std::uint8_t> data;  // one encoded frame
  std::chrono::nanoseconds duration{std::chrono::milliseconds(20)};
  // Frames of the same duration that the source left out just before this one (a silence gate).
  // Their media time still passes: the RTP timestamp moves over them while the sequence numbers
  // stay contiguous, so the receiver sees a pause, not a loss (RFC 3550 section 5.1).
  std::uint16_t prev_dropped_packets = 0;
};

// A local track fed with encoded frames; each connection it is added to sends them on its own
// SSRC, sequence numbers and timestamps.
class TrackLocalStaticSample : public std::enable_shared_from_this<TrackLocalStaticSample> {
 public:
  static std::shared_ptr<TrackLocalStaticSample> create(RtpCodecCapability codec, std::string id, std::string stream_id);
  const std::string& id() const { return id_; }
  const std::string& stream_id() const { return stream_id_; }
  RtpCodecType kind() const;
  const RtpCodecCapability& codec() const { return codec_; }
  // Sends the frame on every connection where the track is sending; frames written while none is
  // connected are dropped (as a live source would be).
  boost::asio::awaitable<Result<void>> write_sample(Sample s);

 private:
  friend struct detail::PeerCore;
  friend class PeerConnection;
  TrackLocalStaticSample(RtpCodecCapability codec, std::string id, std::string stream_id);
  RtpCodecCapability codec_;
  std::string id_, stream_id_;
  struct Bindings;
  std::shared_ptr<Bindings> bindings_;
};

class RtpSender {
 public:
  explicit RtpSender(std::shared_ptr<detail::SenderCore> c) : c_(std::move(c)) {}
  // The next incoming RTCP compound about this sender (reports on its SSRC, feedback), copied into
  // `buf`; fails once the sender is stopped or its connection closed.
  boost::asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf);
  boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_rtcp();
  std::shared_ptr<TrackLocalStaticSample> track() const;
  std::uint32_t ssrc() const;
  void stop();

 private:
  std::shared_ptr<detail::SenderCore> c_;
};

struct RtpHeader {
  bool marker = false;
  std::uint8_t payload_type = 0;
  std::uint16_t sequence_number = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
};
struct RtpPacket {
  RtpHeader header;
  std::vector<std::uint8_t> payload;
};

class TrackRemote {
 public:
  explicit TrackRemote(std::shared_ptr<detail::ReceiverCore> c) : c_(std::move(c)) {}
  std::string id() const;
  std::string stream_id() const;
  RtpCodecType kind() const;
  std::uint32_t ssrc() const;
  std::uint8_t payload_type() const;
  RtpCodecParameters codec() const;
  // The next RTP packet of this track that passed SRTP; fails once the connection closed.
  boost::asio::awaitable<Result<RtpPacket>> read_rtp();

 private:
  std::shared_ptr<detail::ReceiverCore> c_;
};

struct RtpCodingParameters {
  std::uint32_t ssrc = 0;
  std::uint8_t payload_type = 0;
};
struct RtpReceiveParameters {
  std::vector<RtpCodingParameters> encodings;
};

class RtpReceiver {
 public:
  explicit RtpReceiver(std::shared_ptr<detail::ReceiverCore> c) : c_(std::move(c)) {}
  // Starts receiving (the track's packets flow already; kept for callers that begin with it).
  boost::asio::awaitable<Result<void>> receive(RtpReceiveParameters params);
  // The next RTCP compound from the remote sender of this receiver's track (its sender reports,
  // SDES, BYE); fails once the connection closed.
  boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_rtcp();
  std::shared_ptr<TrackRemote> track() const;
  void stop();

 private:
  std::shared_ptr<detail::ReceiverCore> c_;
};

class RtpTransceiver {
 public:
  explicit RtpTransceiver(std::shared_ptr<detail::TransceiverCore> c) : c_(std::move(c)) {}
  std::optional<std::string> mid() const;
  RtpCodecType kind() const { return RtpCodecType::Audio; }
  RtpTransceiverDirection direction() const;
  // The direction negotiated by the last applied answer; Unspecified before.
  RtpTransceiverDirection current_direction() const;
  std::shared_ptr<RtpSender> sender() const;
  std::shared_ptr<RtpReceiver> receiver() const;

 private:
  friend struct detail::PeerCore;
  friend class PeerConnection;
  std::shared_ptr<detail::TransceiverCore> c_;
};

// ---- statistics ---------------------------------------------------------------------------------

struct CandidatePairStatsRecord {
  glacis::CandidatePairStats stats;
};
struct LocalCandidateStatsRecord {
  glacis::CandidateStats stats;
};
struct RemoteCandidateStatsRecord {
  glacis::CandidateStats stats;
};
struct InboundRtpStatsRecord {
  std::uint32_t ssrc = 0;
  std::string mid;
  std::uint64_t packets_received = 0;
  std::uint64_t bytes_received = 0;
  std::int64_t packets_lost = 0;
  double jitter = 0;  // seconds
};
struct OutboundRtpStatsRecord {
  std::uint32_t ssrc = 0;
  std::string mid;
  std::uint64_t packets_sent = 0;
  std::uint64_t bytes_sent = 0;
};
// The secure transport: what it sent and received and what it refused.
struct TransportStatsRecord {
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t srtp_auth_failures = 0;
  std::uint64_t srtp_replay_failures = 0;
  std::uint64_t srtp_other_failures = 0;
  std::uint64_t media_before_keys = 0;
  std::string dtls_state;  // "new", "connecting", "connected", "failed", "closed"
};

using StatsRecord = std::variant<CandidatePairStatsRecord, LocalCandidateStatsRecord, RemoteCandidateStatsRecord,
                                 InboundRtpStatsRecord, OutboundRtpStatsRecord, TransportStatsRecord>;
struct StatsReport {
  std::map<std::string, StatsRecord> reports;  // by record id
};

// ---- the connection ------------------------------------------------------------------------------

class PeerConnection {
 public:
  using IceCandidateHandler = std::function<boost::asio::awaitable<void>(std::optional<RtcIceCandidate>)>;
  using TrackHandler = std::function<boost::asio::awaitable<void>(
      std::shared_ptr<TrackRemote>, std::shared_ptr<RtpReceiver>, std::shared_ptr<RtpTransceiver>)>;
  using IceStateHandler = std::function<boost::asio::awaitable<void>(RtcIceConnectionState)>;
  using PeerStateHandler = std::function<boost::asio::awaitable<void>(RtcPeerConnectionState)>;

  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // A sender for `track` on a transceiver of its own (or on an offered section that has no local
  // track yet). Fails on a closed connection or a track whose codec the engine lacks.
  boost::asio::awaitable<Result<std::shared_ptr<RtpSender>>> add_track(std::shared_ptr<TrackLocalStaticSample> track);

  void on_ice_candidate(IceCandidateHandler h);
  void on_track(TrackHandler h);
  void on_ice_connection_state_change(IceStateHandler h);
  void on_peer_connection_state_change(PeerStateHandler h);

  boost::asio::awaitable<Result<RtcSessionDescription>> create_offer();
  boost::asio::awaitable<Result<RtcSessionDescription>> create_answer();
  // The local one starts gathering; once both sides' descriptions are set the connection checks
  // pairs (the offerer controls), runs DTLS in the role the setup attributes give and then media.
  boost::asio::awaitable<Result<void>> set_local_description(RtcSessionDescription d);
  boost::asio::awaitable<Result<void>> set_remote_description(RtcSessionDescription d);
  boost::asio::awaitable<Result<void>> add_ice_candidate(RtcIceCandidateInit c);

  std::optional<RtcSessionDescription> local_description() const;
  std::optional<RtcSessionDescription> remote_description() const;
  RtcIceConnectionState ice_connection_state() const;
  RtcPeerConnectionState connection_state() const;
  RtcSignalingState signaling_state() const;

  boost::asio::awaitable<std::vector<std::shared_ptr<RtpTransceiver>>> get_transceivers();
  boost::asio::awaitable<StatsReport> get_stats();
  // Ends the agent, the transport, every read of its senders and receivers; the handlers see the
  // closed states. Again: nothing happens.
  boost::asio::awaitable<Result<void>> close();

 private:
  friend class Api;
  explicit PeerConnection(std::shared_ptr<detail::PeerCore> c) : c_(std::move(c)) {}
  std::shared_ptr<detail::PeerCore> c_;
};

class Api {
 public:
  boost::asio::awaitable<Result<std::shared_ptr<PeerConnection>>> new_peer_connection(RtcConfiguration config);
  const MediaEngine& media_engine() const { return media_; }
  const InterceptorRegistry& interceptors() const { return interceptors_; }
  const SettingEngine& settings() const { return settings_; }

 private:
  friend class ApiBuilder;
  SettingEngine settings_;
  MediaEngine media_;
  InterceptorRegistry interceptors_;
};

class ApiBuilder {
 public:
  ApiBuilder& with_setting_engine(SettingEngine s) { api_.settings_ = std::move(s); return *this; }
  ApiBuilder& with_media_engine(MediaEngine m) { api_.media_ = std::move(m); return *this; }
  ApiBuilder& with_interceptor_registry(InterceptorRegistry r) { api_.interceptors_ = std::move(r); return *this; }
  std::shared_ptr<Api> build() { return std::make_shared<Api>(std::move(api_)); }

 private:
  Api api_;
};

}  // namespace rtc
