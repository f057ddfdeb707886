// Two agents on a virtual network with a fake clock: connecting in both roles, exchanging packets,
// the liveness limits, restart and close.
#include <gtest/gtest.h>

#include "agent/agent_test_support.hpp"

namespace glacis {
namespace {

using namespace glacis::testing;

// Connects two agents over a virtual network and steps a fake clock, so timeouts of many seconds
// run without real waiting. The fixture builds both peers; connect() trades candidates and
// credentials, runs dial against accept and keeps the resulting connections. Tests then cut the
// traffic with a network filter, move the clocks, restart or close. Those that need a one-sided or
// unanswered start skip connect() and drive dial themselves. The destructor closes both agents,
// whichever path the test took.
struct Pair2 {
  // Declared first so that it is destroyed last: members go in reverse order, and the peers and
  // connections run on this harness.
  Harness h;
  std::unique_ptr<Peer> a, b;  // a dials (controlling), b accepts (controlled)
  std::shared_ptr<IceConn> conn_a, conn_b;
  // Dropping a cancel sender fires it, so copies are kept here; otherwise the end of connect()
  // would cancel both sides.
  util::Sender<util::Unit> cancel_a_tx, cancel_b_tx;

  // The tweak is applied to both configurations before either agent is created, so both sides run
  // with the same limits.
  explicit Pair2(std::function<void(IceAgentConfig&)> tweak = {}) {
    auto ca = virtual_config(h, virtual_host(h, "10.0.0.1"));
    auto cb = virtual_config(h, virtual_host(h, "10.0.0.2"));
    if (tweak) {
      tweak(ca);
      tweak(cb);
    }
    a = make_peer(h, std::move(ca));
    b = make_peer(h, std::move(cb));
  }

  // A failed ASSERT leaves only this method, not the calling test; conn_a and conn_b then stay
  // null.
  void connect() {
    exchange_candidates(*a, *b);
    exchange_candidates(*b, *a);
    h.settle();
    auto [ua, pa] = h.run(a->agent->get_local_credentials());
    auto [ub, pb] = h.run(b->agent->get_local_credentials());
    auto [txa, rxa] = util::make_channel<util::Unit>();
    auto [txb, rxb] = util::make_channel<util::Unit>();
    cancel_a_tx = txa;
    cancel_b_tx = txb;
    // Each side is given the other's credentials. Both calls are spawned before the clock moves,
    // because neither can finish without the other.
    auto da = h.spawn(a->agent->dial(rxa, ub, pb));
    auto db = h.spawn(b->agent->accept(rxb, ua, pa));
    ASSERT_TRUE(h.advance_until([&] { return da->has_value() && db->has_value(); }, 10s));
    ASSERT_TRUE(**da) << (*da)->error().display();
    ASSERT_TRUE(**db) << (*db)->error().display();
    // Three steps of dereferencing: the handle from spawn, the optional that is filled when the
    // coroutine ends, and the expected result inside it.
    conn_a = ***da;
    conn_b = ***db;
  }

  // A test may already have closed an agent; the second close then returns ErrClosed, which is
  // ignored here. The settle comes last so that leftover handlers run while the harness still
  // exists.
  ~Pair2() {
    h.run(a->agent->close());
    h.run(b->agent->close());
    h.settle();
  }
};

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// A failed receive comes back as text starting with "error: ", so the comparison in the test
// prints the reason. The connection is taken by value and lives as long as the coroutine does.
asio::awaitable<std::string> recv_text(std::shared_ptr<IceConn> c) {
  std::vector<std::uint8_t> buf(RECEIVE_MTU);
  auto n = co_await c->recv(buf);
  if (!n) co_return "error: " + n.error().text;
  co_return std::string(buf.begin(), buf.begin() + static_cast<long>(*n));
}

TEST(AgentConnect, TwoAgentsSelectANominatedPairAndCarryPacketsBothWays) {
  Pair2 p;
  ASSERT_EQ(p.a->candidates.size(), 1u);
  EXPECT_EQ(p.a->candidates[0]->address(), "10.0.0.1");
  p.connect();

  EXPECT_EQ(p.a->agent->connection_state(), ConnectionState::Connected);
  EXPECT_EQ(p.b->agent->connection_state(), ConnectionState::Connected);
  auto sa = p.a->agent->selected_pair(), sb = p.b->agent->selected_pair();
  ASSERT_TRUE(sa && sb);
  EXPECT_TRUE(sa->nominated.load());
  // Both ends must have settled on the same path: what one calls remote is the other's local
  // address.
  EXPECT_EQ(sa->remote->socket_addr(), sb->local->socket_addr());
  EXPECT_EQ(p.a->states, (std::vector<ConnectionState>{ConnectionState::Checking, ConnectionState::Connected}));
  EXPECT_EQ(p.b->states, (std::vector<ConnectionState>{ConnectionState::Checking, ConnectionState::Connected}));

  // Application data in both directions, a datagram larger than the 1,460-byte default MTU included.
  std::string big(5000, 'x');
  auto ra = p.h.spawn(recv_text(p.conn_b));
  auto sent = p.h.run(p.conn_a->send(bytes_of(big)));
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, big.size());
  p.h.settle();
  ASSERT_TRUE(ra->has_value());
  EXPECT_EQ(**ra, big);

  auto rb = p.h.spawn(recv_text(p.conn_a));
  ASSERT_TRUE(p.h.run(p.conn_b->send(bytes_of("pong"))));
  p.h.settle();
  ASSERT_TRUE(rb->has_value());
  EXPECT_EQ(**rb, "pong");
  // Only application data counts: 5000 bytes out and the 4 of "pong" in, although connectivity
  // checks also crossed the network.
  EXPECT_EQ(p.a->agent->get_bytes_sent(), big.size());
  EXPECT_EQ(p.a->agent->get_bytes_received(), 4u);

  // Statistics: the selected pair is reported succeeded and nominated.
  auto stats = p.h.run(p.a->agent->candidate_pair_stats());
  ASSERT_FALSE(stats.empty());
  EXPECT_TRUE(std::any_of(stats.begin(), stats.end(), [&](const CandidatePairStats& s) {
    return s.nominated && s.state == CandidatePairState::Succeeded && s.local_candidate_id == sa->local->id();
  }));
  auto locals = p.h.run(p.a->agent->local_candidate_stats());
  ASSERT_EQ(locals.size(), 1u);
  EXPECT_EQ(locals[0].relay_protocol, "udp");
  EXPECT_EQ(locals[0].network_type, NetworkType::Udp4);
}

TEST(AgentConnect, LearnsPeerReflexiveCandidateWhenOnlyOneSideKnowsTheOther) {
  Pair2 p;
  // Only the controlling side learns the controlled side's candidate; the controlled side learns
  // the controlling one from its checks (RFC 8445 §7.3.1.3).
  exchange_candidates(*p.b, *p.a);
  p.h.settle();
  auto [ua, pa] = p.h.run(p.a->agent->get_local_credentials());
  auto [ub, pb] = p.h.run(p.b->agent->get_local_credentials());
  auto [txa, rxa] = util::make_channel<util::Unit>();
  auto [txb, rxb] = util::make_channel<util::Unit>();
  auto da = p.h.spawn(p.a->agent->dial(rxa, ub, pb));
  auto db = p.h.spawn(p.b->agent->accept(rxb, ua, pa));
  ASSERT_TRUE(p.h.advance_until([&] { return da->has_value() && db->has_value(); }, 10s));
  ASSERT_TRUE(**da && **db);
  auto remotes = p.h.run(p.b->agent->remote_candidate_stats());
  // Repeated checks from the same address must yield one learned candidate, not one per check.
  ASSERT_EQ(remotes.size(), 1u);
  EXPECT_EQ(remotes[0].candidate_type, CandidateType::PeerReflexive);
  EXPECT_EQ(remotes[0].ip, "10.0.0.1");
}

TEST(AgentTimeouts, SilenceGivesDisconnectedThenFailedAndPacketsRevive) {
  Pair2 p;  // defaults: disconnected after 5 s, failed after 30 s of silence
  p.connect();
  // Four times the 5 s limit, so only traffic on the idle pair can keep it connected.
  p.h.advance(20s);  // keepalives flow: a healthy pair stays connected
  EXPECT_EQ(p.a->agent->connection_state(), ConnectionState::Connected);

  // A filter that returns false drops the datagram, so this silences both directions at once.
  p.h.vnet->set_filter([](const net::Datagram&) { return false; });
  p.h.advance(4s);
  EXPECT_EQ(p.a->agent->connection_state(), ConnectionState::Connected);
  // The silence now adds up to about 6 s, past the 5 s limit; after the first 4 s it was still
  // below it.
  p.h.advance(2s);
  EXPECT_EQ(p.a->agent->connection_state(), ConnectionState::Disconnected);

  p.h.vnet->set_filter({});
  p.h.advance(3s);
  EXPECT_EQ(p.a->agent->connection_state(), ConnectionState::Connected);

  p.h.vnet->set_filter([](const net::Datagram&) { return false; });
  // The silence counts anew after the revival: 29 s is past the 5 s limit but short of 30 s, and
  // the next 3 s bring it to 32 s.
  p.h.advance(29s);
  EXPECT_EQ(p.a->agent->connection_state(), ConnectionState::Disconnected);
  p.h.advance(3s);
  EXPECT_EQ(p.a->agent->connection_state(), ConnectionState::Failed);
  EXPECT_TRUE(p.h.run(p.a->agent->get_local_candidates()).empty());  // Failed drops every candidate
}

TEST(AgentTimeouts, WallClockStepsNeitherFailAHealthyPairNorHideADeadOne) {
  Pair2 p;
  p.connect();
  // Two hours is far beyond both limits, so a liveness check based on the wall clock would drop
  // this healthy pair.
  p.h.clock->step_wall(std::chrono::hours(2));
  p.h.advance(1s);
  EXPECT_EQ(p.a->agent->connection_state(), ConnectionState::Connected);
  EXPECT_EQ(p.b->agent->connection_state(), ConnectionState::Connected);

  p.h.vnet->set_filter([](const net::Datagram&) { return false; });
  p.h.clock->step_wall(-std::chrono::hours(4));  // the wall clock now lies before every time stamp
  // Measured by the wall clock the silence would be negative and never reach the limit. The 31 s
  // of advanced time must count instead, just over the 30 s allowed.
  p.h.advance(31s);
  EXPECT_EQ(p.a->agent->connection_state(), ConnectionState::Failed);
}

TEST(AgentTimeouts, CheckingWithoutAnswerFailsAfterTheSumOfBothTimeouts) {
  Pair2 p([](IceAgentConfig& c) {
    c.disconnected_timeout = 1s;
    c.failed_timeout = 2s;
  });
  // Set before the candidates are exchanged, so that no check is ever answered and the agent stays
  // in Checking.
  p.h.vnet->set_filter([](const net::Datagram&) { return false; });
  exchange_candidates(*p.b, *p.a);
  auto [txa, rxa] = util::make_channel<util::Unit>();
  auto d = p.h.spawn(p.a->agent->dial(rxa, "remoteufrag", "remotepassword-0123456789"));
  // The sum is 1 s + 2 s = 3 s: at 2.9 s the agent still checks, and at 3.2 s it has failed.
  p.h.advance(2900ms);
  EXPECT_EQ(p.a->agent->connection_state(), ConnectionState::Checking);
  p.h.advance(300ms);
  EXPECT_EQ(p.a->agent->connection_state(), ConnectionState::Failed);
  EXPECT_FALSE(d->has_value());  // dial still waits: only a pair, the cancel or the close ends it
  txa = {};                      // dropping the cancel sender fires it
  p.h.settle();
  ASSERT_TRUE(d->has_value());
  EXPECT_EQ((*d)->error(), IceErrorKind::ErrCanceledByCaller);
}

TEST(AgentLifecycle, CloseIsFinalAndWakesAPendingDial) {
  Pair2 p;
  auto [txa, rxa] = util::make_channel<util::Unit>();
  auto d = p.h.spawn(p.a->agent->dial(rxa, "remoteufrag", "remotepassword-0123456789"));
  p.h.advance(1s);
  ASSERT_FALSE(d->has_value());
  auto closed = p.h.run(p.a->agent->close());
  ASSERT_TRUE(closed);
  // No settle or clock step comes between close and this line: closing alone must end the dial.
  ASSERT_TRUE(d->has_value());
  EXPECT_EQ((*d)->error(), IceErrorKind::ErrClosed);

  EXPECT_EQ(p.a->states.back(), ConnectionState::Closed);
  // A late state change (a round still running at close) cannot move a closed agent.
  p.h.run_void(p.a->agent->internal->change_connection_state(ConnectionState::Connected));
  // Gives a wrongly accepted change time to reach the recorded states before they are compared.
  p.h.advance(1s);
  EXPECT_EQ(p.a->agent->connection_state(), ConnectionState::Closed);
  EXPECT_EQ(p.a->states.back(), ConnectionState::Closed);

  EXPECT_EQ(p.h.run(p.a->agent->close()).error(), IceErrorKind::ErrClosed);
  EXPECT_EQ(p.h.run(p.a->agent->restart("", "")).error(), IceErrorKind::ErrClosed);
  auto [txb, rxb] = util::make_channel<util::Unit>();
  // The earlier dial already used up the one allowed start, and that error is reported rather than
  // ErrClosed.
  EXPECT_EQ(p.h.run(p.a->agent->dial(rxb, "u", "p")).error(), IceErrorKind::ErrMultipleStart);
  std::vector<std::uint8_t> buf(16);
  EXPECT_EQ(p.h.run(p.a->agent->internal->conn->recv(buf)).error().text, "Conn is closed");
}

// What the closing coroutine sees the moment close() returns, before any other handler runs.
asio::awaitable<std::size_t> receive_loops_left_by_close(std::shared_ptr<IceAgent> agent) {
  auto r = co_await agent->close();
  // A value the expected count of 0 can never equal, so a failed close fails the test as well.
  if (!r) co_return SIZE_MAX;
  co_return agent->internal->recv_loops.count();
}

TEST(AgentLifecycle, CloseReturnsOnlyAfterEveryReceiveLoopHasEnded) {
  Pair2 p;
  p.connect();
  // Without a running loop beforehand, the count of 0 after the close would prove nothing.
  ASSERT_GT(p.a->agent->internal->recv_loops.count(), 0u);
  // Traffic in flight towards the closing side while it closes.
  const auto late = bytes_of("late");
  // The sends are spawned and not waited for, so their bytes sit in a named local that outlives
  // the loop, not in a temporary.
  for (int i = 0; i < 8; ++i) p.h.spawn(p.conn_b->send(late));
  EXPECT_EQ(p.h.run(receive_loops_left_by_close(p.a->agent)), 0u);
}

TEST(AgentLifecycle, RestartOfAConnectedAgentDropsEverythingAndChecksAgain) {
  Pair2 p;
  p.connect();
  // Taken before the restart, to show below that the ufrag was replaced.
  auto [u1, p1] = p.h.run(p.a->agent->get_local_credentials());
  ASSERT_TRUE(p.h.run(p.a->agent->restart("", "")));
  auto [u2, p2] = p.h.run(p.a->agent->get_local_credentials());
  EXPECT_EQ(u2.size(), 16u);
  EXPECT_EQ(p2.size(), 32u);
  EXPECT_NE(u1, u2);
  EXPECT_EQ(p.a->agent->connection_state(), ConnectionState::Checking);
  EXPECT_FALSE(p.a->agent->selected_pair());
  EXPECT_TRUE(p.h.run(p.a->agent->get_local_candidates()).empty());
  EXPECT_EQ(p.h.run(p.a->agent->get_remote_credentials()), (std::pair<std::string, std::string>{"", ""}));
  // The role outlives the restart, while the selected pair, the candidates and the peer's
  // credentials do not.
  EXPECT_TRUE(p.a->agent->internal->is_controlling());
  EXPECT_EQ(p.a->agent->gathering(), GatheringState::New);
  EXPECT_TRUE(p.a->agent->gather_candidates());  // accepted again after the restart
  // The restart allows one new gathering run; a second request during it is refused as usual.
  EXPECT_EQ(p.a->agent->gather_candidates().error(), IceErrorKind::ErrMultipleGatherAttempted);
}

TEST(AgentLifecycle, ASecondAcceptFailsAndLeavesTheChecksAlone) {
  Pair2 p;
  p.connect();
  auto [tx, rx] = util::make_channel<util::Unit>();
  EXPECT_EQ(p.h.run(p.b->agent->accept(rx, "x", "yyyyyyyyyyyyyyyyyy")).error(), IceErrorKind::ErrMultipleStart);
  // The refused accept must not have stored its arguments: the remote ufrag is still the one the
  // dialling side really uses, not "x". Overwriting it would break the checks of the live
  // connection.
  EXPECT_EQ(p.h.run(p.b->agent->get_remote_credentials()).first,
            p.h.run(p.a->agent->get_local_credentials()).first);
  EXPECT_EQ(p.b->agent->connection_state(), ConnectionState::Connected);
}

}  // namespace
}  // namespace glacis
