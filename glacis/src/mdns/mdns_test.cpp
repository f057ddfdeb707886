/*
 * Checks the mDNS packet codec, the host name rule and live connections. The wire tests hand built
 * or hand-written bytes straight to the parser. The traffic tests open UDP sockets on port 5353
 * inside a private network namespace, run their coroutines on a thread pool and block the test
 * thread on futures for the results. A namespace belongs to the thread that entered it and is
 * inherited by threads started later, so those tests enter it before they create a pool or a
 * socket. Where it cannot be set up they are skipped.
 */
#include "mdns/mdns.hpp"

#include <sched.h>
#include <sys/ioctl.h>
#include <net/if.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace glacis::mdns {
namespace {

using boost::asio::awaitable;
net::IpAddr ip(const char* s) { return boost::asio::ip::make_address(s); }

TEST(MdnsWire, QueryAndAnswerRoundTrip) {
  auto q = parse_packet(build_query("abc.local"));
  ASSERT_TRUE(q);
  // The top bit of the DNS flags marks a response: clear in a query, set in the answer checked
  // below.
  EXPECT_EQ(q->flags & 0x8000, 0);
  ASSERT_EQ(q->questions.size(), 2u);
  EXPECT_EQ(q->questions[0].name, "abc.local");
  // Types 1 and 28 are A and AAAA, so one query asks for both address families.
  EXPECT_EQ(q->questions[0].type, 1);
  EXPECT_EQ(q->questions[1].name, "abc.local");  // through a compression pointer
  EXPECT_EQ(q->questions[1].type, 28);

  auto a = parse_packet(build_answer("abc.local", {ip("192.0.2.7"), ip("fd00::7")}));
  ASSERT_TRUE(a);
  EXPECT_NE(a->flags & 0x8000, 0);
  ASSERT_EQ(a->answers.size(), 2u);
  EXPECT_EQ(a->answers[0].name, "abc.local");
  EXPECT_EQ(a->answers[0].data, (std::vector<std::uint8_t>{192, 0, 2, 7}));
  EXPECT_EQ(a->answers[1].type, 28);
  EXPECT_EQ(a->answers[1].data.size(), 16u);
  // A DNS label holds at most 63 bytes. The builder reports a name it cannot encode by returning
  // no bytes at all.
  EXPECT_TRUE(build_query(std::string(64, 'x') + ".local").empty());  // label too long
}

TEST(MdnsWire, MalformedPacketsAreRefused) {
  auto good = build_answer("abc.local", {ip("192.0.2.7")});
  // In order: nothing at all, 11 bytes where the fixed header needs 12, and an answer whose last
  // record lacks its final byte. In the fourth, the pointer 0xC0 12 sits at offset 12 itself, so a
  // parser that follows it without a limit would loop for ever. The last one announces a label of
  // 40 bytes and supplies two.
  std::vector<std::vector<std::uint8_t>> bad = {
      {},
      std::vector<std::uint8_t>(good.begin(), good.begin() + 11),
      std::vector<std::uint8_t>(good.begin(), good.end() - 1),
      // one question whose name points at itself
      {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1},
      // a label running past the end
      {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 40, 'a', 'b'},
  };
  // The size identifies the failing case: the hand-written ones are 18 and 15 bytes long.
  for (const auto& b : bad) EXPECT_FALSE(parse_packet(b)) << b.size();
}

TEST(MdnsNames, HostNameRule) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {{"4b0f1c3e-8d2a-4c5e-9f61-2b7d8e0a1c33.local", true}, {".local", true}, {"a.b.local", false},
               {"abc.LOCAL", false}, {"local", false}, {"abc.local.", false}};
  // Exactly one label may stand before a lower-case ".local". The label may be empty, but a second
  // dot, an upper-case suffix or a trailing dot is refused.
  for (auto c : cases) EXPECT_EQ(is_valid_mdns_host_name(c.name), c.ok) << c.name;
}

TEST(MdnsConn, CreationByMode) {
  boost::asio::thread_pool pool(1);
  // Disabled mode succeeds with a null connection and does not complain about the address text, so
  // a caller has to check the pointer as well as the result.
  auto off = create_mdns_conn(pool.get_executor(), MulticastDnsMode::Disabled, "x.local", "nonsense");
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, nullptr);
  // The listen address must be an IP literal; a host name such as localhost is not looked up.
  auto bad = create_mdns_conn(pool.get_executor(), MulticastDnsMode::QueryOnly, "x.local", "localhost:5353");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), IceErrorKind::ParseIp);
  EXPECT_EQ(bad.error().display().rfind("parse addr: ", 0), 0u);
}

// A private network namespace with only the loopback interface, so the multicast traffic of these
// tests never leaves this machine and no system responder answers in our place.
bool enter_private_netns(std::string* why) {
  // Kept for the whole process, so the setup runs once and later tests reuse the namespace or skip
  // at once.
  static int state = 0;  // 0 not tried, 1 ok, 2 failed
  if (state == 0) {
    // Marked as failed before the first step, so each early return below leaves the state at 2 and
    // no later call tries again.
    state = 2;
    if (unshare(CLONE_NEWNET) != 0) {
      *why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return false;
    }
    // This socket carries no traffic; it is only the handle that the interface ioctls need.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first so that the write below adds two bits and keeps the rest.
    ioctl(s, SIOCGIFFLAGS, &ifr);
    ifr.ifr_flags |= IFF_UP | IFF_MULTICAST;
    const bool up = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    // The group route makes "any interface" joins and sends use lo.
    if (!up || std::system("ip route add 224.0.0.0/4 dev lo 2>/dev/null") != 0) {
      *why = "cannot bring up lo with a multicast route in the private namespace";
      return false;
    }
    // A veth pair for IPv6 multicast (lo carries none), without duplicate address detection so the
    // addresses are usable at once.
    std::system(
        "sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0 >/dev/null 2>&1;"
        "ip link add gv0 type veth peer name gv1 2>/dev/null && ip link set gv0 up && ip link set gv1 up &&"
        "ip addr add fd00:5::1/64 dev gv0 nodad && ip addr add fd00:5::2/64 dev gv1 nodad");
    // The outcome of the veth commands does not count here: the IPv4 tests run without the pair,
    // and the IPv6 test looks for it and skips by itself.
    state = 1;
  }
  // The call that failed has already set its own reason; this text serves the later calls, which
  // skip the setup.
  if (state == 2 && why->empty()) *why = "private network namespace unavailable";
  return state == 1;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in and has to
// leave the test itself.
#define NEED_NETNS()                                                    \
  do {                                                                  \
    std::string why;                                                    \
    if (!enter_private_netns(&why)) GTEST_SKIP() << why;                \
  } while (0)

// Opens a connection that answers queries for `name` with `addr`. A failed open is recorded as a
// test failure but does not stop the test; the caller then gets null.
std::shared_ptr<Conn> responder(boost::asio::thread_pool& pool, std::uint16_t port, std::string name, net::IpAddr addr) {
  ConnConfig cfg;
  cfg.bind_addr = net::SocketAddr(ip("0.0.0.0"), port);
  cfg.local_names = {std::move(name)};
  cfg.local_addrs = {addr};
  auto c = Conn::open(pool.get_executor(), cfg);
  EXPECT_TRUE(c) << c.error().message();
  return c ? *c : nullptr;
}

// The connection and the name are taken by value so that they live in the coroutine frame. The
// pool runs the coroutine later, when references to the caller's temporaries would dangle.
awaitable<net::NetResult<Answer>> ask(std::shared_ptr<Conn> c, std::string name) { co_return co_await c->query(name); }
awaitable<net::NetResult<Answer>> ask_until(std::shared_ptr<Conn> c, std::string name,
                                            util::BroadcastReceiver<util::Unit> stop) {
  co_return co_await c->query(name, stop);
}
awaitable<net::NetResult<void>> close_conn(std::shared_ptr<Conn> c) { co_return co_await c->close(); }

TEST(MdnsConn, ResolvesANameOurResponderAnswers) {
  NEED_NETNS();
  boost::asio::thread_pool pool(2);
  // Both share the mDNS port, as the agent and the system responder do.
  auto own = responder(pool, 5353, "peer-one.local", ip("192.0.2.77"));
  auto q = create_mdns_conn(pool.get_executor(), MulticastDnsMode::QueryOnly, "me.local", "");
  ASSERT_TRUE(q) << q.error().display();
  // Asked in capitals while the responder was given lower case: names match without regard to
  // case.
  auto r = boost::asio::co_spawn(pool, ask(*q, "PEER-ONE.local"), boost::asio::use_future).get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->addr, ip("192.0.2.77"));
  EXPECT_EQ(r->from.port(), 5353);

  // The responder does not answer for other names; the query ends at its deadline.
  ConnConfig cfg;
  cfg.bind_addr = net::SocketAddr(ip("0.0.0.0"), 5353);
  // Bounds the wait for a name that nobody answers; get() below blocks until then.
  cfg.deadline = std::chrono::milliseconds(300);
  auto shortq = Conn::open(pool.get_executor(), cfg).value();
  auto none = boost::asio::co_spawn(pool, ask(shortq, "nobody.local"), boost::asio::use_future).get();
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("no answer"), std::string::npos);
  for (auto c : {own, *q, shortq}) EXPECT_TRUE(boost::asio::co_spawn(pool, close_conn(c), boost::asio::use_future).get());
  // The first close of each connection succeeds; a repeated one answers an error.
  EXPECT_FALSE(boost::asio::co_spawn(pool, close_conn(own), boost::asio::use_future).get());
}

TEST(MdnsConn, CloseAndCloseSignalEndPendingQueries) {
  NEED_NETNS();
  boost::asio::thread_pool pool(2);
  ConnConfig cfg;
  cfg.bind_addr = net::SocketAddr(ip("0.0.0.0"), 5353);
  auto c = Conn::open(pool.get_executor(), cfg).value();

  auto [tx, rx] = util::make_broadcast<util::Unit>();
  // No responder knows either silent name, so both queries stay open until something other than an
  // answer ends them.
  auto signalled = boost::asio::co_spawn(pool, ask_until(c, "silent-a.local", rx), boost::asio::use_future);
  auto pending = boost::asio::co_spawn(pool, ask(c, "silent-b.local"), boost::asio::use_future);
  // The assignment may come before the pool has started the query; the expected result is the same
  // either way.
  tx = util::BroadcastSender<util::Unit>();  // dropping the close signal's sender ends that query
  auto r1 = signalled.get();
  ASSERT_FALSE(r1);
  EXPECT_NE(r1.error().message().find("canceled"), std::string::npos);

  // The signal belongs to one query only, so the other must still be waiting on the same
  // connection.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  ASSERT_TRUE(boost::asio::co_spawn(pool, close_conn(c), boost::asio::use_future).get());
  auto r2 = pending.get();
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "mDNS: connection closed");
  // A query begun after the close has to fail by itself, or get() would block here.
  auto after = boost::asio::co_spawn(pool, ask(c, "late.local"), boost::asio::use_future).get();
  EXPECT_FALSE(after);
}

TEST(MdnsConn, GarbageOnThePortIsIgnored) {
  NEED_NETNS();
  boost::asio::thread_pool pool(2);
  auto own = responder(pool, 5353, "peer-two.local", ip("fd00::2"));
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5353);
  inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
  // A header that claims nine questions, followed by a name pointer at offset 12 that points at
  // itself.
  const unsigned char junk[] = {0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0xC0, 12};
  // Sent to the multicast group before the query, so the responder meets the junk first and must
  // still be reading when the real question comes.
  for (int i = 0; i < 3; ++i) sendto(s, junk, sizeof junk, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(s);
  ConnConfig cfg;
  cfg.bind_addr = net::SocketAddr(ip("0.0.0.0"), 5353);
  auto q = Conn::open(pool.get_executor(), cfg).value();
  auto r = boost::asio::co_spawn(pool, ask(q, "peer-two.local"), boost::asio::use_future).get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->addr, ip("fd00::2"));  // an AAAA answer carried over IPv4 multicast
}

TEST(MdnsConn, ResolvesOverIpv6Multicast) {
  NEED_NETNS();
  // if_nametoindex answers 0 when there is no such interface.
  const unsigned v0 = if_nametoindex("gv0"), v1 = if_nametoindex("gv1");
  if (v0 == 0 || v1 == 0) GTEST_SKIP() << "no veth pair in the private namespace";
  boost::asio::thread_pool pool(2);
  ConnConfig rc;
  rc.bind_addr = net::SocketAddr(ip("::"), 5353);
  rc.local_names = {"peer-six.local"};
  rc.local_addrs = {ip("fd00:5::1")};
  rc.interface_v6 = v0;
  auto responder6 = Conn::open(pool.get_executor(), rc);
  ASSERT_TRUE(responder6) << responder6.error().message();
  ConnConfig qc;
  qc.bind_addr = net::SocketAddr(ip("::"), 5353);
  // The responder uses gv0 and the querier gv1, the two ends of the veth pair, so question and
  // answer cross that link.
  qc.interface_v6 = v1;
  auto q = Conn::open(pool.get_executor(), qc);
  ASSERT_TRUE(q) << q.error().message();
  auto r = boost::asio::co_spawn(pool, ask(*q, "peer-six.local"), boost::asio::use_future).get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->addr, ip("fd00:5::1"));
  EXPECT_TRUE(r->from.address().is_v6());
}

}  // namespace
}  // namespace glacis::mdns
