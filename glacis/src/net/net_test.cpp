/*
 * Tests the network facility in both its forms, along with interface choice, binding in a port
 * range and address parsing. The fixture puts two virtual hosts on one io_context with a fake
 * clock, and the tests turn the loop by hand, so latency costs no real time. The SystemNet tests
 * use real sockets on loopback. recv_loop collects what a socket receives in a shared Got until an
 * error ends it; while it waits, io.run() does not return, so tests that need it to return close
 * the receiving socket first.
 */
#include "net/net.hpp"

#include <set>

#include <boost/asio/co_spawn.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <thread>

#include <gtest/gtest.h>

#include "net/virtual_net.hpp"
#include "agent/interfaces.hpp"
#include "util/test_spawn.hpp"

namespace glacis::net {
namespace {

using boost::asio::awaitable;
IpAddr ip(const char* s) { return boost::asio::ip::make_address(s); }
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// payloads and from grow together, so equal positions belong to the same datagram. error is set
// once, when the loop has ended.
struct Got {
  std::vector<std::string> payloads;
  std::vector<SocketAddr> from;
  std::optional<NetError> error;
};

// Holds the socket and the results through shared pointers, so both live as long as the loop,
// whatever the test does with its own copies.
awaitable<void> recv_loop(std::shared_ptr<PacketConn> c, std::shared_ptr<Got> got, std::size_t bufsize) {
  std::vector<std::uint8_t> buf(bufsize);
  for (;;) {
    auto r = co_await c->recv_from(buf);
    if (!r) {
      got->error = r.error();
      co_return;
    }
    // Copies just the bytes of this datagram, because the next receive reuses buf.
    got->payloads.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->size));
    got->from.push_back(r->from);
  }
}

awaitable<void> send_all(std::shared_ptr<PacketConn> c, SocketAddr to, std::vector<std::string> msgs) {
  // The temporary from bytes() lives until the end of the whole expression, which includes the
  // wait. Results are dropped, so one failed send does not stop the rest.
  for (auto& m : msgs) (void)co_await c->send_to(bytes(m), to);
}

// Members are built in this order, and each needs the ones before it: the network takes the
// executor and the clock, the hosts take the network. Host b has no IPv6 address.
struct VirtualFixture : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<VirtualNetwork> vnet = VirtualNetwork::create(io.get_executor(), clock, 7);
  std::shared_ptr<Net> a = vnet->add_host({{"eth0", {{ip("10.0.0.1"), 24}, {ip("fd00::1"), 64}}}});
  std::shared_ptr<Net> b = vnet->add_host({{"eth0", {{ip("10.0.0.2"), 24}}}});
};

TEST_F(VirtualFixture, DeliversWithLatencyOnTheFakeClock) {
  auto ca = a->bind_udp(SocketAddr(ip("0.0.0.0"), 0)).value();
  auto cb = b->bind_udp(SocketAddr(ip("10.0.0.2"), 5000)).value();
  // Binding to all addresses conflicts with the socket that already holds port 5000 on one of
  // them.
  EXPECT_EQ(b->bind_udp(SocketAddr(ip("0.0.0.0"), 5000)).error().code, std::errc::address_in_use);
  EXPECT_FALSE(b->bind_udp(SocketAddr(ip("10.0.0.9"), 1)));  // not an address of this host
  vnet->set_latency(std::chrono::milliseconds(50));
  auto got = std::make_shared<Got>();
  boost::asio::co_spawn(io, recv_loop(cb, got, 3), ::glacis::test_support::fail_on_exception());
  boost::asio::co_spawn(io, send_all(ca, SocketAddr(ip("10.0.0.2"), 5000), {"hello", "x"}), ::glacis::test_support::fail_on_exception());
  // poll() runs whatever is ready and returns without waiting. Both datagrams have been sent but
  // are due 50 ms later on the fake clock, so nothing has arrived yet.
  io.poll();
  EXPECT_TRUE(got->payloads.empty());
  clock->advance(std::chrono::milliseconds(50));
  io.poll();
  ASSERT_EQ(got->payloads, (std::vector<std::string>{"hel", "x"}));  // a short buffer gets the first bytes
  EXPECT_EQ(got->from[0], SocketAddr(ip("10.0.0.1"), ca->local_addr()->port()));

  boost::asio::co_spawn(io, cb->close(), ::glacis::test_support::fail_on_exception());  // wakes the pending receive
  // Returns because the close has ended recv_loop and no work is left.
  io.run();
  ASSERT_TRUE(got->error);
  EXPECT_TRUE(got->error->is_closed());
}

TEST_F(VirtualFixture, LossAndFilterDropDatagrams) {
  auto ca = a->bind_udp(SocketAddr(ip("10.0.0.1"), 4000)).value();
  auto cb = b->bind_udp(SocketAddr(ip("10.0.0.2"), 4000)).value();
  auto got = std::make_shared<Got>();
  boost::asio::co_spawn(io, recv_loop(cb, got, 100), ::glacis::test_support::fail_on_exception());
  vnet->set_loss(0.5);
  std::vector<std::string> msgs(200, "m");
  boost::asio::co_spawn(io, send_all(ca, SocketAddr(ip("10.0.0.2"), 4000), msgs), ::glacis::test_support::fail_on_exception());
  io.poll();
  // With 200 datagrams and a loss of one half, 100 are expected with a standard deviation of about
  // 7. The limits lie some seven deviations away, so chance does not trip them.
  EXPECT_GT(got->payloads.size(), 50u);
  EXPECT_LT(got->payloads.size(), 150u);
  // Each datagram is counted once, as delivered or as dropped.
  EXPECT_EQ(vnet->delivered() + vnet->dropped(), 200u);

  vnet->set_loss(0);
  // The filter returns true for what may pass; this one stops traffic to port 4000, which is where
  // cb listens.
  vnet->set_filter([](const Datagram& d) { return d.to.port() != 4000; });
  const auto before = got->payloads.size();
  boost::asio::co_spawn(io, send_all(ca, SocketAddr(ip("10.0.0.2"), 4000), {"cut"}), ::glacis::test_support::fail_on_exception());
  io.poll();
  EXPECT_EQ(got->payloads.size(), before);
}

TEST_F(VirtualFixture, ResolvesLiteralsAndNames) {
  vnet->add_name("stun.test", ip("10.0.0.2"));
  // Runs one lookup to its end. run() leaves the context stopped when it runs out of work, so
  // restart() is needed before the next lookup.
  auto run = [&](std::string hp, IpVersion v) {
    std::optional<NetResult<SocketAddr>> out;
    boost::asio::co_spawn(io, a->resolve(hp, v), [&](std::exception_ptr, NetResult<SocketAddr> r) { out = r; });
    io.run();
    io.restart();
    return *out;
  };
  EXPECT_EQ(run("stun.test:3478", IpVersion::V4).value(), SocketAddr(ip("10.0.0.2"), 3478));
  EXPECT_EQ(run("fd00::9:3478", IpVersion::V6).value(), SocketAddr(ip("fd00::9"), 3478));
  // The name has only an IPv4 address, so asking for IPv6 fails instead of falling back.
  EXPECT_FALSE(run("stun.test:3478", IpVersion::V6));
  EXPECT_FALSE(run("nowhere.test:1", IpVersion::V4));
}

// Interface choice: families, loopback, filters, duplicates.
TEST_F(VirtualFixture, LocalInterfaceIps) {
  // Covers loopback in both families, an IPv4-mapped loopback address, a bridge, and one address
  // present on two interfaces.
  auto h = vnet->add_host({{"lo", {{ip("127.0.0.1"), 8}, {ip("127.0.1.1"), 8}, {ip("::1"), 128}}},
                           {"eth0", {{ip("192.0.2.5"), 24}, {ip("fe80::1"), 64}, {ip("::ffff:127.0.0.1"), 128}}},
                           {"docker0", {{ip("172.17.0.1"), 16}}},
                           {"eth1", {{ip("192.0.2.5"), 24}}}});
  using NT = NetworkType;
  // Results are compared as sets of text, so order does not matter and the address shared by eth0
  // and eth1 appears once.
  auto set = [&](std::vector<NT> nts, bool loop, gather::InterfaceFilter f = {}, gather::IpFilter g = {}) {
    auto s = gather::local_interface_ips_now(*h, f, g, nts, loop);
    std::set<std::string> out;
    for (auto& a : s) out.insert(a.to_string());
    return out;
  };
  using S = std::set<std::string>;
  EXPECT_EQ(set({NT::Udp4}, false), (S{"192.0.2.5", "172.17.0.1"}));
  // An empty list of network types selects nothing; it does not mean all of them.
  EXPECT_EQ(set({}, false), S{});
  // The mapped address counts as IPv6 and is not taken for loopback, although it wraps 127.0.0.1.
  EXPECT_EQ(set({NT::Udp6}, false), (S{"fe80::1", "::ffff:127.0.0.1"}));
  EXPECT_EQ(set({NT::Udp4, NT::Udp6}, true), (S{"127.0.0.1", "127.0.1.1", "::1", "192.0.2.5", "fe80::1", "::ffff:127.0.0.1", "172.17.0.1"}));
  // Tcp4 selects IPv4 addresses just as Udp4 does. Both filters keep what they return true for:
  // this one judges interface names, the next one addresses.
  EXPECT_EQ(set({NT::Tcp4}, false, [](const std::string& n) { return n != "docker0"; }), (S{"192.0.2.5"}));
  EXPECT_EQ(set({NT::Udp4}, false, {}, [](const IpAddr& a) { return a != ip("192.0.2.5"); }), (S{"172.17.0.1"}));
}

// The upper limit comes before the lower one, here and in the calls below.
awaitable<void> bind_range(std::shared_ptr<Net> n, std::uint16_t max, std::uint16_t min, SocketAddr at,
                           std::shared_ptr<std::optional<IceResult<std::shared_ptr<PacketConn>>>> out) {
  *out = co_await gather::bind_udp_in_port_range(n, max, min, at);
}

TEST_F(VirtualFixture, BindInPortRange) {
  // Runs one bind to completion and returns the result by value; the shared pointer in it keeps
  // the socket alive in the test.
  auto run = [&](std::uint16_t max, std::uint16_t min, SocketAddr at) {
    auto out = std::make_shared<std::optional<IceResult<std::shared_ptr<PacketConn>>>>();
    boost::asio::co_spawn(io, bind_range(a, max, min, at, out), ::glacis::test_support::fail_on_exception());
    io.run();
    io.restart();
    return **out;
  };
  const auto any = SocketAddr(ip("10.0.0.1"), 0);
  // A maximum below the minimum leaves no port to try.
  EXPECT_EQ(run(4000, 5000, any).error().kind(), IceErrorKind::ErrPort);
  // `first` stays in scope and goes on holding port 5000, which the second attempt below relies
  // on.
  auto first = run(5000, 5000, any);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->local_addr()->port(), 5000);
  EXPECT_EQ(run(5000, 5000, any).error().kind(), IceErrorKind::ErrPort);  // the only port is taken
  auto in = run(6003, 6000, any);
  ASSERT_TRUE(in);
  EXPECT_GE((*in)->local_addr()->port(), 6000);
  EXPECT_LE((*in)->local_addr()->port(), 6003);
  auto fixed = run(4000, 3000, SocketAddr(ip("10.0.0.1"), 7000));  // a given port wins over the range
  ASSERT_TRUE(fixed);
  EXPECT_EQ((*fixed)->local_addr()->port(), 7000);
  // `fixed` still holds port 7000. With a given port the failure of the bind itself comes back, as
  // Util, and not the ErrPort of an exhausted range.
  EXPECT_EQ(run(0, 0, SocketAddr(ip("10.0.0.1"), 7000)).error().kind(), IceErrorKind::Util);
  auto eph = run(0, 0, any);
  ASSERT_TRUE(eph);
  // No range and no port: the pick comes from the dynamic ports, which begin at 49152.
  EXPECT_GE((*eph)->local_addr()->port(), 49152);
}

TEST(FakeClockTest, WallStepsDoNotMoveMonotonicTime) {
  FakeClock c;
  const auto m = c.now();
  // Moving the wall clock back two hours must not touch now(), on which timeouts depend.
  c.step_wall(-std::chrono::hours(2));
  EXPECT_EQ(c.now(), m);
  c.advance(std::chrono::seconds(3));
  EXPECT_EQ(c.now() - m, std::chrono::seconds(3));
}

// Real sockets on the loopback interface.
TEST(SystemNet, UdpOverLoopbackAndCloseWakesReceive) {
  boost::asio::io_context io;
  auto n = make_system_net(io.get_executor());
  auto ca = n->bind_udp(SocketAddr(ip("127.0.0.1"), 0)).value();
  auto cb = n->bind_udp(SocketAddr(ip("127.0.0.1"), 0)).value();
  auto got = std::make_shared<Got>();
  boost::asio::co_spawn(io, recv_loop(cb, got, 1500), ::glacis::test_support::fail_on_exception());
  // The loop below steps with run_one() because the receiver stays pending and run() would not
  // come back.
  boost::asio::co_spawn(io, send_all(ca, *cb->local_addr(), {"ping"}), ::glacis::test_support::fail_on_exception());
  while (got->payloads.empty()) io.run_one();
  EXPECT_EQ(got->payloads[0], "ping");
  EXPECT_EQ(got->from[0], *ca->local_addr());
  // The error keeps the system's code, so it can be compared with a std::errc value.
  EXPECT_EQ(n->bind_udp(*cb->local_addr()).error().code, std::errc::address_in_use);
  boost::asio::co_spawn(io, cb->close(), ::glacis::test_support::fail_on_exception());
  io.run();
  ASSERT_TRUE(got->error);
  EXPECT_TRUE(got->error->is_closed()) << got->error->message();
}

// A send done at once from another thread, with no handler of the socket's executor running.
TEST(SystemNet, UdpSendsAtOnceFromAnyThreadUntilClosed) {
  boost::asio::io_context io;
  auto n = make_system_net(io.get_executor());
  auto ca = n->bind_udp(SocketAddr(ip("127.0.0.1"), 0)).value();
  auto cb = n->bind_udp(SocketAddr(ip("127.0.0.1"), 0)).value();
  const std::string word = "at once";
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(word.data()), word.size());
  std::optional<NetResult<std::size_t>> sent;
  // join() makes the write to `sent` visible here before it is read.
  std::thread([&] { sent = ca->try_send_to(bytes, *cb->local_addr()); }).join();
  // Two layers: the optional says that the send was settled at once, the result inside it whether
  // it worked.
  ASSERT_TRUE(sent && *sent);
  EXPECT_EQ(**sent, word.size());
  auto got = std::make_shared<Got>();
  boost::asio::co_spawn(io, recv_loop(cb, got, 1500), ::glacis::test_support::fail_on_exception());
  while (got->payloads.empty()) io.run_one();
  EXPECT_EQ(got->payloads[0], word);
  EXPECT_EQ(got->from[0], *ca->local_addr());
  boost::asio::co_spawn(io, ca->close(), ::glacis::test_support::fail_on_exception());
  // Both sockets are closed so that recv_loop ends and run() can return.
  boost::asio::co_spawn(io, cb->close(), ::glacis::test_support::fail_on_exception());
  io.run();
  sent = ca->try_send_to(bytes, *cb->local_addr());
  // A closed socket still gives a definite answer, the closed error. An empty optional would send
  // the caller on to send_to() for nothing.
  ASSERT_TRUE(sent && !*sent);
  EXPECT_TRUE((*sent).error().is_closed());
}

// Datagrams already queued are read in order without waiting for the reactor to report them, yet
// not all in one go: a handler posted behind the reader still runs before the flood is drained.
TEST(SystemNet, QueuedDatagramsAreReadInOrderWithoutStarvingOtherHandlers) {
  boost::asio::io_context io;
  auto n = make_system_net(io.get_executor());
  auto ca = n->bind_udp(SocketAddr(ip("127.0.0.1"), 0)).value();
  auto cb = n->bind_udp(SocketAddr(ip("127.0.0.1"), 0)).value();
  std::vector<std::string> msgs;
  for (int i = 0; i < 100; ++i) msgs.push_back("datagram " + std::to_string(i));
  boost::asio::co_spawn(io, send_all(ca, *cb->local_addr(), msgs), ::glacis::test_support::fail_on_exception());
  io.run();  // loopback queues every datagram on cb before the sends complete
  // run() stopped the context when the sends were done. Without the restart, run_one() would do
  // nothing and the loop below would spin for ever.
  io.restart();
  auto got = std::make_shared<Got>();
  // Starts at the full count, so the check below fails if the posted handler never ran.
  std::size_t read_before_other = msgs.size();
  boost::asio::co_spawn(io, recv_loop(cb, got, 1500), ::glacis::test_support::fail_on_exception());
  // Queued behind the reader, it notes how many datagrams had been read when its turn came. A
  // reader that drained the socket in one go would make that all 100.
  boost::asio::post(io, [&] { read_before_other = got->payloads.size(); });
  while (got->payloads.size() < msgs.size()) io.run_one();
  EXPECT_EQ(got->payloads, msgs);
  EXPECT_LT(read_before_other, msgs.size());
  boost::asio::co_spawn(io, cb->close(), ::glacis::test_support::fail_on_exception());
  io.run();
  ASSERT_TRUE(got->error);
  EXPECT_TRUE(got->error->is_closed()) << got->error->message();
}

TEST(SystemNet, ListsInterfacesWithPrefixes) {
  auto ifs = list_interfaces();
  auto lo = std::find_if(ifs.begin(), ifs.end(), [](const Interface& i) { return i.name == "lo"; });
  ASSERT_NE(lo, ifs.end());
  EXPECT_NE(std::find(lo->addrs.begin(), lo->addrs.end(), IpNet{ip("127.0.0.1"), 8}), lo->addrs.end());
}

TEST(AddressTexts, SplitAndParse) {
  // Splitting takes an IPv6 host without brackets, since only the last colon counts.
  EXPECT_EQ(split_host_port("fd00::1:3478"), (std::pair<std::string, std::uint16_t>{"fd00::1", 3478}));
  EXPECT_EQ(split_host_port("[::1]:53"), (std::pair<std::string, std::uint16_t>{"::1", 53}));
  EXPECT_FALSE(split_host_port("host"));
  // One above the largest port.
  EXPECT_FALSE(split_host_port("host:65536"));
  EXPECT_EQ(parse_socket_addr("0.0.0.0:5353").value(), SocketAddr(ip("0.0.0.0"), 5353));
  EXPECT_EQ(parse_socket_addr("[ff02::fb]:5353").value(), SocketAddr(ip("ff02::fb"), 5353));
  // Stricter than the split: without brackets it is unclear where the address ends and the port
  // begins.
  EXPECT_FALSE(parse_socket_addr("::1:5353"));
  EXPECT_FALSE(parse_socket_addr("localhost:5353"));
  EXPECT_FALSE(parse_socket_addr("1.2.3.4"));
}

}  // namespace
}  // namespace glacis::net
