#pragma once
// Multicast DNS (RFC 6762) for ICE: a client that resolves remote ".local" names (A/AAAA) and can
// answer for the agent's own names. One UDP socket on the mDNS port, shared with other responders on
// the machine (SO_REUSEADDR + SO_REUSEPORT), joined to 224.0.0.251 (and ff02::fb for IPv6
// destinations).
//
// Guarantees: each query repeats its question until an answer arrives (1 s, doubling up to 8 s), and
// ends with an error at its deadline, when its close signal fires, or when the connection closes
// (every pending query is failed by close()). Malformed packets are ignored, never crash.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <glacis/config.hpp>

#include "net/net.hpp"
#include "util/async.hpp"
#include "util/ice_error.hpp"

namespace glacis::mdns {

using MulticastDnsMode = glacis::MulticastDnsMode;

inline constexpr std::string_view DEFAULT_DEST_ADDR = "0.0.0.0:5353";
inline constexpr std::chrono::seconds DEFAULT_QUERY_TIMEOUT{30};

struct ConnConfig {
  net::SocketAddr bind_addr;             // usually 0.0.0.0:5353 or [::]:5353
  std::vector<std::string> local_names;  // names we answer for (with a trailing "." or not)
  // Addresses we answer with; empty: those of the machine's interfaces of the socket's family.
  std::vector<net::IpAddr> local_addrs;
  // Where questions and answers go; default: 224.0.0.251:<bind port> or [ff02::fb]:<bind port>.
  std::optional<net::SocketAddr> group;
  std::chrono::milliseconds deadline = DEFAULT_QUERY_TIMEOUT;  // per query
  // Join the group on this interface address (IPv4) / index (IPv6); default: the system's choice.
  std::optional<net::IpAddr> interface_v4;
  unsigned interface_v6 = 0;
  bool multicast_loop = true;  // hear our own host (needed when two agents share the machine)
};

struct Answer {
  std::string name;      // the record's owner name as received
  net::IpAddr addr;      // from the A or AAAA record
  net::SocketAddr from;  // the responder
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // Opens and joins; the text says what failed (bind, join). Starts its receive task on `ex`.
  static net::NetResult<std::shared_ptr<Conn>> open(boost::asio::any_io_executor ex, ConnConfig cfg);
  virtual ~Conn() = default;
  // Resolves `name`; ends early with an error when `close_signal` gets a value or closes.
  virtual boost::asio::awaitable<net::NetResult<Answer>> query(std::string name,
                                                               util::BroadcastReceiver<util::Unit> close_signal) = 0;
  virtual boost::asio::awaitable<net::NetResult<Answer>> query(std::string name) = 0;
  // Fails pending queries with "mDNS: connection closed", stops answering. Second close: error.
  virtual boost::asio::awaitable<net::NetResult<void>> close() = 0;
  virtual net::NetResult<net::SocketAddr> local_addr() const = 0;
};

// For an agent: Disabled → no connection; QueryOnly → no local names; QueryAndGather → answers for
// `own_name`. `dest` empty means "0.0.0.0:5353". Errors: ParseIp for an unparsable address, Mdns
// with the connection's error text. Logs "mDNS is using {} as dest_addr" (target glacis::mdns).
IceResult<std::shared_ptr<Conn>> create_mdns_conn(boost::asio::any_io_executor ex, MulticastDnsMode mode,
                                                  std::string own_name, std::string dest);

// Ends with ".local" and has exactly one '.' (byte-exact).
bool is_valid_mdns_host_name(std::string_view name);

// ---- the wire format, exposed for tests and the fuzzer
struct Question {
  std::string name;
  std::uint16_t type;  // 1 = A, 28 = AAAA, 255 = ANY
};
struct Record {
  std::string name;
  std::uint16_t type;
  std::uint32_t ttl;
  std::vector<std::uint8_t> data;
};
struct Packet {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;  // answer + authority + additional sections
};
std::optional<Packet> parse_packet(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> build_query(std::string_view name);
std::vector<std::uint8_t> build_answer(std::string_view name, const std::vector<net::IpAddr>& addrs);

}  // namespace glacis::mdns
