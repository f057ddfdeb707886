/*
 * Builds ICE candidates, writes them as candidate lines, reads such lines back, and keeps each
 * candidate's live state. parse_candidate_line splits and checks the text, then calls one of the
 * make functions, which work out address and network type and create a CandidateBase. That object
 * computes foundation and priority on demand unless fixed values were given, sends through its
 * socket and stamps the times of traffic. A host candidate's address may be set after
 * construction, so the socket address sits behind addr_m_ and the network type is atomic.
 */
#include "candidate/candidate.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <limits>

#include "rand/rand.hpp"
#include "util/crc.hpp"

namespace glacis {
namespace asio = boost::asio;

// These words go into the candidate line and into the foundation hash, and parse_candidate_line
// compares against the same four. Changing one breaks the round trip and alters computed
// foundations.
std::string_view fmt_candidate_type(CandidateType t) {
  switch (t) {
    case CandidateType::Host: return "host";
    case CandidateType::ServerReflexive: return "srflx";
    case CandidateType::PeerReflexive: return "prflx";
    case CandidateType::Relay: return "relay";
    default: return "Unknown candidate type";
  }
}

std::string_view network_type_text(NetworkType t) {
  switch (t) {
    case NetworkType::Udp4: return "udp4";
    case NetworkType::Udp6: return "udp6";
    case NetworkType::Tcp4: return "tcp4";
    case NetworkType::Tcp6: return "tcp6";
    default: return "unspecified";
  }
}

// The candidate line carries only the transport; the reader gets the family back from the address,
// through determine_network_type.
std::string_view network_type_short(NetworkType t) {
  switch (t) {
    case NetworkType::Udp4: case NetworkType::Udp6: return "udp";
    case NetworkType::Tcp4: case NetworkType::Tcp6: return "tcp";
    default: return "Unspecified";
  }
}

bool network_type_is_tcp(NetworkType t) { return t == NetworkType::Tcp4 || t == NetworkType::Tcp6; }
bool network_type_is_ipv4(NetworkType t) { return t == NetworkType::Udp4 || t == NetworkType::Tcp4; }
bool network_type_is_ipv6(NetworkType t) { return t == NetworkType::Udp6 || t == NetworkType::Tcp6; }

std::string_view tcp_type_text(TcpType t) {
  switch (t) {
    case TcpType::Active: return "active";
    case TcpType::Passive: return "passive";
    case TcpType::SimultaneousOpen: return "so";
    default: return "unspecified";
  }
}

// An unknown word is not an error: it becomes Unspecified, which format_candidate_line then leaves
// out.
TcpType tcp_type_from_text(std::string_view s) {
  if (s == "active") return TcpType::Active;
  if (s == "passive") return TcpType::Passive;
  if (s == "so") return TcpType::SimultaneousOpen;
  return TcpType::Unspecified;
}

IceResult<NetworkType> determine_network_type(std::string_view network, const net::IpAddr& ip) {
  // Only the first three characters decide; ASCII lower-casing is enough for "udp"/"tcp" (a
  // non-ASCII character can never lower-case to one of these letters).
  if (network.size() < 3) return ice_fail(IceErrorKind::ErrDetermineNetworkType);
  char p[3];
  for (int i = 0; i < 3; ++i) {
    char c = network[static_cast<std::size_t>(i)];
    p[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view pre(p, 3);
  const bool v4 = ip.is_v4();
  // The family comes from the address and not from the text, so "udp4" with an IPv6 address gives
  // Udp6.
  if (pre == "udp") return v4 ? NetworkType::Udp4 : NetworkType::Udp6;
  if (pre == "tcp") return v4 ? NetworkType::Tcp4 : NetworkType::Tcp6;
  return ice_fail(IceErrorKind::ErrDetermineNetworkType);
}

std::vector<NetworkType> standard_network_types() { return {NetworkType::Udp4, NetworkType::Udp6}; }
std::vector<CandidateType> standard_candidate_types() {
  // Peer-reflexive is absent because such candidates are discovered by connectivity checks, not
  // gathered.
  return {CandidateType::Host, CandidateType::ServerReflexive, CandidateType::Relay};
}

// Packs type preference, local preference and component into one number, highest weight first. A
// UDP host candidate with component 1 gets (126 << 24) + (65535 << 8) + 255 = 2130706431.
std::uint32_t compute_priority(CandidateType type, NetworkType net, TcpType tcp, std::uint16_t component) {
  std::uint32_t type_pref = 0;
  switch (type) {
    case CandidateType::Host: type_pref = 126; break;
    case CandidateType::PeerReflexive: type_pref = 110; break;
    case CandidateType::ServerReflexive: type_pref = 100; break;
    // Relay lands here together with any unlisted type, so relayed paths rank below all others.
    default: type_pref = 0;
  }
  std::uint32_t local_pref = 65535;
  if (network_type_is_tcp(net)) {
    // RFC 6544 §4.2: direction preference by candidate kind and TCP type.
    std::uint32_t dir = 0;
    const bool host_like = type == CandidateType::Host || type == CandidateType::Relay;
    const bool reflexive = type == CandidateType::ServerReflexive || type == CandidateType::PeerReflexive;
    if (host_like || reflexive) {
      switch (tcp) {
        case TcpType::Active: dir = host_like ? 6 : 4; break;
        case TcpType::Passive: dir = host_like ? 4 : 2; break;
        // Simultaneous open ranks lowest for host and relay candidates but highest for reflexive
        // ones, the reverse of active against passive.
        case TcpType::SimultaneousOpen: dir = host_like ? 2 : 6; break;
        default: dir = 0;
      }
    }
    // The direction takes the top three bits of the 16-bit local preference and 8191 fills the
    // lower thirteen. Active on a host candidate gives (6 << 13) + 8191 = 57343, below the 65535
    // of UDP, so UDP wins within the same type.
    local_pref = (dir << 13) + 8191;
  }
  return (type_pref << 24) + (local_pref << 8) + (256u - component);  // wraps in uint32 by design
}

// The reflected Castagnoli polynomial; another one would change each computed foundation.
std::uint32_t crc32c(std::span<const std::uint8_t> data) { return util::crc32_reflected<0x82F63B78u>(data); }

std::string compute_foundation(CandidateType type, std::string_view address, NetworkType net) {
  std::string buf;
  buf.append(fmt_candidate_type(type)).append(address).append(network_type_text(net));
  return std::to_string(crc32c(std::span(reinterpret_cast<const std::uint8_t*>(buf.data()), buf.size())));
}

// ---------------------------------------------------------------------------------------------
CandidateBase::CandidateBase(Init in)
    : id_(in.id.empty() ? random_candidate_id() : std::move(in.id)),
      network_type_(static_cast<std::uint8_t>(in.network_type)),
      type_(in.candidate_type),
      component_(in.component),
      address_(std::move(in.address)),
      port_(in.port),
      related_(std::move(in.related_address)),
      tcp_type_(in.tcp_type),
      socket_address_(in.socket_address),
      conn_(std::move(in.conn)),
      closed_signal_(std::make_shared<ClosedSignalSlot>()),
      fixed_foundation_(std::move(in.fixed_foundation)),
      fixed_priority_(in.fixed_priority),
      network_text_(std::move(in.network_text)),
      turn_client_(std::move(in.turn_client)) {}

NetworkType CandidateBase::network_type() const {
  // The acquire load pairs with the release store in set_resolved_ip. The range check below keeps
  // an unexpected byte from being cast to an enumerator that does not exist.
  auto v = network_type_.load(std::memory_order_acquire);
  return v > 4 ? NetworkType::Unspecified : static_cast<NetworkType>(v);
}

std::string CandidateBase::display() const {
  std::string s;
  s.append(network_type_text(network_type())).append(" ").append(fmt_candidate_type(type_)).append(" ");
  s.append(address_).append(":").append(std::to_string(port_));
  if (related_) s.append(" related ").append(related_->address).append(":").append(std::to_string(related_->port));
  return s;
}

std::string CandidateBase::foundation() const {
  // A parsed candidate keeps the foundation from its line, so writing it out again gives the
  // peer's value and not one computed here.
  if (!fixed_foundation_.empty()) return fixed_foundation_;
  return compute_foundation(type_, address_, network_type());
}

std::uint32_t CandidateBase::priority() const {
  // Zero means "not fixed", so a line that carries priority 0 gets a computed one.
  if (fixed_priority_ != 0) return fixed_priority_;
  return compute_priority(type_, network_type(), tcp_type_, component());
}

std::string CandidateBase::format_candidate_line() const {
  std::string s = foundation();
  s.append(" ").append(std::to_string(component()));
  s.append(" ").append(network_type_short(network_type()));
  s.append(" ").append(std::to_string(priority()));
  s.append(" ").append(address_);
  s.append(" ").append(std::to_string(port_));
  s.append(" typ ").append(fmt_candidate_type(type_));
  if (tcp_type_ != TcpType::Unspecified) s.append(" tcptype ").append(tcp_type_text(tcp_type_));
  // An empty related address is left out: "raddr  rport 0" would be a line that no parser (ours
  // included) accepts, and without the extension the parser restores the same empty related address.
  if (related_ && !related_->address.empty())
    s.append(" raddr ").append(related_->address).append(" rport ").append(std::to_string(related_->port));
  return s;
}

net::SocketAddr CandidateBase::socket_addr() const {
  // Returns a copy taken under the lock, because set_resolved_ip may replace the address from
  // another thread.
  std::lock_guard lk(addr_m_);
  return socket_address_;
}

std::shared_ptr<net::Clock> CandidateBase::clock() const {
  // Until a clock has been set, times come from the system clock.
  if (auto c = clock_.load()) return c;
  return net::system_clock();
}

namespace {
std::int64_t ns_of(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
std::int64_t ns_of(net::Clock::MonoTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
std::chrono::system_clock::time_point wall_at(std::int64_t ns) {
  // The cast rounds towards zero to the clock's own tick, which may be coarser than a nanosecond.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
}
net::Clock::MonoTime mono_at(std::int64_t ns) {
  return net::Clock::MonoTime(std::chrono::duration_cast<net::Clock::Duration>(std::chrono::nanoseconds(ns)));
}
}  // namespace

std::chrono::system_clock::time_point CandidateBase::last_received_at() const { return wall_at(last_received_ns_.load()); }
std::chrono::system_clock::time_point CandidateBase::last_sent_at() const { return wall_at(last_sent_ns_.load()); }
net::Clock::MonoTime CandidateBase::last_received_mono() const { return mono_at(last_received_mono_ns_.load()); }
net::Clock::MonoTime CandidateBase::last_sent_mono() const { return mono_at(last_sent_mono_ns_.load()); }

// Stamps one direction with both wall and monotonic time. Each value is atomic on its own but the
// two are not stored as a unit, so a concurrent reader may see a new wall time beside an old
// monotonic one.
void CandidateBase::mark_seen(bool outbound) {
  auto c = clock();
  const auto wall = ns_of(c->wall_now());
  const auto mono = ns_of(c->now());
  if (outbound) {
    last_sent_ns_.store(wall);
    last_sent_mono_ns_.store(mono);
  } else {
    last_received_ns_.store(wall);
    last_received_mono_ns_.store(mono);
  }
}

asio::awaitable<IceResult<std::size_t>> CandidateBase::send_packet(std::vector<std::uint8_t> bytes,
                                                                   std::shared_ptr<IceCandidate> dest) {
  // A candidate without a socket reports success with 0 bytes, yet still counts as having sent.
  if (!conn_) {
    mark_seen(true);
    co_return std::size_t{0};
  }
  // The bytes were taken by value and live in the coroutine frame, so they stay valid until the
  // send completes. A failure returns before mark_seen and leaves the last-sent times alone.
  auto r = co_await conn_->send_to(bytes, dest->socket_addr());
  if (!r) co_return ice_fail(IceError::util(r.error().message()));
  mark_seen(true);
  co_return *r;
}

asio::awaitable<IceResult<void>> CandidateBase::close() {
  auto slot = closed_signal_;
  std::optional<util::BroadcastSender<util::Unit>> sender;
  {
    auto guard = co_await slot->lock.lock();
    if (!guard.owns_lock()) co_return ice_fail(IceErrorKind::ErrClosed);  // the close itself was cancelled
    // Taking the sender out under the lock lets only one caller go on to close; a later call finds
    // none and gets ErrClosed.
    sender = std::exchange(slot->sender, std::nullopt);
  }
  if (!sender) co_return ice_fail(IceErrorKind::ErrClosed);
  // This comes before the TURN client and the socket are closed, so the receive loop is told to
  // stop first.
  sender.reset();  // ends the receive loop
  if (turn_client_) co_await turn_client_->close();
  // A close error from the socket is discarded. The sender is already gone, so the close could not
  // be repeated anyway.
  if (conn_) (void)co_await conn_->close();
  co_return IceResult<void>{};
}

// Identity is what the candidate describes on the network: id, component, foundation and priority
// are not compared. The same address received again under another id or priority therefore still
// matches.
bool CandidateBase::same_as(const IceCandidate& o) const {
  return network_type() == o.network_type() && type_ == o.candidate_type() && address_ == o.address() &&
         port_ == o.port() && tcp_type_ == o.tcp_type() && related_ == o.related_address();
}

IceResult<void> CandidateBase::set_resolved_ip(const net::IpAddr& ip) {
  // The type is worked out before anything is stored, so an unusable network text leaves the
  // candidate unchanged.
  auto nt = determine_network_type(network_text_, ip);
  if (!nt) return ice_fail(nt.error());
  network_type_.store(static_cast<std::uint8_t>(*nt), std::memory_order_release);
  std::lock_guard lk(addr_m_);
  socket_address_ = net::SocketAddr(ip, port_);
  return {};
}

// ---------------------------------------------------------------------------------------------
namespace {

// The comparison is case-sensitive and looks at the last six characters only.
bool ends_with_local(std::string_view a) { return a.size() >= 6 && a.substr(a.size() - 6) == ".local"; }

// Standard text forms only: dotted quad, or an RFC 4291 IPv6 text (no zone id, no brackets).
std::optional<net::IpAddr> parse_ip(std::string_view s, std::string* why) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(s), ec);
  // make_address accepts a zone id such as "fe80::1%eth0", so the percent sign has to be refused
  // separately.
  if (ec || s.find('%') != std::string_view::npos) {
    if (why) *why = "invalid IP address syntax";
    return std::nullopt;
  }
  return a;
}

// Shared by the three non-host kinds, which need a literal address from the start. Both checks run
// before any move, so base is left intact on failure and is spent on success.
IceResult<std::shared_ptr<CandidateBase>> make_derived(CandidateType type, CandidateConfig& base, std::string related,
                                                       std::uint16_t rport, std::shared_ptr<TurnClientHandle> turn) {
  auto ip = parse_ip(base.address, nullptr);
  if (!ip) return ice_fail(IceErrorKind::ErrAddressParseFailed);
  auto nt = determine_network_type(base.network, *ip);
  if (!nt) return ice_fail(nt.error());
  CandidateBase::Init in;
  in.id = std::move(base.candidate_id);
  in.network_type = *nt;
  in.candidate_type = type;
  in.component = base.component;
  in.port = base.port;
  in.socket_address = net::SocketAddr(*ip, base.port);
  in.address = std::move(base.address);
  // Set even when the text is empty, so that on this point same_as matches a candidate with the
  // one parsed back from its line.
  in.related_address = RelatedAddress{std::move(related), rport};
  in.conn = std::move(base.conn);
  in.fixed_foundation = std::move(base.foundation);
  in.fixed_priority = base.priority;
  in.turn_client = std::move(turn);
  return std::make_shared<CandidateBase>(std::move(in));
}

}  // namespace

IceResult<std::shared_ptr<CandidateBase>> make_host_candidate(HostCandidateConfig cfg) {
  auto& b = cfg.base;
  CandidateBase::Init in;
  in.id = std::move(b.candidate_id);
  // A starting value that set_resolved_ip replaces; a ".local" candidate keeps it until its name
  // has been resolved.
  in.network_type = NetworkType::Udp4;
  in.candidate_type = CandidateType::Host;
  in.component = b.component;
  in.port = b.port;
  in.tcp_type = cfg.tcp_type;
  in.fixed_priority = b.priority;
  in.fixed_foundation = std::move(b.foundation);
  // Kept as text because the family is unknown until there is an address; set_resolved_ip combines
  // the two.
  in.network_text = b.network;
  in.conn = std::move(b.conn);
  // A ".local" name cannot be parsed as an address, so such a candidate is created without one and
  // waits for set_resolved_ip.
  const bool mdns_name = ends_with_local(b.address);
  std::optional<net::IpAddr> ip;
  if (!mdns_name) {
    std::string why;
    ip = parse_ip(b.address, &why);
    if (!ip) return ice_fail(IceError::parse_ip(why));
  }
  in.address = std::move(b.address);
  auto c = std::make_shared<CandidateBase>(std::move(in));
  if (ip) {
    // A literal address takes the same path as a resolved name, so a bad network text fails here,
    // whereas for a ".local" name it shows only at resolution.
    if (auto r = c->set_resolved_ip(*ip); !r) return ice_fail(r.error());
  }
  return c;
}

IceResult<std::shared_ptr<CandidateBase>> make_srflx_candidate(SrflxCandidateConfig cfg) {
  return make_derived(CandidateType::ServerReflexive, cfg.base, std::move(cfg.related_address), cfg.related_port, nullptr);
}
IceResult<std::shared_ptr<CandidateBase>> make_prflx_candidate(PrflxCandidateConfig cfg) {
  return make_derived(CandidateType::PeerReflexive, cfg.base, std::move(cfg.related_address), cfg.related_port, nullptr);
}
IceResult<std::shared_ptr<CandidateBase>> make_relay_candidate(RelayCandidateConfig cfg) {
  return make_derived(CandidateType::Relay, cfg.base, std::move(cfg.related_address), cfg.related_port,
                      std::move(cfg.turn_client));
}

// ---------------------------------------------------------------------------------------------
namespace {

// Unicode White_Space, as UTF-8 sequences; ASCII first.
std::size_t space_len(std::string_view s, std::size_t i) {
  // The result is the length in bytes of the white space at i, or 0 if there is none. Without the
  // unsigned cast, bytes from 0x80 up would be negative where char is signed and match none of the
  // constants.
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // The size test comes before each look ahead, so a sequence cut off by the end of the text is
  // treated as ordinary characters.
  if (c == 0xC2 && i + 1 < s.size()) {
    const auto d = static_cast<unsigned char>(s[i + 1]);
    if (d == 0x85 || d == 0xA0) return 2;
  }
  if (c == 0xE1 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x9A &&
      static_cast<unsigned char>(s[i + 2]) == 0x80)
    return 3;  // U+1680
  if (c == 0xE2 && i + 2 < s.size()) {
    const auto d = static_cast<unsigned char>(s[i + 1]), e = static_cast<unsigned char>(s[i + 2]);
    if (d == 0x80 && ((e >= 0x80 && e <= 0x8A) || e == 0xA8 || e == 0xA9 || e == 0xAF)) return 3;  // U+2000..200A, 2028, 2029, 202F
    if (d == 0x81 && e == 0x9F) return 3;  // U+205F
  }
  if (c == 0xE3 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      static_cast<unsigned char>(s[i + 2]) == 0x80)
    return 3;  // U+3000
  return 0;
}

// The fields are views into s and must not outlive it. A run of white space separates once, so no
// empty fields appear; start is npos while between fields.
std::vector<std::string_view> split_fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    if (std::size_t n = space_len(s, i)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  // A last field with no white space after it is still open when the loop ends.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// Unsigned decimal with an optional leading '+', as a strict integer parser reads it.
template <class T>
IceResult<T> parse_uint(std::string_view s) {
  if (s.empty()) return ice_fail(IceError::parse_int("cannot parse integer from empty string"));
  // One plus sign is dropped, so "+5" reads as 5; a lone "+" or a minus sign is an invalid digit.
  if (s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return ice_fail(IceError::parse_int("invalid digit found in string"));
  std::uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return ice_fail(IceError::parse_int("invalid digit found in string"));
    // After an overflow the digits are still checked but no longer added. For 16 bits "65536" is
    // too large while "65536x" reports an invalid digit, and v stays far from wrapping its 64
    // bits.
    if (!overflow) {
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
      if (v > std::numeric_limits<T>::max()) overflow = true;
    }
  }
  if (overflow) return ice_fail(IceError::parse_int("number too large to fit in target type"));
  return static_cast<T>(v);
}

}  // namespace

IceResult<CandidatePtr> parse_candidate_line(std::string_view line) {
  const auto f = split_fields(line);
  // Eight fields reach up to the type's value: foundation, component, transport, priority,
  // address, port, the type keyword and the type.
  if (f.size() < 8)
    return ice_fail(IceError::other(std::string(ice_error_name(IceErrorKind::ErrAttributeTooShortIceCandidate)) + " (" +
                                    std::to_string(f.size()) + ")"));
  const std::string foundation(f[0]);
  auto component = parse_uint<std::uint16_t>(f[1]);
  if (!component) return ice_fail(component.error());
  const std::string network(f[2]);
  auto priority = parse_uint<std::uint32_t>(f[3]);
  if (!priority) return ice_fail(priority.error());
  const std::string address(f[4]);
  auto port = parse_uint<std::uint16_t>(f[5]);
  if (!port) return ice_fail(port.error());
  const std::string_view type = f[7];

  std::string raddr;
  std::uint16_t rport = 0;
  TcpType tcp = TcpType::Unspecified;
  // Only the extension that starts at field 8 is read; an unknown one, and whatever follows the
  // first, is ignored.
  if (f.size() > 8) {
    if (f[8] == "raddr") {
      // Eight leading fields plus raddr, its address, rport and its port make twelve, which puts
      // the port at index 11.
      if (f.size() < 12)
        return ice_fail(IceError::other(std::string(ice_error_name(IceErrorKind::ErrParseRelatedAddr)) + ": incorrect length"));
      raddr = std::string(f[9]);
      auto rp = parse_uint<std::uint16_t>(f[11]);
      if (!rp) return ice_fail(rp.error());
      rport = *rp;
    } else if (f[8] == "tcptype") {
      if (f.size() < 10)
        return ice_fail(IceError::other(std::string(ice_error_name(IceErrorKind::ErrParseType)) + ": incorrect length"));
      tcp = tcp_type_from_text(f[9]);
    }
  }

  // The closing null is the socket: a parsed candidate describes the remote end, so send_packet on
  // it would transmit nothing.
  CandidateConfig base{"", network, address, *port, *component, *priority, foundation, nullptr};
  // The result needs some initial state; each known type overwrites this error, and an unknown
  // type returns its own.
  IceResult<std::shared_ptr<CandidateBase>> made = ice_fail(IceErrorKind::ErrUnknownType);
  if (type == "host") {
    // Only a host candidate receives the TCP type, and only the other kinds receive the related
    // address; a value that does not fit the type is dropped.
    made = make_host_candidate(HostCandidateConfig{std::move(base), tcp});
  } else if (type == "srflx") {
    made = make_srflx_candidate(SrflxCandidateConfig{std::move(base), std::move(raddr), rport});
  } else if (type == "prflx") {
    made = make_prflx_candidate(PrflxCandidateConfig{std::move(base), std::move(raddr), rport});
  } else if (type == "relay") {
    // The TURN client stays null because the relay belongs to the peer, so close has no client to
    // shut down.
    made = make_relay_candidate(RelayCandidateConfig{std::move(base), std::move(raddr), rport, nullptr});
  } else {
    return ice_fail(IceError::other(std::string(ice_error_name(IceErrorKind::ErrUnknownCandidateType)) + " (" +
                                    std::string(type) + ")"));
  }
  if (!made) return ice_fail(made.error());
  return CandidatePtr(*made);
}

}  // namespace glacis
