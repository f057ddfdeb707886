// Relayed gathering against a TURN server on the virtual network, and two relay-only agents that
// connect through it.
#include <algorithm>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "agent/agent_internal.hpp"
#include "agent/agent_test_support.hpp"
#include "turn/fake_turn_server.hpp"
#include "util/log.hpp"

namespace glacis::testing {
namespace {

using turn::testing::FakeTurn;

// Collects what the gather logger writes while the object lives. The ring keeps the last 64 lines,
// so has() and mentions_secret() judge just those, and a test that logs more loses its oldest
// ones.
struct LogRing {
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  LogRing() { logger(kLogGather)->sinks().push_back(ring); }
  // The logger is looked up by name and outlives this object, so the sink has to be taken off
  // again. Otherwise each rig would leave one more ring attached to it.
  ~LogRing() { std::erase(logger(kLogGather)->sinks(), ring); }
  std::vector<std::string> lines() const { return ring->last_formatted(); }
  bool has(std::string_view s) const {
    auto l = lines();
    return std::any_of(l.begin(), l.end(), [&](const std::string& x) { return x.find(s) != std::string::npos; });
  }
  // The user name counts as a secret here, as well as the right password and the wrong one that
  // the failure test uses.
  bool mentions_secret() const {
    for (const auto& l : lines())
      if (l.find(turn::testing::kUser) != std::string::npos || l.find(turn::testing::kPass) != std::string::npos ||
          l.find("wrong-pw") != std::string::npos)
        return true;
    return false;
  }
};

// The text must parse, since the result is taken without a check. Credentials are set apart from
// the text, and empty strings leave the URL without them.
IceUrl turn_url(const char* text, std::string user, std::string pass) {
  auto u = parse_ice_url(text).value();
  u.username = std::move(user);
  u.password = std::move(pass);
  return u;
}

// A failed read comes back as "error: ..." text, so it shows up as a mismatch in the caller's
// comparison. Taking the pointer by value keeps the connection alive while the coroutine is
// suspended.
asio::awaitable<std::string> recv_string(std::shared_ptr<IceConn> c) {
  std::vector<std::uint8_t> buf(RECEIVE_MTU);
  auto n = co_await c->recv(buf);
  if (!n) co_return "error: " + n.error().text;
  co_return std::string(buf.begin(), buf.begin() + static_cast<long>(*n));
}

// Counts until recv fails, so it has no end of its own while the connection works. The counter is
// shared because the coroutine may outlive the scope that started it.
asio::awaitable<void> count_packets(std::shared_ptr<IceConn> c, std::shared_ptr<int> n) {
  std::vector<std::uint8_t> buf(RECEIVE_MTU);
  for (;;) {
    auto got = co_await c->recv(buf);
    if (!got) co_return;
    ++*n;
  }
}

// Member order matters: the harness comes first because the hosts and the server are built from
// it, and it is destroyed last. The log ring is attached before an agent exists, so it sees
// gathering from its first line.
struct RelayRig {
  Harness h;
  LogRing log;
  std::shared_ptr<net::Net> server_host = virtual_host(h, "10.0.0.9");
  std::shared_ptr<FakeTurn> server =
      FakeTurn::start(server_host, net::SocketAddr(asio::ip::make_address("10.0.0.9"), 3478));
  RelayRig() { h.vnet->add_name("turn.test", asio::ip::make_address("10.0.0.9")); }

  // Makes a relay-only agent at `ip` and runs fake time until gathering is done or `limit` has
  // passed. It returns the peer in both cases, so callers must check gathering_done themselves.
  // Failing to create the agent or to start gathering throws.
  std::unique_ptr<Peer> gather(const char* ip, std::vector<IceUrl> urls, Duration limit = 30s) {
    auto cfg = virtual_config(h, virtual_host(h, ip));
    cfg.candidate_types = {CandidateType::Relay};
    cfg.urls = std::move(urls);
    auto p = std::make_unique<Peer>();
    // Has to be read before cfg is moved into create_ice_agent below.
    p->net = cfg.net;
    auto made = h.run(create_ice_agent(std::move(cfg)));
    if (!made) throw std::runtime_error("create_ice_agent: " + made.error().display());
    p->agent = *made;
    // The callbacks hold a plain pointer. It stays valid when the unique_ptr is returned, because
    // the Peer itself does not move.
    Peer* raw = p.get();
    // Both handlers are set before gathering starts, so that no early candidate or state change is
    // missed.
    p->agent->on_connection_state_change([raw](ConnectionState s) { return record_state(raw, s); });
    p->agent->on_candidate([raw](CandidateMsg c) { return record_candidate(raw, std::move(c)); });
    if (auto r = p->agent->gather_candidates(); !r) throw std::runtime_error("gather: " + r.error().display());
    h.advance_until([raw] { return raw->gathering_done; }, limit);
    return p;
  }
};

// Two URLs but one candidate: with relay as the sole candidate type, the stun URL adds nothing.
TEST(AgentGatherRelay, AllocatesOneRelayedCandidatePerTurnUrl) {
  RelayRig r;
  auto p = r.gather("10.0.0.1", {turn_url("turn:turn.test:3478", turn::testing::kUser, turn::testing::kPass),
                                 turn_url("stun:turn.test:3478", "", "")});
  ASSERT_TRUE(p->gathering_done);
  ASSERT_EQ(p->candidates.size(), 1u);
  const auto& c = p->candidates[0];
  EXPECT_EQ(c->candidate_type(), CandidateType::Relay);
  EXPECT_EQ(c->network_type(), NetworkType::Udp4);
  EXPECT_EQ(c->address(), "10.0.0.9");
  EXPECT_EQ(c->port(), 50000);
  ASSERT_TRUE(c->related_address());
  EXPECT_EQ(c->related_address()->address, "0.0.0.0");
  EXPECT_NE(c->related_address()->port, 0);
  EXPECT_EQ(r.server->allocations.size(), 1u);
  // Closing the agent closes the candidate, and with it the allocation.
  r.h.run(p->agent->close());
  // Lets handlers that are still ready run, so that the server has seen the release before its
  // allocations are counted.
  r.h.settle();
  EXPECT_TRUE(r.server->allocations.empty());
  EXPECT_FALSE(r.log.mentions_secret());
}

TEST(AgentGatherRelay, FailuresWarnAndGiveNoCandidateWithinTheAttemptDeadline) {
  struct Case {
    const char* name;
    std::vector<IceUrl> urls;
    bool silent;
    std::string warning;
  };
  // Warnings are matched as substrings. The "unresolvable" one stops after the URL because the
  // resolver's error text follows it, and its host name is one the rig does not register.
  const std::vector<Case> cases = {
      {"wrong password", {turn_url("turn:turn.test:3478", turn::testing::kUser, "wrong-pw")}, false,
       "[controlled]: Failed to allocate on TURN client turn.test:3478 TURN: Allocate refused the credentials"},
      {"silent server", {turn_url("turn:turn.test:3478", turn::testing::kUser, turn::testing::kPass)}, true,
       "[controlled]: Failed to allocate on TURN client turn.test:3478 deadline has elapsed"},
      {"unresolvable", {turn_url("turn:nowhere.test:3478", turn::testing::kUser, turn::testing::kPass)}, false,
       "[controlled]: Failed to build new TURN client nowhere.test:3478 "},
      {"turns over udp", {turn_url("turns:turn.test:5349?transport=udp", turn::testing::kUser, turn::testing::kPass)},
       false, "[controlled]: Unable to handle URL in relay gathering turns:turn.test:5349?transport=udp"},
  };
  // A new rig for each case gives an empty log ring, so a warning from an earlier case cannot
  // satisfy a later one.
  for (const auto& c : cases) {
    RelayRig r;
    r.server->silent = c.silent;
    const auto t0 = r.h.clock->now();
    // The 30 s limit is far above the 10.1 s bound checked below, so a slow attempt is reported
    // with its real duration instead of being cut off near the bound.
    auto p = r.gather("10.0.0.1", c.urls, 30s);
    EXPECT_TRUE(p->gathering_done) << c.name;
    EXPECT_LE(r.h.clock->now() - t0, 10100ms) << c.name;
    EXPECT_TRUE(p->candidates.empty()) << c.name;
    EXPECT_TRUE(r.log.has(c.warning)) << c.name << ": " << (r.log.lines().empty() ? "" : r.log.lines().back());
    EXPECT_FALSE(r.log.mentions_secret()) << c.name;
    r.h.run(p->agent->close());
  }
}

TEST(AgentGatherRelay, AUrlWithoutCredentialsEndsTheStepButEarlierUrlsGoOn) {
  struct Case {
    const char* name;
    std::string user, pass;
    std::string line;
  };
  // The match is on exact text: the line for the empty user name has no space after
  // "[controlled]:", while the other one has.
  for (const auto& c : std::vector<Case>{{"no password", "alice", "", "[controlled]: Failed to gather relay candidates: ErrPasswordEmpty"},
                                         {"no user name", "", "pw", "[controlled]:Failed to gather relay candidates: ErrUsernameEmpty"}}) {
    RelayRig r;
    // Order is the point here: a good URL, then the one lacking a credential, then another with
    // good credentials that must stay untouched.
    auto p = r.gather("10.0.0.1", {turn_url("turn:turn.test:3478", turn::testing::kUser, turn::testing::kPass),
                                   turn_url("turn:10.0.0.9:3478", c.user, c.pass),
                                   turn_url("turn:10.0.0.9:3479", turn::testing::kUser, turn::testing::kPass)});
    EXPECT_TRUE(r.log.has(c.line)) << c.name;
    // The first URL's task runs on: its candidate may come after the end of candidates.
    r.h.advance_until([&] { return !p->candidates.empty(); }, 5s);
    ASSERT_EQ(p->candidates.size(), 1u) << c.name;
    EXPECT_EQ(p->candidates[0]->port(), 50000) << c.name;
    EXPECT_EQ(r.server->allocations.size(), 1u) << c.name;  // the third URL was never looked at
    r.h.run(p->agent->close());
  }
}

TEST(AgentGatherRelay, TwoRelayOnlyAgentsConnectThroughTheServer) {
  RelayRig r;
  const auto url = turn_url("turn:turn.test:3478", turn::testing::kUser, turn::testing::kPass);
  auto a = r.gather("10.0.0.1", {url});
  auto b = r.gather("10.0.0.2", {url});
  ASSERT_EQ(a->candidates.size(), 1u);
  ASSERT_EQ(b->candidates.size(), 1u);
  exchange_candidates(*a, *b);
  exchange_candidates(*b, *a);
  r.h.settle();
  // Each side needs the other's credentials: b's go to dial, a's to accept.
  auto [ua, pa] = r.h.run(a->agent->get_local_credentials());
  auto [ub, pb] = r.h.run(b->agent->get_local_credentials());
  auto [txa, rxa] = util::make_channel<util::Unit>();
  auto [txb, rxb] = util::make_channel<util::Unit>();
  // Both are spawned, not run, because neither can finish until the other is answering. Dialing
  // makes a the controlling side.
  auto da = r.h.spawn(a->agent->dial(rxa, ub, pb));
  auto db = r.h.spawn(b->agent->accept(rxb, ua, pa));
  // has_value() says that the call has ended, not that it succeeded; the two asserts after it
  // check for an error.
  ASSERT_TRUE(r.h.advance_until([&] { return da->has_value() && db->has_value(); }, 15s));
  ASSERT_TRUE(**da) << (*da)->error().display();
  ASSERT_TRUE(**db) << (*db)->error().display();
  auto sa = a->agent->selected_pair();
  ASSERT_TRUE(sa);
  EXPECT_EQ(sa->local->candidate_type(), CandidateType::Relay);
  EXPECT_EQ(sa->remote->candidate_type(), CandidateType::Relay);

  // The three stars go through the shared pointer, the optional that is filled on completion, and
  // the result, down to the connection.
  auto conn_a = ***da, conn_b = ***db;
  std::vector<std::uint8_t> hello{'h', 'i'};
  auto got = r.h.spawn(recv_string(conn_b));
  ASSERT_TRUE(r.h.run(conn_a->send(hello)));
  r.h.advance_until([&] { return got->has_value(); }, 2s);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, "hi");
  // Both directions went through channels once bound.
  EXPECT_GT(r.server->channel_data_in, 0u);
  r.h.run(a->agent->close());
  r.h.run(b->agent->close());
  r.h.settle();
  EXPECT_TRUE(r.server->allocations.empty());
}

// Host and relayed candidates on both sides, with a tenth of all datagrams lost and a little
// latency: checks over the relay send while their permission is still being installed (its first
// CreatePermission may be lost), the checks are retried round after round, and the agents still
// connect within a few seconds and carry packets. One run per seed of the network's loss draw.
TEST(AgentLoss, AgentsWithRelaysConnectThroughTenPercentLoss) {
  // Each seed fixes the loss draw, so a failing run can be repeated from the seed in its message.
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    Harness h;
    // The network is replaced before any host is added, since hosts belong to the network that
    // made them. Latency and the server's name are then set on the new one.
    h.vnet = net::VirtualNetwork::create(h.ioc.get_executor(), h.clock, seed);
    h.vnet->set_latency(5ms);
    h.vnet->add_name("turn.test", asio::ip::make_address("10.0.0.9"));
    auto server = FakeTurn::start(virtual_host(h, "10.0.0.9"), net::SocketAddr(asio::ip::make_address("10.0.0.9"), 3478));
    const auto url = turn_url("turn:turn.test:3478", turn::testing::kUser, turn::testing::kPass);
    std::unique_ptr<Peer> peers[2];
    for (int i = 0; i < 2; ++i) {
      auto cfg = virtual_config(h, virtual_host(h, i == 0 ? "10.0.0.1" : "10.0.0.2"));
      cfg.candidate_types = {CandidateType::Host, CandidateType::Relay};
      cfg.urls = {url};
      peers[i] = make_peer(h, std::move(cfg));
      // Two candidates are one host and one relayed. The second needs the server's answer, hence
      // the wait.
      h.advance_until([&] { return peers[i]->candidates.size() == 2; }, 40s);
      ASSERT_EQ(peers[i]->candidates.size(), 2u) << "seed " << seed;
    }
    auto& a = peers[0];
    auto& b = peers[1];
    // Lossless gathering: this small server does not replay its answer to a retransmitted Allocate.
    h.vnet->set_loss(0.1);
    exchange_candidates(*a, *b);
    exchange_candidates(*b, *a);
    h.settle();
    auto [ua, pa] = h.run(a->agent->get_local_credentials());
    auto [ub, pb] = h.run(b->agent->get_local_credentials());
    auto [txa, rxa] = util::make_channel<util::Unit>();
    auto [txb, rxb] = util::make_channel<util::Unit>();
    // Taken after gathering, so the 3 s bound covers connecting alone. The wait below allows 10 s,
    // so a run of, say, 4 s still goes on and reports its time.
    const auto t0 = h.clock->now();
    auto da = h.spawn(a->agent->dial(rxa, ub, pb));
    auto db = h.spawn(b->agent->accept(rxb, ua, pa));
    ASSERT_TRUE(h.advance_until([&] { return da->has_value() && db->has_value(); }, 10s)) << "seed " << seed;
    EXPECT_LE(h.clock->now() - t0, 3s) << "seed " << seed;
    ASSERT_TRUE(**da) << "seed " << seed << ": " << (*da)->error().display();
    ASSERT_TRUE(**db) << "seed " << seed << ": " << (*db)->error().display();
    // The checks go on over the relay pairs after selection; the permissions must stay usable.
    h.advance(3s);
    auto conn_a = ***da, conn_b = ***db;
    auto received = std::make_shared<int>(0);
    asio::co_spawn(h.ioc, count_packets(conn_b, received), ::glacis::test_support::fail_on_exception());
    for (int i = 0; i < 20; ++i) {
      (void)h.run(conn_a->send(std::vector<std::uint8_t>{'p', 'k'}));
      // 20 ms is longer than the 5 ms latency, so a packet sent directly arrives before the next
      // one leaves, and the last one also gets its time.
      h.advance(20ms);
    }
    // 10 % loss: about 18 of 20 arrive.
    EXPECT_GE(*received, 13) << "seed " << seed;
    EXPECT_EQ(a->agent->connection_state(), ConnectionState::Connected) << "seed " << seed;
    EXPECT_EQ(b->agent->connection_state(), ConnectionState::Connected) << "seed " << seed;
    h.run(a->agent->close());
    h.run(b->agent->close());
    h.settle();
  }
}

}  // namespace
}  // namespace glacis::testing
