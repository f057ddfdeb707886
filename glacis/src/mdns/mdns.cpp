/*
 * Speaks multicast DNS over one UDP socket: it encodes and decodes packets, asks for the addresses
 * of names and answers for local ones. A query registers a pending entry, sends its question
 * repeatedly and waits. The receive loop passes each datagram to a handler, which either answers a
 * question or fills the pending entries of the same name and wakes them. Socket work runs on one
 * strand, while a mutex guards the pending list and the closed flag, which other threads may reach
 * through close. The socket is fully set up before the loop starts.
 */
#include "mdns/mdns.hpp"

#include <algorithm>
#include <cstring>
#include <list>
#include <sstream>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/log.hpp"
#include "util/spawn.hpp"

namespace glacis::mdns {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::uint16_t kTypeA = 1, kTypeAAAA = 28, kTypeAny = 255, kClassIn = 1;
constexpr std::uint32_t kTtl = 120;  // RFC 6762 §10: host address records

// Gives names one form for comparison: "Host.Local." becomes "host.local". Only ASCII letters are
// folded, so the result does not depend on the locale and other bytes stay as they are.
std::string canonical(std::string_view n) {
  std::string s(n);
  if (!s.empty() && s.back() == '.') s.pop_back();
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Writes the high byte first, as DNS wants: 0x8400 becomes 84 00.
void put16(std::vector<std::uint8_t>& b, std::uint16_t v) { b.push_back(v >> 8); b.push_back(v & 0xFF); }
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) { put16(b, v >> 16); put16(b, v & 0xFFFF); }

// Writes each label after its length and ends with a zero: "a.local" becomes 1 'a' 5 "local" 0. On
// false, `b` may already hold some labels, so the caller must discard it.
bool put_name(std::vector<std::uint8_t>& b, std::string_view name) {
  std::string n(name);
  if (!n.empty() && n.back() == '.') n.pop_back();
  std::size_t start = 0;
  while (start <= n.size()) {
    auto dot = n.find('.', start);
    if (dot == std::string::npos) dot = n.size();
    const std::size_t len = dot - start;
    // A length has six bits, because the top two mark a compression pointer; 63 is therefore the
    // longest label.
    if (len > 63) return false;
    if (len == 0 && dot != n.size()) return false;  // empty inner label
    if (len > 0) {
      b.push_back(static_cast<std::uint8_t>(len));
      b.insert(b.end(), n.begin() + static_cast<std::ptrdiff_t>(start), n.begin() + static_cast<std::ptrdiff_t>(dot));
    }
    start = dot + 1;
  }
  b.push_back(0);
  return true;
}

// Reads a possibly compressed name (RFC 1035 §4.1.4). Bounded: at most 255 bytes of name and a
// limited number of pointer jumps, so a looping packet cannot hang us.
bool read_name(std::span<const std::uint8_t> p, std::size_t& off, std::string& out) {
  std::size_t pos = off;
  bool jumped = false;
  int jumps = 0;
  out.clear();
  for (;;) {
    if (pos >= p.size()) return false;
    const std::uint8_t len = p[pos];
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= p.size() || ++jumps > 16) return false;
      // The low 14 bits are an offset from the start of the packet: C0 0C gives 12, the first byte
      // after the header.
      const std::size_t target = static_cast<std::size_t>((len & 0x3F) << 8 | p[pos + 1]);
      // `off` must end up behind the name as it stands in the record. That is after the first
      // pointer's two bytes; later jumps happen elsewhere in the packet and must not move it.
      if (!jumped) off = pos + 2;
      jumped = true;
      pos = target;
      continue;
    }
    // The top bits 01 and 10 mean neither a plain label nor a pointer, so the name is refused.
    if (len & 0xC0) return false;
    if (len == 0) {
      if (!jumped) off = pos + 1;
      return true;
    }
    // The extra 1 counts the dot that joins this label to the text before it. Both limits are
    // tested before any byte is copied.
    if (pos + 1 + len > p.size() || out.size() + len + 1 > 255) return false;
    if (!out.empty()) out.push_back('.');
    out.append(reinterpret_cast<const char*>(p.data() + pos + 1), len);
    pos += 1 + len;
  }
}

}  // namespace

// Decodes all or nothing: one bad name or short field drops the whole packet. The counts come from
// the sender but cannot inflate the result, since each entry uses up bytes and the first one past
// the end stops the parse.
std::optional<Packet> parse_packet(std::span<const std::uint8_t> p) {
  if (p.size() < 12) return std::nullopt;
  // Has no bounds check of its own; the size tests before each use keep `o + 1` inside the packet.
  auto rd16 = [&](std::size_t o) { return static_cast<std::uint16_t>(p[o] << 8 | p[o + 1]); };
  Packet pk;
  pk.id = rd16(0);
  pk.flags = rd16(2);
  // Summed as size_t, since three 16-bit counts can exceed 65535. The three record sections follow
  // each other in the same layout, so one loop reads them all.
  const std::size_t qd = rd16(4), rr = std::size_t{rd16(6)} + rd16(8) + rd16(10);
  std::size_t off = 12;
  for (std::size_t i = 0; i < qd; ++i) {
    Question q;
    // Four bytes follow the name, type and class; the class is skipped without a check.
    if (!read_name(p, off, q.name) || off + 4 > p.size()) return std::nullopt;
    q.type = rd16(off);
    off += 4;
    pk.questions.push_back(std::move(q));
  }
  for (std::size_t i = 0; i < rr; ++i) {
    Record r;
    // The ten fixed bytes are type 2, class 2, TTL 4 and data length 2, hence the offsets 4, 6 and
    // 8 below.
    if (!read_name(p, off, r.name) || off + 10 > p.size()) return std::nullopt;
    r.type = rd16(off);
    r.ttl = static_cast<std::uint32_t>(rd16(off + 4)) << 16 | rd16(off + 6);
    const std::size_t len = rd16(off + 8);
    off += 10;
    if (off + len > p.size()) return std::nullopt;
    r.data.assign(p.begin() + static_cast<std::ptrdiff_t>(off), p.begin() + static_cast<std::ptrdiff_t>(off + len));
    off += len;
    pk.answers.push_back(std::move(r));
  }
  return pk;
}

// Asks for A and AAAA in one packet, so the question count is 2. Returns an empty vector when the
// name cannot be encoded, which `query_here` tests for.
std::vector<std::uint8_t> build_query(std::string_view name) {
  std::vector<std::uint8_t> b;
  put16(b, 0);  // id 0 for multicast queries (RFC 6762 §18.1)
  put16(b, 0);
  put16(b, 2);
  put16(b, 0);
  put16(b, 0);
  put16(b, 0);
  if (!put_name(b, name)) return {};
  put16(b, kTypeA);
  put16(b, kClassIn);
  b.push_back(0xC0);  // the second question points at the first name
  // The header is six 16-bit fields, 12 bytes, so the first name starts at offset 12.
  b.push_back(12);
  put16(b, kTypeAAAA);
  put16(b, kClassIn);
  return b;
}

// Writes one record per address. Only the first spells out the name, and the others point back to
// it at offset 12. An empty vector means the name could not be encoded.
std::vector<std::uint8_t> build_answer(std::string_view name, const std::vector<net::IpAddr>& addrs) {
  std::vector<std::uint8_t> b;
  put16(b, 0);
  put16(b, 0x8400);  // response, authoritative
  put16(b, 0);
  put16(b, static_cast<std::uint16_t>(addrs.size()));
  put16(b, 0);
  put16(b, 0);
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    if (i == 0) {
      if (!put_name(b, name)) return {};
    } else {
      b.push_back(0xC0);
      b.push_back(12);
    }
    const auto& a = addrs[i];
    put16(b, a.is_v4() ? kTypeA : kTypeAAAA);
    put16(b, 0x8000 | kClassIn);  // cache-flush: we own this unique record (RFC 6762 §10.2)
    put32(b, kTtl);
    if (a.is_v4()) {
      put16(b, 4);
      auto bytes = a.to_v4().to_bytes();
      b.insert(b.end(), bytes.begin(), bytes.end());
    } else {
      put16(b, 16);
      auto bytes = a.to_v6().to_bytes();
      b.insert(b.end(), bytes.begin(), bytes.end());
    }
  }
  return b;
}

bool is_valid_mdns_host_name(std::string_view name) {
  // The size test must come first: for a shorter name `size() - 6` would wrap and `substr` would
  // throw. "a.local" passes; "a.b.local" and "a.local." have two dots and fail.
  return name.size() >= 6 && name.substr(name.size() - 6) == ".local" && std::count(name.begin(), name.end(), '.') == 1;
}

namespace {

// Shared by one waiting query and the code that ends its wait. `answer` and `failed` are set under
// `m`, and `cond` is built on `m`, so `m` must be declared before it.
struct Pending {
  std::string name;  // canonical
  std::mutex m;
  util::AsyncCondition cond{m};
  std::optional<Answer> answer;
  bool failed = false;
};

class ConnImpl final : public Conn {
 public:
  ConnImpl(asio::any_io_executor ex, ConnConfig cfg, asio::ip::udp::socket s, net::SocketAddr group)
      : strand_(asio::make_strand(std::move(ex))), cfg_(std::move(cfg)), sock_(std::move(s)), group_(group) {
    // Stored in canonical form once, so `handle` can compare an incoming name directly.
    for (auto& n : cfg_.local_names) names_.push_back(canonical(n));
    boost::system::error_code ec;
    auto ep = sock_.local_endpoint(ec);
    if (ec)
      local_ = std::unexpected(net::NetError::from(std::error_code(ec.value(), std::system_category())));
    else
      local_ = ep;
  }

  // The socket is used only on the strand: its receive loop runs there and sends and the close are
  // posted to it (an Asio socket must not start operations from two threads at once).
  void start() { util::spawn(strand_, receive_loop(std::static_pointer_cast<ConnImpl>(shared_from_this())), "mdns receive loop"); }

  asio::awaitable<net::NetResult<Answer>> query(std::string name) override {
    // `tx` has to live in this frame until the query is done: a closed signal ends a query just as
    // a sent one does, so dropping it early would cancel the query at once.
    auto [tx, rx] = util::make_broadcast<util::Unit>();
    co_return co_await query(std::move(name), rx);
  }

  asio::awaitable<net::NetResult<Answer>> query(std::string name, util::BroadcastReceiver<util::Unit> close_signal) override {
    // The query waits on several things at once; that state must stay on one thread, so the
    // query runs on the connection's strand whatever executor the caller is on.
    auto self = std::static_pointer_cast<ConnImpl>(shared_from_this());
    auto task = asio::co_spawn(strand_, run_query(self, std::move(name), std::move(close_signal)), asio::use_awaitable);
    co_return co_await std::move(task);
  }

  // Static, so that the frame owns `self`. `query_here` is a member coroutine holding only a bare
  // `this`, and this frame keeps the connection alive for it.
  static asio::awaitable<net::NetResult<Answer>> run_query(std::shared_ptr<ConnImpl> self, std::string name,
                                                           util::BroadcastReceiver<util::Unit> close_signal) {
    co_return co_await self->query_here(std::move(name), std::move(close_signal));
  }

  asio::awaitable<net::NetResult<Answer>> query_here(std::string name, util::BroadcastReceiver<util::Unit> close_signal) {
    auto p = std::make_shared<Pending>();
    p->name = canonical(name);
    const auto packet = build_query(name);
    // Tested before registering, so a bad name leaves no pending entry behind.
    if (packet.empty()) co_return std::unexpected(net::NetError::msg("mDNS: invalid name " + name));
    {
      std::lock_guard lk(m_);
      // The test and the insertion share one lock. Otherwise `close` could run between them and
      // this query would join a list that nobody fails any more.
      if (closed_) co_return std::unexpected(net::NetError::msg("mDNS: connection closed"));
      pending_.push_back(p);
    }
    const auto deadline = std::chrono::steady_clock::now() + cfg_.deadline;
    auto interval = std::chrono::milliseconds(1000);
    net::NetResult<Answer> result = std::unexpected(net::NetError::msg("mDNS: no answer for " + name));
    for (;;) {
      // Sent before the deadline test, so even a zero deadline asks once. With the default 30 s,
      // questions go out at about 0, 1, 3, 7, 15, 23 and 30 s, and the last one is not waited for.
      send(packet);
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      const auto wake = std::min(deadline, now + interval);
      interval = std::min(interval * 2, std::chrono::milliseconds(8000));
      // The first to finish ends the round, and its index tells which: 2 is the close signal.
      // After 0 or 1 the entry itself is examined, so an answer that arrives together with the
      // timer is not lost.
      auto r = co_await (wait_answer(p) || sleep_until(wake) || close_signal.recv());
      if (r.index() == 2) {
        result = std::unexpected(net::NetError::msg("mDNS: query for " + name + " canceled"));
        break;
      }
      std::lock_guard lk(p->m);
      // Looked at before `failed`, so an answer that came in just before the close still counts.
      if (p->answer) {
        result = *p->answer;
        break;
      }
      if (p->failed) {
        result = std::unexpected(net::NetError::msg("mDNS: connection closed"));
        break;
      }
    }
    {
      std::lock_guard lk(m_);
      // Does nothing if `close` has already taken the list.
      pending_.remove(p);
    }
    co_return result;
  }

  asio::awaitable<net::NetResult<void>> close() override {
    std::list<std::shared_ptr<Pending>> pend;
    {
      std::lock_guard lk(m_);
      if (closed_) co_return std::unexpected(net::NetError::closed());
      // Setting the flag and taking the list under one lock means that every registered query is
      // failed below and every later one is refused.
      closed_ = true;
      pend.swap(pending_);
    }
    // Closing on the strand keeps it apart from running socket calls. It aborts the outstanding
    // receive, which ends the receive loop and releases its hold on this object.
    asio::post(strand_, [self = std::static_pointer_cast<ConnImpl>(shared_from_this())] {
      boost::system::error_code ec;
      self->sock_.close(ec);
    });
    for (auto& p : pend) {
      { std::lock_guard lk(p->m); p->failed = true; }
      p->cond.notify_all();
    }
    co_return net::NetResult<void>{};
  }

  // Read once when the connection is made: the socket itself belongs to the strand.
  net::NetResult<net::SocketAddr> local_addr() const override { return local_; }

 private:
  static asio::awaitable<bool> wait_answer(std::shared_ptr<Pending> p) {
    co_return co_await p->cond.wait([&] { return p->answer.has_value() || p->failed; });
  }
  static asio::awaitable<bool> sleep_until(std::chrono::steady_clock::time_point t) {
    asio::steady_timer timer(co_await asio::this_coro::executor, t);
    // The timer is cancelled whenever another branch of the race wins; as_tuple makes that a value
    // instead of an exception.
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  void send(const std::vector<std::uint8_t>& packet) { send_to(packet, group_); }
  void send_to(const std::vector<std::uint8_t>& packet, const net::SocketAddr& to) {
    // Packet and target are captured by copy, since the lambda may run after the caller's own are
    // gone.
    asio::post(strand_, [self = std::static_pointer_cast<ConnImpl>(shared_from_this()), packet, to] {
      {
        std::lock_guard lk(self->m_);
        // Tested when the lambda runs, not when it is posted, because a close may have come in
        // between.
        if (self->closed_) return;
      }
      boost::system::error_code ec;
      self->sock_.send_to(asio::buffer(packet), to, 0, ec);  // non-fatal: a lost question is asked again
      if (ec) logger("glacis::mdns")->debug("mDNS send to {} failed: {}", to.address().to_string(), ec.message());
    });
  }

  // Without configured addresses the interfaces are listed anew for every matching question, so a
  // changed address shows up in the next answer. Loopback and the other IP family are left out.
  std::vector<net::IpAddr> answer_addrs() const {
    if (!cfg_.local_addrs.empty()) return cfg_.local_addrs;
    std::vector<net::IpAddr> out;
    for (const auto& i : net::list_interfaces())
      for (const auto& a : i.addrs)
        if (!a.addr.is_loopback() && a.addr.is_v4() == group_.address().is_v4()) out.push_back(a.addr);
    return out;
  }

  // Called by the receive loop on the strand. The top flag bit separates the two halves: clear is
  // a question for our names, set is a response for our pending queries.
  void handle(std::span<const std::uint8_t> data, const net::SocketAddr& from) {
    auto pk = parse_packet(data);
    if (!pk) return;  // not DNS, or malformed: ignored
    if ((pk->flags & 0x8000) == 0) {  // a query
      for (const auto& q : pk->questions) {
        if (q.type != kTypeA && q.type != kTypeAAAA && q.type != kTypeAny) continue;
        const auto n = canonical(q.name);
        if (std::find(names_.begin(), names_.end(), n) == names_.end()) continue;
        std::vector<net::IpAddr> addrs;
        // ANY takes every address. Otherwise the two comparisons must agree: an A question takes
        // IPv4, while for AAAA the left side is false and only IPv6 matches.
        for (auto& a : answer_addrs())
          if (q.type == kTypeAny || (q.type == kTypeA) == a.is_v4()) addrs.push_back(a);
        // No reply goes out when no address fits, for example for an AAAA question when only IPv4
        // addresses are available.
        if (addrs.empty()) continue;
        const auto answer = build_answer(q.name, addrs);
        send(answer);
        // A querier that is not on the mDNS port wants a unicast reply (RFC 6762 §6.7).
        if (from.port() != group_.port()) send_to(answer, from);
      }
      return;
    }
    std::list<std::shared_ptr<Pending>> pend;
    {
      std::lock_guard lk(m_);
      // Works on a copy so that `m_` is not held while entries are locked and woken. The shared
      // pointers keep an entry valid even if its query ends meanwhile.
      pend = pending_;
    }
    for (const auto& r : pk->answers) {
      std::optional<net::IpAddr> ip;
      // The length must match exactly, because the copy below fills a fixed array of 4 bytes, or
      // 16 for AAAA.
      if (r.type == kTypeA && r.data.size() == 4) {
        asio::ip::address_v4::bytes_type b;
        std::copy(r.data.begin(), r.data.end(), b.begin());
        ip = asio::ip::address_v4(b);
      } else if (r.type == kTypeAAAA && r.data.size() == 16) {
        asio::ip::address_v6::bytes_type b;
        std::copy(r.data.begin(), r.data.end(), b.begin());
        ip = asio::ip::address_v6(b);
      }
      if (!ip) continue;
      const auto n = canonical(r.name);
      for (auto& p : pend) {
        if (p->name != n) continue;
        {
          std::lock_guard lk(p->m);
          // The first usable record wins, be it A or AAAA. The loop goes on to the other entries,
          // so several queries for one name are all served.
          if (!p->answer) p->answer = Answer{r.name, *ip, from};
        }
        p->cond.notify_all();
      }
    }
  }

  // Holds a shared pointer to the connection, so letting go of the last outside pointer does not
  // stop it; `close` does. Other receive errors are passed over and the loop goes on.
  static asio::awaitable<void> receive_loop(std::shared_ptr<ConnImpl> self) {
    std::vector<std::uint8_t> buf(9000);
    for (;;) {
      net::SocketAddr from;
      auto [ec, n] = co_await self->sock_.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        std::lock_guard lk(self->m_);
        if (self->closed_ || ec == asio::error::operation_aborted) co_return;
        continue;
      }
      // Runs to its end before the next receive reuses `buf`, so nothing called from here may keep
      // a view into the data.
      self->handle(std::span<const std::uint8_t>(buf.data(), n), from);
    }
  }

  asio::strand<asio::any_io_executor> strand_;
  ConnConfig cfg_;
  std::vector<std::string> names_;
  // Guards `closed_` and `pending_`. It is never held together with a Pending's own mutex, so the
  // two have no locking order to respect.
  mutable std::mutex m_;
  bool closed_ = false;
  asio::ip::udp::socket sock_;
  net::SocketAddr group_;
  net::NetResult<net::SocketAddr> local_ = std::unexpected(net::NetError::closed());
  std::list<std::shared_ptr<Pending>> pending_;
};

}  // namespace

net::NetResult<std::shared_ptr<Conn>> Conn::open(asio::any_io_executor ex, ConnConfig cfg) {
  const bool v4 = cfg.bind_addr.address().is_v4();
  const net::SocketAddr group = cfg.group.value_or(
      net::SocketAddr(v4 ? net::IpAddr(asio::ip::make_address_v4("224.0.0.251")) : net::IpAddr(asio::ip::make_address_v6("ff02::fb")),
                      cfg.bind_addr.port()));
  asio::ip::udp::socket s(ex);
  boost::system::error_code ec;
  // Captures `ec` and `cfg` by reference: it reports the latest error, and it must not be called
  // once `cfg` has been moved away below.
  auto fail = [&](const char* what) {
    std::ostringstream os;
    os << "mDNS: " << what << " " << cfg.bind_addr << ": " << ec.message();
    return std::unexpected(net::NetError{std::error_code(ec.value(), std::system_category()), os.str()});
  };
  s.open(cfg.bind_addr.protocol(), ec);
  if (ec) return fail("open");
  // Other responders on this machine (the system's own) share the port (RFC 6762 §15).
  s.set_option(asio::socket_base::reuse_address(true), ec);
  // Both sharing options have to be set before the bind to have an effect on it. Their own results
  // are not examined; a port that cannot be shared shows up as a bind error.
  int one = 1;
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  s.bind(cfg.bind_addr, ec);
  if (ec) return fail("bind");
  if (v4) {
    auto iface = cfg.interface_v4 ? cfg.interface_v4->to_v4() : asio::ip::address_v4::any();
    s.set_option(asio::ip::multicast::join_group(group.address().to_v4(), iface), ec);
    if (ec) return fail("join");
    // Joining only selects where packets are received, so the interface for sending is set
    // separately.
    if (cfg.interface_v4) s.set_option(asio::ip::multicast::outbound_interface(iface), ec);
  } else {
    s.set_option(asio::ip::multicast::join_group(group.address().to_v6(), cfg.interface_v6), ec);
    if (ec) return fail("join");
    if (cfg.interface_v6) s.set_option(asio::ip::multicast::outbound_interface(cfg.interface_v6), ec);
  }
  s.set_option(asio::ip::multicast::hops(255), ec);  // RFC 6762 §11
  s.set_option(asio::ip::multicast::enable_loopback(cfg.multicast_loop), ec);
  auto c = std::make_shared<ConnImpl>(ex, std::move(cfg), std::move(s), group);
  // Cannot move into the constructor: `start` calls `shared_from_this`, which needs a shared_ptr
  // that already owns the object.
  c->start();
  return std::shared_ptr<Conn>(c);
}

IceResult<std::shared_ptr<Conn>> create_mdns_conn(asio::any_io_executor ex, MulticastDnsMode mode, std::string own_name,
                                                  std::string dest) {
  // Disabled counts as success with a null pointer, so callers must test the pointer as well as
  // the result.
  if (mode == MulticastDnsMode::Disabled) return std::shared_ptr<Conn>();
  ConnConfig cfg;
  if (mode == MulticastDnsMode::QueryAndGather) cfg.local_names.push_back(own_name);
  auto addr = net::parse_socket_addr(dest.empty() ? DEFAULT_DEST_ADDR : std::string_view(dest));
  if (!addr) return ice_fail(IceError::parse_ip(addr.error().message()));
  std::ostringstream os;
  os << *addr;
  logger("glacis::mdns")->info("mDNS is using {} as dest_addr", os.str());
  // `dest` serves as the bind address. The group stays unset, so `open` derives it from this
  // address's family and port.
  cfg.bind_addr = *addr;
  auto c = Conn::open(std::move(ex), std::move(cfg));
  if (!c) return ice_fail(IceError::mdns(c.error().message()));
  return *c;
}

}  // namespace glacis::mdns
