// The TURN client against a small TURN server on the virtual network, whose time is the fake clock:
// authentication (challenge, stale nonce, wrong password), the relayed data path through Send/Data
// indications and then ChannelData, the refresh schedule of the allocation, permissions and channels,
// and deallocation on close.
#include "turn/client.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "agent/agent_test_support.hpp"
#include "turn/channel_data.hpp"
#include "turn/fake_turn_server.hpp"

namespace glacis::turn {
namespace {

using namespace std::chrono_literals;
using glacis::testing::Harness;
namespace asio = boost::asio;
net::IpAddr ip(const char* s) { return asio::ip::make_address(s); }

using namespace turn::testing;

struct Rig {
  Harness h;
  std::shared_ptr<net::Net> client_host = h.vnet->add_host({{"eth0", {{ip("10.0.0.1"), 24}}}});
  std::shared_ptr<net::Net> server_host = h.vnet->add_host({{"eth0", {{ip("10.0.0.9"), 24}}}});
  std::shared_ptr<net::Net> peer_host = h.vnet->add_host({{"eth0", {{ip("10.0.0.5"), 24}}}});
  std::shared_ptr<FakeTurn> server = FakeTurn::start(server_host, net::SocketAddr(ip("10.0.0.9"), 3478));
  std::shared_ptr<net::PacketConn> peer = peer_host->bind_udp(net::SocketAddr(ip("10.0.0.5"), 7000)).value();
  Rig() { h.vnet->add_name("turn.test", ip("10.0.0.9")); }
  // Builds a client on an ephemeral port and starts listening, so a test can go straight to
  // allocate(). Failures are thrown because gtest's fatal assertions only work in functions that
  // return void.
  std::shared_ptr<Client> make_client(std::string password = kPass) {
    ClientConfig cfg;
    cfg.turn_server_addr = "turn.test:3478";
    cfg.username = kUser;
    cfg.password = std::move(password);
    cfg.conn = client_host->bind_udp(net::SocketAddr(asio::ip::address_v4::any(), 0)).value();
    cfg.net = client_host;
    auto c = h.run(Client::create(std::move(cfg)));
    if (!c) throw std::runtime_error("create: " + c.error().message());
    if (auto l = (*c)->listen(); !l) throw std::runtime_error("listen: " + l.error().message());
    return *c;
  }
  // The methods of the recorded requests in order of arrival, including those without credentials.
  std::vector<stun::Method> methods() const {
    std::vector<stun::Method> v;
    for (auto& s : server->seen) v.push_back(s.method);
    return v;
  }
  // Counts only authenticated requests, so an attempt sent just to fetch a challenge does not
  // shift the schedule being checked. The times are on the same scale as now().
  std::vector<std::chrono::milliseconds> times_of(stun::Method m) const {
    std::vector<std::chrono::milliseconds> v;
    for (auto& s : server->seen)
      if (s.method == m && s.authenticated) v.push_back(s.at);
    return v;
  }
  // Fake-clock time since the server's t0, so it can be subtracted from the times of recorded
  // requests.
  std::chrono::milliseconds now() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(h.clock->now() - server->t0);
  }
};

// The parameters are taken by value because a spawned send can outlive the caller's expression:
// the coroutine frame must own the text and keep the connection alive. The byte copy also lives in
// the frame until send_to has finished.
asio::awaitable<net::NetResult<std::size_t>> send_text(std::shared_ptr<net::PacketConn> c, std::string text,
                                                       net::SocketAddr to) {
  std::vector<std::uint8_t> b(text.begin(), text.end());
  const std::span<const std::uint8_t> s(b);
  co_return co_await c->send_to(s, to);
}

struct Got {
  std::string text;
  net::SocketAddr from;
};
// Only the first r->size bytes become the text; the rest of the 1500-byte buffer is still zeros.
asio::awaitable<net::NetResult<Got>> recv_text(std::shared_ptr<net::PacketConn> c) {
  std::vector<std::uint8_t> b(1500);
  const std::span<std::uint8_t> s(b);
  auto r = co_await c->recv_from(s);
  if (!r) co_return std::unexpected(r.error());
  co_return Got{std::string(b.begin(), b.begin() + r->size), r->from};
}

TEST(TurnClient, AllocatesAfterTheChallengeAndRetriesAStaleNonce) {
  struct Case {
    const char* name;
    int stale;
    std::vector<stun::Method> requests;
  };
  using stun::Method;
  // With no stale nonce there are two Allocates: one without credentials that draws the challenge,
  // then the authenticated one. With stale_next at 1 an authenticated request is refused once, so
  // a third follows.
  const std::vector<Case> cases = {
      {"challenge", 0, {Method::Allocate, Method::Allocate}},
      {"stale nonce", 1, {Method::Allocate, Method::Allocate, Method::Allocate}},
  };
  for (const auto& c : cases) {
    // A fresh rig for each case starts with an empty request log and no allocations, so the
    // relayed port is 50000 both times.
    Rig rig;
    rig.server->stale_next = c.stale;
    auto client = rig.make_client();
    auto relayed = rig.h.run(client->allocate());
    ASSERT_TRUE(relayed) << c.name << ": " << relayed.error().message();
    EXPECT_EQ((*relayed)->local_addr().value(), net::SocketAddr(ip("10.0.0.9"), 50000)) << c.name;
    // Only the address is compared, because the client socket was bound to port 0 and its port is
    // not fixed by the test.
    EXPECT_EQ(client->mapped_addr().value().address(), ip("10.0.0.1")) << c.name;
    EXPECT_EQ(rig.methods(), c.requests) << c.name;
    EXPECT_FALSE(rig.server->seen.front().authenticated) << c.name;  // the first one carries no credentials
    EXPECT_TRUE(rig.server->seen.back().authenticated) << c.name;
    rig.h.run_void(client->close());
  }
}

TEST(TurnClient, WrongPasswordFailsWithoutShowingTheCredentials) {
  Rig rig;
  auto client = rig.make_client("not-the-password");
  auto relayed = rig.h.run(client->allocate());
  ASSERT_FALSE(relayed);
  // The message has to keep the 401 for diagnosis, yet contain neither the password nor the
  // username, since error texts tend to end up in logs.
  const auto text = relayed.error().message();
  EXPECT_NE(text.find("401"), std::string::npos) << text;
  EXPECT_EQ(text.find("not-the-password"), std::string::npos) << text;
  EXPECT_EQ(text.find(kUser), std::string::npos) << text;
  EXPECT_EQ(rig.server->seen.size(), 2u);  // no retry loop on a refused password
  rig.h.run_void(client->close());
}

TEST(TurnClient, SilentServerEndsTheAllocationAtTheGivenDeadline) {
  Rig rig;
  rig.server->silent = true;
  auto client = rig.make_client();
  const auto until = rig.h.clock->now() + 10s;
  const auto start = rig.now();
  auto relayed = rig.h.run(client->allocate(until));
  ASSERT_FALSE(relayed);
  EXPECT_EQ(relayed.error().message(), "deadline has elapsed");
  // The fake clock makes an exact comparison possible. After the send at 7.5 s the next interval
  // is 8 s, so a sixth request would be due at 15.5 s, past the 10 s deadline.
  EXPECT_EQ(rig.now() - start, 10s);
  // Retransmitted on the RFC 8489 schedule until then: 0, 0.5, 1.5, 3.5, 7.5 s.
  EXPECT_EQ(rig.server->seen.size(), 5u);
  rig.h.run_void(client->close());
}

TEST(TurnClient, RelaysThroughIndicationsThenThroughTheBoundChannel) {
  Rig rig;
  auto client = rig.make_client();
  auto relayed = rig.h.run(client->allocate()).value();
  const net::SocketAddr peer_addr(ip("10.0.0.5"), 7000);

  // The first datagram waits for the permission, goes as a Send indication and starts ChannelBind.
  auto sent = rig.h.run(send_text(relayed, "hello", peer_addr));
  ASSERT_TRUE(sent) << sent.error().message();
  auto at_peer = rig.h.run(recv_text(rig.peer));
  ASSERT_TRUE(at_peer);
  EXPECT_EQ(at_peer->text, "hello");
  EXPECT_EQ(at_peer->from, net::SocketAddr(ip("10.0.0.9"), 50000));
  // The first send does not wait for the ChannelBind it starts, so that exchange has to finish
  // before the server's channel table is read.
  rig.h.settle();
  EXPECT_EQ(rig.server->send_ind_in, 1u);
  EXPECT_EQ(rig.server->first()->channels.size(), 1u);
  EXPECT_EQ(rig.server->first()->channels.begin()->first, kMinChannel);

  // Now bound: ChannelData both ways.
  sent = rig.h.run(send_text(relayed, "again", peer_addr));
  ASSERT_TRUE(sent);
  at_peer = rig.h.run(recv_text(rig.peer));
  EXPECT_EQ(at_peer->text, "again");
  // The two counters together show the path taken: ChannelData went from 0 to 1 while Send
  // indications stayed at 1, so the second datagram was not sent both ways.
  EXPECT_EQ(rig.server->channel_data_in, 1u);
  EXPECT_EQ(rig.server->send_ind_in, 1u);
  (void)rig.h.run(send_text(rig.peer, "back", net::SocketAddr(ip("10.0.0.9"), 50000)));
  auto back = rig.h.run(recv_text(relayed));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->text, "back");
  // A ChannelData message carries a channel number but no address, so the client must have mapped
  // the channel back to the peer.
  EXPECT_EQ(back->from, peer_addr);
  const auto st = client->stats();
  EXPECT_EQ(st.permissions, 1u);
  EXPECT_EQ(st.channel_binds, 1u);
  EXPECT_EQ(st.channel_data_sent, 1u);
  (void)rig.h.run(relayed->close());
}

// Sends to one peer while its permission is still being installed wait for it (as happens when
// the first CreatePermission is lost and retransmitted); the waiters must leave the permission filed
// for the sends after them.
TEST(TurnClient, SendsThatWaitForAPendingPermissionLeaveItInPlace) {
  Rig rig;
  // The latency keeps CreatePermission in flight long enough for all three sends to start and wait
  // on the same pending permission.
  rig.h.vnet->set_latency(20ms);
  auto client = rig.make_client();
  auto relayed = rig.h.run(client->allocate()).value();
  const net::SocketAddr peer_addr(ip("10.0.0.5"), 7000);
  // Each slot stays empty until its send has finished. The sends are spawned rather than run one
  // after another, which would let the first install the permission before the second began.
  std::vector<std::shared_ptr<std::optional<net::NetResult<std::size_t>>>> early;
  for (const char* t : {"one", "two", "three"}) early.push_back(rig.h.spawn(send_text(relayed, t, peer_addr)));
  ASSERT_TRUE(rig.h.advance_until([&] { return std::all_of(early.begin(), early.end(), [](auto& e) { return e->has_value(); }); }, 5s));
  for (auto& e : early) EXPECT_TRUE(**e);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(rig.h.run(send_text(relayed, "later", peer_addr))) << i;
  // Seven sends, three early and four later, must share one permission. A waiter that removed the
  // entry would make a later send install it again and raise this count.
  EXPECT_EQ(client->stats().permissions, 1u);
  (void)rig.h.run(relayed->close());
}

TEST(TurnClient, DataIndicationsFromAPermittedPeerArriveBeforeAnyChannel) {
  Rig rig;
  auto client = rig.make_client();
  auto relayed = rig.h.run(client->allocate()).value();
  // Unpermitted peers are dropped by the server; after the permission the peer's datagram comes as a
  // Data indication (the channel is not bound for a peer that we only installed a permission for).
  (void)rig.h.run(send_text(rig.peer, "early", net::SocketAddr(ip("10.0.0.9"), 50000)));
  // The permission is put straight into the server's table. Having the client send something would
  // also start a ChannelBind, and the reply might then arrive as ChannelData.
  rig.server->first()->permitted.insert("10.0.0.5");
  (void)rig.h.run(send_text(rig.peer, "permitted", net::SocketAddr(ip("10.0.0.9"), 50000)));
  auto got = rig.h.run(recv_text(relayed));
  ASSERT_TRUE(got);
  // "early" was sent first, so reading "permitted" first shows that the earlier datagram was
  // dropped and not queued.
  EXPECT_EQ(got->text, "permitted");
  EXPECT_EQ(got->from, net::SocketAddr(ip("10.0.0.5"), 7000));
  (void)rig.h.run(relayed->close());
}

TEST(TurnClient, RefreshesTheAllocationPermissionsAndChannelsBeforeTheyExpire) {
  struct Case {
    std::uint32_t grant;
    std::chrono::seconds refresh_every;
  };
  // The two grants cover both ways the refresh point is reached: 600 s is refreshed 60 s before it
  // expires (540 s), while 100 s is refreshed at half its life (50 s).
  for (const Case c : {Case{600, 540s}, Case{100, 50s}}) {
    Rig rig;
    rig.server->grant = c.grant;
    auto client = rig.make_client();
    auto relayed = rig.h.run(client->allocate()).value();
    const auto t_alloc = rig.now();
    (void)rig.h.run(send_text(relayed, "x", net::SocketAddr(ip("10.0.0.5"), 7000)));
    // The ChannelBind must have been recorded before its time is read below, as at(0) throws on an
    // empty list.
    rig.h.settle();
    const auto t_perm = rig.times_of(stun::Method::CreatePermission).at(0);
    const auto t_bind = rig.times_of(stun::Method::ChannelBind).at(0);
    rig.h.advance(1250s, 1s);

    // Checks got against first + every, first + 2 * every and so on, stopping at n entries or at
    // the limit. No entry may be early; entry i may be up to i + 1 seconds late, because the clock
    // moves in 1 s steps and each delay carries over into the next interval.
    auto near = [](std::vector<std::chrono::milliseconds> got, std::chrono::milliseconds first,
                   std::chrono::milliseconds every, std::size_t n, std::chrono::milliseconds limit) {
      std::vector<std::chrono::milliseconds> want;
      for (auto t = first + every; t <= limit && want.size() < n; t += every) want.push_back(t);
      if (got.size() != want.size()) return false;
      for (std::size_t i = 0; i < got.size(); ++i)
        if (got[i] < want[i] || got[i] > want[i] + (i + 1) * 1000ms) return false;
      return true;
    };
    auto refreshes = rig.times_of(stun::Method::Refresh);
    // Refreshes until the end; the first comes at the refresh point after the allocation.
    ASSERT_FALSE(refreshes.empty()) << c.grant;
    EXPECT_GE(refreshes.front() - t_alloc, c.refresh_every) << c.grant;
    EXPECT_LE(refreshes.front() - t_alloc, c.refresh_every + 1s) << c.grant;
    // Each refresh is timed from the answer to the previous one, which the 1 s steps may delay.
    EXPECT_LE(refreshes.size(), std::size_t(1250 / c.refresh_every.count())) << c.grant;
    // For the 600 s grant both bounds are 2 (1250 / 540 and 1250 / 541); for the 100 s grant they
    // are 25 and 24 (1250 / 50 and 1250 / 51).
    EXPECT_GE(refreshes.size(), std::size_t(1250 / (c.refresh_every.count() + 1))) << c.grant;
    for (auto& s : rig.server->seen)
      if (s.method == stun::Method::Refresh && s.authenticated) EXPECT_EQ(s.lifetime, c.grant) << c.grant;
    // Permissions every 4 minutes (they last 5), channel bindings every 5 (they last 10).
    auto perms = rig.times_of(stun::Method::CreatePermission);
    // The first entry is the request that installed the permission. It is the base time passed to
    // near, not a refresh; the same goes for the first ChannelBind below.
    perms.erase(perms.begin());
    EXPECT_TRUE(near(perms, t_perm, kPermissionRefresh, 5, 1250s)) << c.grant << " permissions: " << perms.size();
    auto binds = rig.times_of(stun::Method::ChannelBind);
    binds.erase(binds.begin());
    // At 300 s intervals the rebinds fall 300, 600, 900 and 1200 s after the first bind, hence
    // four; the 240 s permission interval gives five.
    EXPECT_TRUE(near(binds, t_bind, kChannelRefresh, 4, 1250s)) << c.grant << " binds: " << binds.size();
    EXPECT_TRUE(rig.server->first()->permitted.contains("10.0.0.5"));
    (void)rig.h.run(relayed->close());
  }
}

// The relayed packets not read yet are held up to 512, like a socket's buffer: more are dropped.
// Those held are still read after the client has closed, then the reads end.
TEST(TurnClient, HoldsAtMost512UnreadPacketsAndTheyOutliveTheClientsClose) {
  Rig rig;
  auto client = rig.make_client();
  auto relayed = rig.h.run(client->allocate()).value();
  // Permitting the peer directly lets its datagrams through without any send from the client.
  rig.server->first()->permitted.insert("10.0.0.5");
  for (int i = 0; i < 600; ++i)
    (void)rig.h.run(send_text(rig.peer, std::to_string(i), net::SocketAddr(ip("10.0.0.9"), 50000)));
  rig.h.settle();
  rig.h.run_void(client->close());
  // Of the 600 datagrams, 0 to 511 are kept in order and the 88 newest are dropped. Dropping the
  // oldest instead would make the first read return "88".
  for (int i = 0; i < 512; ++i) {
    auto got = rig.h.run(recv_text(relayed));
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->text, std::to_string(i));
  }
  // With the queue empty and the client closed, the read has to fail instead of waiting for a
  // packet that cannot come.
  EXPECT_FALSE(rig.h.run(recv_text(relayed)));
}

TEST(TurnClient, CloseDeallocatesAndEndsTheRelayedConnection) {
  Rig rig;
  auto client = rig.make_client();
  auto relayed = rig.h.run(client->allocate()).value();
  auto pending = rig.h.spawn(recv_text(relayed));
  EXPECT_FALSE(pending->has_value());
  // Taken before the close, because the server removes the allocation from its table and first()
  // could not find it afterwards.
  auto alloc = rig.server->first();
  (void)rig.h.run(relayed->close());
  EXPECT_TRUE(alloc->deallocated);
  EXPECT_TRUE(rig.server->allocations.empty());
  ASSERT_TRUE(rig.server->seen.back().lifetime.has_value());
  // A Refresh with lifetime 0 is TURN's way of deleting an allocation.
  EXPECT_EQ(*rig.server->seen.back().lifetime, 0u);
  rig.h.settle();
  ASSERT_TRUE(pending->has_value());
  EXPECT_FALSE(**pending);  // the waiting receive ends
  auto after = rig.h.run(send_text(relayed, "late", net::SocketAddr(ip("10.0.0.5"), 7000)));
  EXPECT_FALSE(after);
  const auto count = rig.server->seen.size();
  // 700 s is longer than the 540 s after which a 600 s allocation is refreshed, so a timer left
  // running would show up as a new request.
  rig.h.advance(700s, 1s);
  EXPECT_EQ(rig.server->seen.size(), count);  // no refresh after close
  rig.h.run_void(client->close());            // a second close is a no-op
  EXPECT_EQ(rig.server->seen.size(), count);
}

TEST(TurnChannelData, EncodesAndRefusesMalformedMessages) {
  const std::vector<std::uint8_t> data{1, 2, 3, 4, 5};
  auto udp = encode_channel_data(0x4001, data, false);
  auto tcp = encode_channel_data(0x4001, data, true);
  // The header takes 4 bytes and the payload 5, giving 9. The stream form is padded to a multiple
  // of 4, giving 12, but its length field still says 5, so decoding returns the payload without
  // the padding.
  EXPECT_EQ(udp.size(), 9u);
  EXPECT_EQ(tcp.size(), 12u);
  for (auto* wire : {&udp, &tcp}) {
    auto d = decode_channel_data(*wire);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->channel, 0x4001);
    EXPECT_EQ(std::vector<std::uint8_t>(d->data.begin(), d->data.end()), data);
  }
  struct Bad {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  // The first two bytes are the channel and the next two the length, both big-endian. The second
  // entry announces 5 bytes but holds 4. The last two have a valid length of 0, so only their
  // channel numbers, 0x3FFF and 0x5000, just outside the range, can cause the refusal.
  for (const auto& b : std::vector<Bad>{{"short header", {0x40, 0x00, 0x00}},
                                         {"length past the end", {0x40, 0x00, 0x00, 0x05, 1, 2, 3, 4}},
                                         {"below the channel range", {0x3F, 0xFF, 0x00, 0x00}},
                                         {"above the channel range", {0x50, 0x00, 0x00, 0x00}}}) {
    EXPECT_FALSE(decode_channel_data(b.bytes)) << b.name;
  }
}

}  // namespace
}  // namespace glacis::turn
