#pragma once
// ICE candidates as users of the agent see them (RFC 8445 §5.1, RFC 6544 for TCP): the kinds, the
// transports, and a read-only view of one candidate. Local candidates come from the agent's
// candidate handler; remote ones are parsed from the peer's SDP candidate lines (RFC 8839 §5.1).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <glacis/error.hpp>

namespace glacis {

enum class CandidateType : std::uint8_t { Unspecified = 0, Host = 1, ServerReflexive = 2, PeerReflexive = 3, Relay = 4 };
enum class NetworkType : std::uint8_t { Unspecified = 0, Udp4 = 1, Udp6 = 2, Tcp4 = 3, Tcp6 = 4 };
enum class TcpType : std::uint8_t { Unspecified = 0, Active = 1, Passive = 2, SimultaneousOpen = 3 };

// "host", "srflx", "prflx", "relay"; "Unknown candidate type" for Unspecified.
std::string_view fmt_candidate_type(CandidateType t);
// Long text ("udp4", "tcp6", "unspecified") and short text ("udp", "tcp", "Unspecified").
std::string_view network_type_text(NetworkType t);
std::string_view network_type_short(NetworkType t);
bool network_type_is_tcp(NetworkType t);
bool network_type_is_ipv4(NetworkType t);
bool network_type_is_ipv6(NetworkType t);
// "unspecified", "active", "passive", "so".
std::string_view tcp_type_text(TcpType t);
// Exactly "active", "passive", "so" (case-sensitive); anything else is Unspecified.
TcpType tcp_type_from_text(std::string_view s);

struct RelatedAddress {
  std::string address;
  std::uint16_t port = 0;
  friend bool operator==(const RelatedAddress&, const RelatedAddress&) = default;
};

// One candidate; safe to read while the agent's tasks use it.
class Candidate {
 public:
  virtual ~Candidate() = default;
  // Log form: "udp4 host 192.0.2.10:50000", "udp4 srflx 203.0.113.5:61000 related 192.0.2.10:50000".
  virtual std::string display() const = 0;
  virtual std::string foundation() const = 0;
  virtual std::string id() const = 0;
  virtual std::uint16_t component() const = 0;
  // Wall-clock instants of the last packet received/sent (the epoch when none).
  virtual std::chrono::system_clock::time_point last_received_at() const = 0;
  virtual std::chrono::system_clock::time_point last_sent_at() const = 0;
  virtual NetworkType network_type() const = 0;
  virtual std::string address() const = 0;
  virtual std::uint16_t port() const = 0;
  virtual std::uint32_t priority() const = 0;
  virtual std::optional<RelatedAddress> related_address() const = 0;
  virtual CandidateType candidate_type() const = 0;
  virtual TcpType tcp_type() const = 0;
  // "{foundation} {component} {transport} {priority} {address} {port} typ {type}[ tcptype …][ raddr … rport …]"
  // (raddr/rport only when the related address text is not empty)
  virtual std::string format_candidate_line() const = 0;
};

// Parses a candidate line without "candidate:". Error texts: "ErrAttributeTooShortIceCandidate (n)",
// "parse int: …", "ErrParseRelatedAddr: incorrect length", "ErrParseType: incorrect length",
// "ErrUnknownCandidateType (x)", or that of the address or network type that was refused.
IceResult<std::shared_ptr<Candidate>> parse_candidate(std::string_view line);

}  // namespace glacis
