/*
 * Collects the local candidates of one gathering run and holds the 1:1 NAT mapping that can
 * replace their addresses. The run spawns a task per requested candidate type on the agent's
 * executor, and the reflexive and relay steps fan out again into a task per server or network
 * type, with nested wait groups joining them. A task binds or dials a connection, learns the
 * address to advertise, wraps both in a candidate and hands it to the agent. A failure is logged
 * or dropped and costs just that attempt. Until a candidate or a TURN client has taken over the
 * connection, the task that opened it must close it.
 */
#include "agent/agent_gather.hpp"

#include <algorithm>
#include <chrono>
#include <spdlog/fmt/fmt.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "turn/client.hpp"
#include "turn/turn_tcp_packet_conn.hpp"
#include "turn/turn_tls_packet_conn.hpp"
#include "util/spawn.hpp"
#include "stun/query.hpp"

namespace glacis {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {
auto log_gather() { return logger(kLogGather); }

// Accepts a bare address literal and nothing else: a host name or an address with a port yields
// nullopt. The error_code overload keeps bad configuration text from throwing.
std::optional<net::IpAddr> parse_ip_exact(const std::string& s) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(s, ec);
  if (ec) return std::nullopt;
  return a;
}

std::string role(const GatherParams& p) { return p.agent->role_label(); }

bool contains(const std::vector<CandidateType>& v, CandidateType t) { return std::find(v.begin(), v.end(), t) != v.end(); }
}  // namespace

// ------------------------------------------------------------------------------------------------
// 1:1 NAT mapper

IceResult<void> add_local_mapping(IpFamilyMapping& m, const net::IpAddr& local, const net::IpAddr& external) {
  // A family holds either one sole address or a table of pairs, never both. This check covers a
  // pair that follows a sole address; new_ext_ip_mapper covers the reverse order.
  if (m.sole) return ice_fail(IceErrorKind::ErrInvalidNat1to1IpMapping);
  // The key is the address printed back from its parsed form, not the configured text, so two
  // spellings of one IPv6 address collide here and the second is rejected as a duplicate.
  auto key = local.to_string();
  if (m.table.contains(key)) return ice_fail(IceErrorKind::ErrInvalidNat1to1IpMapping);
  m.table.emplace(std::move(key), external);
  return {};
}

// A sole address answers for whatever local address is asked about, without looking at it.
// Otherwise the table decides, and a local address without an entry gives
// ErrExternalMappedIpNotFound, which callers log before choosing their own fallback.
IceResult<net::IpAddr> lookup_external_ip(const IpFamilyMapping& m, const net::IpAddr& local) {
  if (m.sole) return *m.sole;
  // Printing and parsing again brings the address to the same text form that add_local_mapping
  // used for its keys; a key built in another way would miss its entry.
  auto reparsed = parse_ip_exact(local.to_string());
  if (!reparsed) return ice_fail(IceErrorKind::ErrInvalidNat1to1IpMapping);
  if (auto it = m.table.find(reparsed->to_string()); it != m.table.end()) return it->second;
  return ice_fail(IceErrorKind::ErrExternalMappedIpNotFound);
}

IceResult<net::IpAddr> ExtIpMapper::find_external_ip(const net::IpAddr& local) const {
  return lookup_external_ip(local.is_v4() ? ipv4 : ipv6, local);
}

IceResult<std::shared_ptr<ExtIpMapper>> new_ext_ip_mapper(CandidateType type, const std::vector<std::string>& ips) {
  // An empty list is a success that holds a null pointer, so callers must test the pointer as well
  // as the result. It comes before the type check, so an unsupported type is no error when nothing
  // is to be mapped.
  if (ips.empty()) return std::shared_ptr<ExtIpMapper>{};
  // An unspecified type means Host from here on. The mapper stores the settled type, and later
  // decisions read it from there rather than from the configuration.
  if (type == CandidateType::Unspecified) type = CandidateType::Host;
  if (type != CandidateType::Host && type != CandidateType::ServerReflexive) {
    return ice_fail(IceErrorKind::ErrUnsupportedNat1to1IpCandidateType);
  }
  auto m = std::make_shared<ExtIpMapper>();
  m->candidate_type = type;
  // Each entry is "external" or "external/local". The first form sets the sole address of its
  // family, the second adds one table row. The first bad entry fails the whole list, so no partly
  // filled mapper is returned.
  for (const auto& text : ips) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Splits at each slash and keeps empty pieces: "a" gives one part, "a/b" two, and "a/b/c"
    // three, which the size check below rejects.
    for (;;) {
      auto slash = text.find('/', start);
      parts.push_back(text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    if (parts.size() > 2) return ice_fail(IceErrorKind::ErrInvalidNat1to1IpMapping);
    auto ext = parse_ip_exact(parts[0]);
    if (!ext) return ice_fail(IceErrorKind::ErrInvalidNat1to1IpMapping);
    // The external address picks the family, and the two families are filled independently: a sole
    // IPv4 address may stand beside a table of IPv6 pairs.
    auto& fam = ext->is_v4() ? m->ipv4 : m->ipv6;
    if (parts.size() == 1) {
      // A sole address must be the only entry of its family, so a second one, or one that comes
      // after a pair, is refused.
      if (fam.sole || !fam.table.empty()) return ice_fail(IceErrorKind::ErrInvalidNat1to1IpMapping);
      fam.sole = *ext;
    } else {
      auto local = parse_ip_exact(parts[1]);
      // Both sides of a pair must be of one family, because find_external_ip picks the mapping by
      // the local address's family and would never find a mixed pair.
      if (!local || local->is_v4() != ext->is_v4()) return ice_fail(IceErrorKind::ErrInvalidNat1to1IpMapping);
      if (auto r = add_local_mapping(fam, *local, *ext); !r) return std::unexpected(r.error());
    }
  }
  return m;
}

// Builds the mapper, then refuses combinations in which it could have no effect, so that a useless
// mapping shows up as a configuration error instead of being silently ignored during gathering.
IceResult<std::shared_ptr<ExtIpMapper>> build_ext_ip_mapper(const std::vector<std::string>& ips, CandidateType type,
                                                            MulticastDnsMode mode,
                                                            const std::vector<CandidateType>& candidate_types) {
  auto m = new_ext_ip_mapper(type, ips);
  // Passes on both an error and the null mapper of an empty list; the checks below dereference the
  // pointer.
  if (!m || !*m) return m;
  if ((*m)->candidate_type == CandidateType::Host) {
    // In this mode host candidates carry the mDNS name in place of an address, so a mapped host
    // address would never be advertised.
    if (mode == MulticastDnsMode::QueryAndGather) return ice_fail(IceErrorKind::ErrMulticastDnsWithNat1to1IpMapping);
    // Without Host among the requested types run_gathering starts no host step, and nothing would
    // read the mapping. The server-reflexive check below has the same ground.
    if (!contains(candidate_types, CandidateType::Host)) return ice_fail(IceErrorKind::ErrIneffectiveNat1to1IpMappingHost);
  }
  if ((*m)->candidate_type == CandidateType::ServerReflexive &&
      !contains(candidate_types, CandidateType::ServerReflexive)) {
    return ice_fail(IceErrorKind::ErrIneffectiveNat1to1IpMappingSrflx);
  }
  return m;
}

// ------------------------------------------------------------------------------------------------
// The run

asio::awaitable<void> set_gathering_state(std::shared_ptr<SenderSlot<AgentEvent>> tx, GatheringCell cell,
                                          GatheringState s) {
  // The empty CandidateMsg marks the end of candidates. It is sent before the cell changes, so the
  // state does not read Complete while the send is still pending, and a repeated Complete sends no
  // second marker.
  if (s == GatheringState::Complete && cell->load() != static_cast<std::uint8_t>(GatheringState::Complete)) {
    co_await tx->send(AgentEvent{CandidateMsg{}});
  }
  cell->store(static_cast<std::uint8_t>(s));
}

namespace {
// Ties a gathering step to the run's wait group, so the steps themselves need not know of it. The
// share is given back once the step has ended, including the tasks that step waited for.
asio::awaitable<void> run_step(asio::awaitable<void> step, util::WaitGroup::Share share) {
  co_await std::move(step);
  share.release();
}
}  // namespace

// Moves the state to Gathering, runs the requested steps side by side and reports Complete when
// the group is done. An empty type list goes straight from one state to the other. Each step gets
// its own copy of the parameters.
asio::awaitable<void> run_gathering(GatherParams p) {
  co_await set_gathering_state(p.candidate_tx, p.gathering_state, GatheringState::Gathering);
  util::WaitGroup wg;
  auto ex = p.agent->ex;
  for (auto t : p.candidate_types) {
    switch (t) {
      case CandidateType::Host:
        // wg.add() is evaluated while the task is being spawned, so the group already counts all
        // the steps when wait() is reached, even if none has begun to run.
        util::spawn(ex, run_step(gather_host_candidates(p), wg.add()), "gather host");
        break;
      case CandidateType::ServerReflexive:
        util::spawn(ex, run_step(gather_srflx_candidates(p), wg.add()), "gather srflx");
        // A server-reflexive mapping adds to the STUN queries and does not replace them; both
        // steps run, each on sockets of its own.
        if (p.ext_ip_mapper && p.ext_ip_mapper->candidate_type == CandidateType::ServerReflexive) {
          util::spawn(ex, run_step(gather_candidates_srflx_mapped(p), wg.add()), "gather srflx mapped");
        }
        break;
      case CandidateType::Relay:
        util::spawn(ex, run_step(gather_relay_candidates(p), wg.add()), "gather relay");
        break;
      default: break;
    }
  }
  co_await wg.wait();
  co_await set_gathering_state(p.candidate_tx, p.gathering_state, GatheringState::Complete);
}

// ------------------------------------------------------------------------------------------------
// Host candidates

asio::awaitable<void> gather_host_candidates(GatherParams p) {
  auto log = log_gather();
  auto ips = co_await gather::local_interface_ips(p.network, p.interface_filter, p.ip_filter, p.network_types,
                                                p.include_loopback);
  for (const auto& ip : ips) {
    // Only the advertised address is mapped. The socket is still bound to the interface's own
    // address, since the external one belongs to the NAT. If no mapping is found, the interface
    // address is advertised after a warning.
    net::IpAddr mapped = ip;
    if (p.mdns_mode != MulticastDnsMode::QueryAndGather && p.ext_ip_mapper &&
        p.ext_ip_mapper->candidate_type == CandidateType::Host) {
      if (auto ext = p.ext_ip_mapper->find_external_ip(ip)) mapped = *ext;
      else log->warn("[{}]: 1:1 NAT mapping is enabled but no external IP is found for {}", role(p), ip.to_string());
    }
    const std::string address =
        p.mdns_mode == MulticastDnsMode::QueryAndGather ? p.mdns_name : mapped.to_string();
    auto sock = co_await gather::bind_udp_in_port_range(p.network, p.port_max, p.port_min, net::SocketAddr(ip, 0));
    if (!sock) {
      log->warn("[{}]: could not listen {} {}: {}", role(p), "udp", ip.to_string(), sock.error().display());
      continue;
    }
    auto conn = *sock;
    // The bind asked for port 0, so the port actually obtained has to be read back from the
    // socket. It is advertised unchanged even beside a mapped address, which relies on the NAT
    // keeping port numbers.
    auto la = conn->local_addr();
    if (!la) {
      log->warn("[{}]: could not get local addr: {}", role(p), la.error().message());
      co_await conn->close();
      continue;
    }
    HostCandidateConfig cfg;
    cfg.base.network = "udp";
    cfg.base.address = address;
    cfg.base.port = la->port();
    cfg.base.component = 1;
    cfg.base.conn = conn;
    auto made = make_host_candidate(std::move(cfg));
    if (!made) {
      log->warn("[{}]: Failed to create host candidate: {} {} {}: {}", role(p), "udp", mapped.to_string(), la->port(),
                made.error().display());
      co_await conn->close();
      continue;
    }
    if (p.mdns_mode == MulticastDnsMode::QueryAndGather) {
      // The candidate's address is a name at this point, so the real interface address is set on
      // it separately, before the agent gets to see the candidate.
      if (auto r = (*made)->set_resolved_ip(ip); !r) {
        log->warn("[{}]: Failed to create host candidate: {} {} {}: {}", role(p), "udp", mapped.to_string(), la->port(),
                  r.error().debug());
        co_await conn->close();
        continue;
      }
    }
    co_await p.agent->add_local_candidate(*made);
  }
}

// ------------------------------------------------------------------------------------------------
// Server-reflexive candidates

namespace {
// A server that never answers costs its task this long after resolution and binding.
constexpr std::chrono::milliseconds kStunWait{5000};

// The wildcard address with port 0 in the wanted family. The reflexive sockets start from it
// because they are not tied to one interface.
net::SocketAddr unspecified(bool ipv4) {
  return ipv4 ? net::SocketAddr(asio::ip::address_v4::any(), 0) : net::SocketAddr(asio::ip::address_v6::any(), 0);
}

// One (URL, network type) task. STUN and TURN URLs are asked over UDP, whatever their transport: a
// TURN server answers Binding requests too.
asio::awaitable<void> gather_srflx_via_url(GatherParams p, IceUrl url, NetworkType type, util::WaitGroup::Share share) {
  auto log = log_gather();
  const std::string network(network_type_text(type));
  const bool ipv4 = type == NetworkType::Udp4;
  const std::string server_text = fmt::format("{}:{}", url.host, url.port);
  // The server is resolved in the family of the network type, matching the family of the socket
  // bound below. A server without an address in that family ends this task, while the task for the
  // other family goes on.
  const auto want = ipv4 ? net::IpVersion::V4 : net::IpVersion::V6;
  auto server = co_await p.network->resolve(server_text, want);
  if (!server) {
    log->warn("[{}]: failed to resolve stun host: {}: {}", role(p), server_text, server.error().message());
    co_return;
  }
  const auto any = unspecified(ipv4);
  auto sock = co_await gather::bind_udp_in_port_range(p.network, p.port_max, p.port_min, any);
  if (!sock) {
    log->warn("[{}]: Failed to listen for {}: {}", role(p), socket_addr_text(*server), sock.error().display());
    co_return;
  }
  auto conn = *sock;
  auto clock = p.network->clock();
  const net::SocketAddr server_addr = *server;
  // The query goes out on the very socket the candidate will use: the NAT's mapping belongs to
  // that socket's address and port, so an answer obtained through another socket would not
  // describe this one.
  auto mapped = co_await stun::query_mapped_address(conn, clock, server_addr, kStunWait);
  if (!mapped) {
    log->warn("[{}]: could not get server reflexive address {} {}: {}", role(p), network, url.to_string(),
              mapped.error().display());
    co_await conn->close();
    co_return;
  }
  auto la = conn->local_addr();
  if (!la) {
    co_await conn->close();
    co_return;
  }
  SrflxCandidateConfig cfg;
  cfg.base.network = network;
  cfg.base.address = mapped->address().to_string();
  cfg.base.port = mapped->port();
  cfg.base.component = 1;
  cfg.base.conn = conn;
  // The advertised address is the one the server saw; the socket's own local address and port go
  // along as the related address.
  cfg.related_address = la->address().to_string();
  cfg.related_port = la->port();
  auto made = make_srflx_candidate(std::move(cfg));
  if (!made) {
    log->warn("[{}]: Failed to create server reflexive candidate: {} {} {}: {}", role(p), network,
              mapped->address().to_string(), mapped->port(), made.error().debug());
    co_await conn->close();
    co_return;
  }
  co_await p.agent->add_local_candidate(*made);
  // Released after the agent has taken the candidate, so the parent's wait(), and with it the
  // end-of-candidates marker, cannot overtake this candidate.
  share.release();
}

// Builds a reflexive candidate without asking a server: the address comes from the configured
// mapping and the port is the socket's own, so the NAT is taken to forward ports one to one.
asio::awaitable<void> gather_srflx_mapped_one(GatherParams p, NetworkType type, util::WaitGroup::Share share) {
  auto log = log_gather();
  const std::string network(network_type_text(type));
  const bool ipv4 = type == NetworkType::Udp4;
  const auto any = unspecified(ipv4);
  auto sock = co_await gather::bind_udp_in_port_range(p.network, p.port_max, p.port_min, any);
  if (!sock) {
    log->warn("[{}]: Failed to listen {}: {}", role(p), network, sock.error().display());
    co_return;
  }
  auto conn = *sock;
  auto la = conn->local_addr();
  if (!la) {
    co_await conn->close();
    co_return;
  }
  const auto& mapping = la->address().is_v4() ? p.ext_ip_mapper->ipv4 : p.ext_ip_mapper->ipv6;
  auto ext = lookup_external_ip(mapping, la->address());
  if (!ext) {
    log->warn("[{}]: 1:1 NAT mapping is enabled but no external IP is found for {}: {}", role(p),
              socket_addr_text(*la), ext.error().display());
    co_await conn->close();
    co_return;
  }
  SrflxCandidateConfig cfg;
  cfg.base.network = network;
  cfg.base.address = ext->to_string();
  cfg.base.port = la->port();
  cfg.base.component = 1;
  cfg.base.conn = conn;
  cfg.related_address = la->address().to_string();
  cfg.related_port = la->port();
  auto made = make_srflx_candidate(std::move(cfg));
  if (!made) {
    log->warn("[{}]: Failed to create server reflexive candidate: {} {} {}: {}", role(p), network, ext->to_string(),
              la->port(), made.error().display());
    co_await conn->close();
    co_return;
  }
  co_await p.agent->add_local_candidate(*made);
  share.release();
}
}  // namespace

// Starts one task for each pair of UDP network type and usable URL. With udp4, udp6 and tcp4, two
// stun URLs and one turns URL, that makes 2 x 2 = 4 tasks. They wait at the same time, so several
// silent servers cost about one STUN wait, not their sum.
asio::awaitable<void> gather_srflx_candidates(GatherParams p) {
  util::WaitGroup wg;
  for (auto type : p.network_types) {
    if (network_type_is_tcp(type)) continue;
    for (const auto& url : p.urls) {
      // A turns: (or stuns:) port speaks TLS: a plain UDP Binding request there is never answered
      // and would hold the run for the whole STUN wait.
      if (url.scheme == SchemeType::Turns || url.scheme == SchemeType::Stuns) continue;
      util::spawn(p.agent->ex, gather_srflx_via_url(p, url, type, wg.add()), "gather srflx via url");
    }
  }
  co_await wg.wait();
}

// Needs one socket per UDP network type and no URL. Without a mapper there is nothing to advertise
// and the step ends at once.
asio::awaitable<void> gather_candidates_srflx_mapped(GatherParams p) {
  if (!p.ext_ip_mapper) co_return;
  util::WaitGroup wg;
  for (auto type : p.network_types) {
    if (network_type_is_tcp(type)) continue;
    util::spawn(p.agent->ex, gather_srflx_mapped_one(p, type, wg.add()), "gather srflx mapped");
  }
  co_await wg.wait();
}

// ------------------------------------------------------------------------------------------------
// Relayed candidates

namespace {
// An allocation attempt gives up this long after its task started, so a TURN server that never
// answers (or a URL whose server is unreachable) cannot hold the gathering run for the whole
// retransmission schedule.
constexpr auto kRelayAttemptWait = std::chrono::seconds(10);

// The error in its diagnostic form: which kind it is and what it carries.
std::string net_error_debug(const net::NetError& e) {
  // A set error code decides the form; the free text is used only when there is none.
  if (e.code) return fmt::format("Io(\"{}\")", e.message());
  return fmt::format("Text(\"{}\")", e.text);
}

// A TCP connection to `server`, given up at `give_up` on the facility's clock.
asio::awaitable<net::NetResult<asio::ip::tcp::socket>> connect_tcp(asio::any_io_executor ex,
                                                                   std::shared_ptr<net::Clock> clock,
                                                                   net::SocketAddr server,
                                                                   net::Clock::MonoTime give_up) {
  asio::ip::tcp::socket s(ex);
  const asio::ip::tcp::endpoint ep(server.address(), server.port());
  // The race ends with the first operation that succeeds and cancels the other. as_tuple turns a
  // failed connect into an ordinary result; if it threw instead, it would not count as a success
  // and a refused connection would still wait for the timer.
  auto op = s.async_connect(ep, asio::as_tuple(asio::use_awaitable)) || clock->sleep_until(give_up);
  auto got = co_await std::move(op);
  // Index 1 means the timer finished first. The socket is a local variable, so returning here also
  // closes it.
  if (got.index() == 1) co_return std::unexpected(net::NetError::msg("deadline has elapsed"));
  auto [ec] = std::get<0>(got);
  if (ec) co_return std::unexpected(net::NetError{std::error_code(ec.value(), std::system_category()), ec.message()});
  co_return std::move(s);
}

asio::awaitable<void> gather_relay_via_url(GatherParams p, IceUrl url, std::string host_copy, std::string network,
                                           util::WaitGroup::Share share) {
  auto log = log_gather();
  const std::string server_text = fmt::format("{}:{}", url.host, url.port);
  auto clock = p.network->clock();
  // One absolute deadline for the whole attempt, shared by the stream connects and the allocation.
  // If an IPv4 connect fails after 4 s, about 6 s are left for IPv6 and the allocation together.
  const auto give_up = clock->now() + kRelayAttemptWait;
  std::shared_ptr<net::PacketConn> conn;
  bool reliable = false;
  if (url.scheme == SchemeType::Turn && url.proto == ProtoType::Udp) {
    // This socket only carries traffic to the TURN server, so it takes any free port and ignores
    // the configured port range. The server name is not resolved here but handed to the client as
    // text.
    auto sock = p.network->bind_udp(net::SocketAddr(asio::ip::address_v4::any(), 0));
    if (!sock) {
      log->warn("[{}]: Failed to listen due to error: {}", role(p), sock.error().message());
      co_return;
    }
    conn = *sock;
  } else if (url.scheme == SchemeType::Turn && url.proto == ProtoType::Tcp) {
    std::string last_error;
    // IPv4 is tried first, and IPv6 only if resolving, connecting or framing failed. last_error
    // keeps just the latest failure: after a refused IPv4 connect and a missing IPv6 address, the
    // log shows the IPv6 resolve error.
    for (auto version : {net::IpVersion::V4, net::IpVersion::V6}) {
      const int v = version == net::IpVersion::V4 ? 4 : 6;
      auto addr = co_await p.network->resolve(server_text, version);
      if (!addr) {
        last_error = fmt::format("resolve ipv{}: {}", v, net_error_debug(addr.error()));
        continue;
      }
      const net::SocketAddr server = *addr;
      auto stream = co_await connect_tcp(p.agent->ex, clock, server, give_up);
      if (!stream) {
        last_error = fmt::format("tcp connect {}: {}", socket_addr_text(server), stream.error().message());
        continue;
      }
      boost::system::error_code ec;
      stream->set_option(asio::ip::tcp::no_delay(true), ec);  // a failure only costs latency
      auto framed = turn::new_turn_tcp_conn(std::move(*stream), server);
      if (!framed) {
        last_error = fmt::format("packet conn: {}", net_error_debug(framed.error()));
        continue;
      }
      conn = *framed;
      break;
    }
    if (!conn) {
      log->warn("[{}]: TURN TCP nepavyko {}: {}", role(p), server_text, last_error.empty() ? "unknown" : last_error);
      co_return;
    }
    reliable = true;
  } else if (url.scheme == SchemeType::Turns && url.proto == ProtoType::Tcp) {
    std::string last_error;
    for (auto version : {net::IpVersion::V4, net::IpVersion::V6}) {
      const int v = version == net::IpVersion::V4 ? 4 : 6;
      auto addr = co_await p.network->resolve(server_text, version);
      if (!addr) {
        last_error = fmt::format("resolve ipv{}: {}", v, net_error_debug(addr.error()));
        continue;
      }
      const net::SocketAddr server = *addr;
      // The host name goes along with the resolved address because the address alone no longer
      // tells which name the TLS session is for. Connect and handshake race the shared deadline as
      // one operation.
      auto dial = turn::dial_turn_tls(p.agent->ex, server, host_copy);
      auto op = std::move(dial) || clock->sleep_until(give_up);
      auto got = co_await std::move(op);
      if (got.index() == 1) {
        last_error = fmt::format("turns tls {}: {}", socket_addr_text(server), "deadline has elapsed");
        continue;
      }
      auto tls = std::get<0>(std::move(got));
      if (!tls) {
        last_error = fmt::format("turns tls {}: {}", socket_addr_text(server), net_error_debug(tls.error()));
        continue;
      }
      conn = *tls;
      break;
    }
    if (!conn) {
      log->warn("[{}]: TURNS (TLS) nepavyko {}: {}", role(p), server_text, last_error.empty() ? "unknown" : last_error);
      co_return;
    }
    reliable = true;
  } else {
    // Other combinations end here, for example a turns URL with UDP as its transport.
    log->warn("[{}]: Unable to handle URL in relay gathering {}", role(p), url.to_string());
    co_return;
  }
  // The local end of the connection to the server, read before the client is built; it becomes the
  // related address of the relay candidate.
  auto la = conn->local_addr();
  if (!la) {
    co_await conn->close();
    co_return;
  }
  turn::ClientConfig cfg;
  cfg.turn_server_addr = server_text;
  cfg.username = url.username;
  cfg.password = url.password;
  cfg.conn = conn;
  cfg.net = p.network;
  // True for the TCP and TLS connections and false for UDP, so the client knows which kind of
  // transport it runs on.
  cfg.reliable = reliable;
  auto made = co_await turn::Client::create(std::move(cfg));
  if (!made) {
    log->warn("[{}]: Failed to build new TURN client {} {}\n", role(p), server_text, made.error().message());
    // No client exists yet, so the connection is closed directly. Once one has been created, the
    // failure paths close the client instead.
    co_await conn->close();
    co_return;
  }
  auto client = *made;
  if (auto l = client->listen(); !l) {
    co_await client->close();
    log->warn("[{}]: Failed to listen on TURN client {} {}", role(p), server_text, l.error().message());
    co_return;
  }
  // Takes the deadline fixed at the start of the task, not a fresh 10 s, so time already spent on
  // connecting shortens the wait for the allocation.
  auto relayed = co_await client->allocate(give_up);
  if (!relayed) {
    co_await client->close();
    log->warn("[{}]: Failed to allocate on TURN client {} {}", role(p), server_text, relayed.error().message());
    co_return;
  }
  auto relay_conn = *relayed;
  // For the relayed connection the local address is the one allocated on the server, which is what
  // remote peers send to; la is the near end of the link to that server.
  const auto ra = relay_conn->local_addr().value();
  RelayCandidateConfig rc;
  rc.base.network = network;
  rc.base.address = ra.address().to_string();
  rc.base.port = ra.port();
  rc.base.component = 1;
  rc.base.conn = relay_conn;
  rc.related_address = la->address().to_string();
  rc.related_port = la->port();
  // The candidate gets the client along with the relayed connection, because the allocation lives
  // in that client.
  rc.turn_client = client;
  auto cand = make_relay_candidate(std::move(rc));
  if (!cand) {
    log->warn("[{}]: Failed to create relay candidate: {} {} {}: {}", role(p), network, ra.address().to_string(),
              ra.port(), cand.error().display());
    co_await relay_conn->close();
    co_return;
  }
  co_await p.agent->add_local_candidate(*cand);
  share.release();
}
}  // namespace

// Starts one task per TURN URL and skips STUN URLs before looking at credentials, so these need
// none. The network types are not consulted here.
asio::awaitable<void> gather_relay_candidates(GatherParams p) {
  util::WaitGroup wg;
  for (const auto& url : p.urls) {
    if (url.scheme != SchemeType::Turn && url.scheme != SchemeType::Turns) continue;
    if (url.username.empty()) {
      log_gather()->error("[{}]:Failed to gather relay candidates: {}", role(p),
                          ice_error_name(IceErrorKind::ErrUsernameEmpty));
      co_return;
    }
    if (url.password.empty()) {
      log_gather()->error("[{}]: Failed to gather relay candidates: {}", role(p),
                          ice_error_name(IceErrorKind::ErrPasswordEmpty));
      co_return;
    }
    // The candidate is labelled udp4 whatever the URL's transport, since TCP or TLS concerns only
    // the link between the agent and the server, not the relayed traffic.
    util::spawn(p.agent->ex, gather_relay_via_url(p, url, url.host, "udp4", wg.add()), "gather relay via url");
  }
  co_await wg.wait();
}

}  // namespace glacis
