#pragma once
// ICE candidates (RFC 8445 §5.1, RFC 6544 for TCP): the one record type CandidateBase behind the
// shared interface IceCandidate, the constructors for the four kinds, priorities, foundations,
// equality, and the SDP candidate line (RFC 8839 §5.1) without its "candidate:" prefix.
//
// Guarantees: constructors and the line parser never throw and build nothing on failure; a
// candidate is immutable after construction except network type + socket address
// (set_resolved_ip), component, the two time stamps and the closed-signal slot, each safe to change
// while other tasks hold the candidate.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <glacis/candidate.hpp>

#include "net/net.hpp"
#include "util/async.hpp"
#include "util/ice_error.hpp"

namespace glacis {

// From a network text ("udp", "UDP", "tcp6" … only the first three characters count) and the
// address family: ErrDetermineNetworkType when it starts with neither udp nor tcp.
IceResult<NetworkType> determine_network_type(std::string_view network, const net::IpAddr& ip);

std::vector<NetworkType> standard_network_types();      // udp4, udp6
std::vector<CandidateType> standard_candidate_types();  // host, srflx, relay

// The TURN client that owns a relayed candidate's allocation; opaque here, only closed.
class TurnClientHandle {
 public:
  virtual ~TurnClientHandle() = default;
  virtual boost::asio::awaitable<void> close() = 0;
};


// The candidate's stop signal: a sender of a one-to-many signal channel, under an async lock.
// Nothing is ever sent; dropping the sender ends every receiver (the receive loop).
struct ClosedSignalSlot {
  util::AsyncMutex lock;
  std::optional<util::BroadcastSender<util::Unit>> sender;  // touched only while holding `lock`
};

// The agent's side of a candidate: what its tasks change and send through, beside the read-only
// view of the public face.
class IceCandidate : public Candidate {
 public:
  virtual void set_component(std::uint16_t c) = 0;
  // The last-received/sent instants on the monotonic time line of the candidate's clock (steady
  // epoch when none); use these for liveness and keepalive decisions, which a wall-clock step must
  // not disturb.
  virtual net::Clock::MonoTime last_received_mono() const = 0;
  virtual net::Clock::MonoTime last_sent_mono() const = 0;
  virtual net::SocketAddr socket_addr() const = 0;
  // Takes the stop sender out of the closed-signal slot (ErrClosed when empty: never started, or
  // closed before), which ends the receive loop, then closes the TURN client and the connection
  // (their errors ignored).
  virtual boost::asio::awaitable<IceResult<void>> close() = 0;
  // Stamps now as last-sent (outbound) or last-received.
  virtual void mark_seen(bool outbound) = 0;
  // Sends through this candidate's connection to dest's socket address; records last-sent. Without
  // a connection nothing is sent and 0 is returned. A failed send: Util with the connection's error.
  virtual boost::asio::awaitable<IceResult<std::size_t>> send_packet(std::vector<std::uint8_t> bytes,
                                                                     std::shared_ptr<IceCandidate> dest) = 0;
  // Equal network type, candidate type, address text, port, TCP type and related address.
  virtual bool same_as(const IceCandidate& other) const = 0;
  // Network type from the host candidate's network text and `ip`, then socket address = ip:port.
  // ErrDetermineNetworkType (and nothing changed) for the other kinds, which keep no network text.
  virtual IceResult<void> set_resolved_ip(const net::IpAddr& ip) = 0;
  virtual const std::shared_ptr<net::PacketConn>& conn() const = 0;
  virtual std::shared_ptr<ClosedSignalSlot> closed_signal() const = 0;
  // The clock that stamps the times above (the system clock unless the agent sets its own).
  virtual void set_clock(std::shared_ptr<net::Clock> clock) = 0;
};

using CandidatePtr = std::shared_ptr<IceCandidate>;

struct CandidateConfig {
  std::string candidate_id;  // empty: random_candidate_id()
  std::string network;
  std::string address;
  std::uint16_t port = 0;
  std::uint16_t component = 0;
  std::uint32_t priority = 0;  // 0: computed
  std::string foundation;      // empty: computed
  std::shared_ptr<net::PacketConn> conn;
};
struct HostCandidateConfig {
  CandidateConfig base;
  TcpType tcp_type = TcpType::Unspecified;
};
struct SrflxCandidateConfig {
  CandidateConfig base;
  std::string related_address;
  std::uint16_t related_port = 0;
};
using PrflxCandidateConfig = SrflxCandidateConfig;
struct RelayCandidateConfig {
  CandidateConfig base;
  std::string related_address;
  std::uint16_t related_port = 0;
  std::shared_ptr<TurnClientHandle> turn_client;
};

class CandidateBase;
// Host: a ".local" address (byte-exact suffix) is kept unresolved (udp4, 0.0.0.0:0) until
// set_resolved_ip; any other address must be an IP text (ParseIp otherwise).
IceResult<std::shared_ptr<CandidateBase>> make_host_candidate(HostCandidateConfig cfg);
// Reflexive and relayed: ErrAddressParseFailed for a non-IP address; the related address is always
// present (empty text and port 0 when none was given).
IceResult<std::shared_ptr<CandidateBase>> make_srflx_candidate(SrflxCandidateConfig cfg);
IceResult<std::shared_ptr<CandidateBase>> make_prflx_candidate(PrflxCandidateConfig cfg);
IceResult<std::shared_ptr<CandidateBase>> make_relay_candidate(RelayCandidateConfig cfg);

// Parses a candidate line without "candidate:". Error texts: "ErrAttributeTooShortIceCandidate (n)",
// "parse int: …", "ErrParseRelatedAddr: incorrect length", "ErrParseType: incorrect length",
// "ErrUnknownCandidateType (x)", or the constructor's error.
IceResult<CandidatePtr> parse_candidate_line(std::string_view line);

// (type preference << 24) + (local preference << 8) + (256 - component), wrapping (RFC 8445 §5.1.2.1;
// TCP local preference by RFC 6544 §4.2).
std::uint32_t compute_priority(CandidateType type, NetworkType net, TcpType tcp, std::uint16_t component);
// Decimal CRC-32C of type text + address + long network text.
std::string compute_foundation(CandidateType type, std::string_view address, NetworkType net);
std::uint32_t crc32c(std::span<const std::uint8_t> data);

class CandidateBase final : public IceCandidate {
 public:
  struct Init {
    std::string id;
    NetworkType network_type = NetworkType::Udp4;
    CandidateType candidate_type = CandidateType::Unspecified;
    std::uint16_t component = 0;
    std::string address;
    std::uint16_t port = 0;
    std::optional<RelatedAddress> related_address;
    TcpType tcp_type = TcpType::Unspecified;
    net::SocketAddr socket_address{net::IpAddr(boost::asio::ip::address_v4::any()), 0};
    std::shared_ptr<net::PacketConn> conn;
    std::string fixed_foundation;
    std::uint32_t fixed_priority = 0;
    std::string network_text;
    std::shared_ptr<TurnClientHandle> turn_client;
  };
  explicit CandidateBase(Init init);

  std::string display() const override;
  std::string foundation() const override;
  std::string id() const override { return id_; }
  std::uint16_t component() const override { return component_.load(std::memory_order_relaxed); }
  void set_component(std::uint16_t c) override { component_.store(c, std::memory_order_relaxed); }
  std::chrono::system_clock::time_point last_received_at() const override;
  std::chrono::system_clock::time_point last_sent_at() const override;
  net::Clock::MonoTime last_received_mono() const override;
  net::Clock::MonoTime last_sent_mono() const override;
  NetworkType network_type() const override;
  std::string address() const override { return address_; }
  std::uint16_t port() const override { return port_; }
  std::uint32_t priority() const override;
  std::optional<RelatedAddress> related_address() const override { return related_; }
  CandidateType candidate_type() const override { return type_; }
  TcpType tcp_type() const override { return tcp_type_; }
  std::string format_candidate_line() const override;
  net::SocketAddr socket_addr() const override;
  boost::asio::awaitable<IceResult<void>> close() override;
  void mark_seen(bool outbound) override;
  boost::asio::awaitable<IceResult<std::size_t>> send_packet(std::vector<std::uint8_t> bytes,
                                                             std::shared_ptr<IceCandidate> dest) override;
  bool same_as(const IceCandidate& other) const override;
  IceResult<void> set_resolved_ip(const net::IpAddr& ip) override;
  const std::shared_ptr<net::PacketConn>& conn() const override { return conn_; }
  std::shared_ptr<ClosedSignalSlot> closed_signal() const override { return closed_signal_; }
  void set_clock(std::shared_ptr<net::Clock> clock) override { clock_.store(std::move(clock)); }

  const std::string& network_text() const { return network_text_; }
  const std::shared_ptr<TurnClientHandle>& turn_client() const { return turn_client_; }

 private:
  std::shared_ptr<net::Clock> clock() const;
  const std::string id_;
  std::atomic<std::uint8_t> network_type_;
  const CandidateType type_;
  std::atomic<std::uint16_t> component_;
  const std::string address_;
  const std::uint16_t port_;
  const std::optional<RelatedAddress> related_;
  const TcpType tcp_type_;
  mutable std::mutex addr_m_;
  net::SocketAddr socket_address_;
  std::atomic<std::int64_t> last_sent_ns_{0}, last_received_ns_{0};            // since the Unix epoch
  std::atomic<std::int64_t> last_sent_mono_ns_{0}, last_received_mono_ns_{0};  // since the steady epoch
  const std::shared_ptr<net::PacketConn> conn_;
  const std::shared_ptr<ClosedSignalSlot> closed_signal_;
  const std::string fixed_foundation_;
  const std::uint32_t fixed_priority_;
  const std::string network_text_;
  const std::shared_ptr<TurnClientHandle> turn_client_;
  util::Swappable<net::Clock> clock_;
};

}  // namespace glacis
