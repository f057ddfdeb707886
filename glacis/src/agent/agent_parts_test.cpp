// The agent's parts on their own: configuration rules, pair priority, the receive queue, request
// expiry, the checklist walk, the caps, sending without a usable pair, and inbound check handling
// against a raw socket playing the peer.
#include <gtest/gtest.h>

#include "agent/agent_test_support.hpp"
#include "util/test_spawn.hpp"

namespace glacis {
namespace {

using namespace glacis::testing;

// ------------------------------------------------------------------------------------------------
TEST(AgentConfig, CreationRulesAndTheirErrors) {
  // One creation rule: `set` changes a config that is otherwise accepted, and `error` is the
  // refusal expected. With no error, creation must succeed.
  struct Case {
    const char* name;
    std::function<void(IceAgentConfig&)> set;
    std::optional<IceErrorKind> error;
  };
  const IceUrl stun{SchemeType::Stun, "192.0.2.9", 3478, "", "", ProtoType::Udp};
  const std::vector<Case> cases = {
      {"defaults", [](IceAgentConfig&) {}, std::nullopt},
      {"peer.local", [](IceAgentConfig& c) { c.mdns_host_name = "peer.local"; }, std::nullopt},
      {"a.b.local", [](IceAgentConfig& c) { c.mdns_host_name = "a.b.local"; }, IceErrorKind::ErrInvalidMulticastDnshostName},
      {"peer.lan", [](IceAgentConfig& c) { c.mdns_host_name = "peer.lan"; }, IceErrorKind::ErrInvalidMulticastDnshostName},
      {"lite host", [](IceAgentConfig& c) { c.lite = true; c.candidate_types = {CandidateType::Host}; }, std::nullopt},
      {"lite standard", [](IceAgentConfig& c) { c.lite = true; }, IceErrorKind::ErrLiteUsingNonHostCandidates},
      {"lite with urls", [&](IceAgentConfig& c) { c.lite = true; c.candidate_types = {CandidateType::Host}; c.urls = {stun}; },
       IceErrorKind::ErrUselessUrlsProvided},
      {"relay with stun urls", [&](IceAgentConfig& c) { c.candidate_types = {CandidateType::Relay}; c.urls = {stun}; }, std::nullopt},
      {"ufrag 2 bytes", [](IceAgentConfig& c) { c.local_ufrag = "ab"; }, IceErrorKind::ErrLocalUfragInsufficientBits},
      {"ufrag 3 bytes", [](IceAgentConfig& c) { c.local_ufrag = "abc"; }, std::nullopt},
      {"pwd 15 bytes", [](IceAgentConfig& c) { c.local_pwd = std::string(15, 'p'); }, IceErrorKind::ErrLocalPwdInsufficientBits},
      {"pwd 16 bytes", [](IceAgentConfig& c) { c.local_pwd = std::string(16, 'p'); }, std::nullopt},
      {"nat relay type", [](IceAgentConfig& c) { c.nat_1to1_ips = {"203.0.113.5"}; c.nat_1to1_candidate_type = CandidateType::Relay; },
       IceErrorKind::ErrUnsupportedNat1to1IpCandidateType},
      {"nat two sole v4", [](IceAgentConfig& c) { c.nat_1to1_ips = {"203.0.113.5", "203.0.113.6"}; }, IceErrorKind::ErrInvalidNat1to1IpMapping},
      {"nat mixed families", [](IceAgentConfig& c) { c.nat_1to1_ips = {"203.0.113.5/2001:db8::2"}; }, IceErrorKind::ErrInvalidNat1to1IpMapping},
      {"nat three parts", [](IceAgentConfig& c) { c.nat_1to1_ips = {"a/b/c"}; }, IceErrorKind::ErrInvalidNat1to1IpMapping},
      {"nat local twice", [](IceAgentConfig& c) { c.nat_1to1_ips = {"203.0.113.5/10.0.0.2", "203.0.113.7/10.0.0.2"}; },
       IceErrorKind::ErrInvalidNat1to1IpMapping},
      {"nat sole after table", [](IceAgentConfig& c) { c.nat_1to1_ips = {"203.0.113.5/10.0.0.2", "203.0.113.6"}; },
       IceErrorKind::ErrInvalidNat1to1IpMapping},
      {"nat one per family", [](IceAgentConfig& c) { c.nat_1to1_ips = {"203.0.113.5", "2001:db8::5"}; }, std::nullopt},
      {"nat host with mdns gather", [](IceAgentConfig& c) { c.nat_1to1_ips = {"203.0.113.5"}; c.mdns_mode = MulticastDnsMode::QueryAndGather; },
       IceErrorKind::ErrMulticastDnsWithNat1to1IpMapping},
      {"nat host not gathered", [](IceAgentConfig& c) { c.nat_1to1_ips = {"203.0.113.5"}; c.candidate_types = {CandidateType::Relay}; },
       IceErrorKind::ErrIneffectiveNat1to1IpMappingHost},
      {"nat srflx not gathered",
       [](IceAgentConfig& c) {
         // The mapping is meant for server-reflexive candidates, yet the types listed are host and
         // relay, so it would have nothing to apply to and creation refuses it.
         c.nat_1to1_ips = {"203.0.113.5"};
         c.nat_1to1_candidate_type = CandidateType::ServerReflexive;
         c.candidate_types = {CandidateType::Host, CandidateType::Relay};
       },
       IceErrorKind::ErrIneffectiveNat1to1IpMappingSrflx},
  };
  for (const auto& c : cases) {
    // A fresh harness per case, so no agent, host or clock state carries over from one rule to the
    // next.
    Harness h;
    auto cfg = virtual_config(h, virtual_host(h, "10.0.0.1"));
    c.set(cfg);
    // This has to follow `c.set`, because the mode is known only after the case has edited the
    // config.
    if (cfg.mdns_mode == MulticastDnsMode::QueryAndGather) cfg.mdns_dest_addr = "127.0.0.1:0";
    auto r = h.run(create_ice_agent(std::move(cfg)));
    if (c.error) {
      // Stops the test before error() is read from a result that holds an agent.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name << ": " << r.error().display();
    } else {
      // The streamed text is evaluated only when the assertion fails, so error() is not read on a
      // success.
      ASSERT_TRUE(r) << c.name << ": " << r.error().display();
      h.run((*r)->close());
    }
  }
}

// A zero the caller sets is a value of its own and must survive creation, while a timing left
// unset takes its default. Treating zero as unset would break the keepalive and request-limit
// expectations below.
TEST(AgentConfig, DefaultsAndPresentZerosAfterCreation) {
  Harness h;
  auto cfg = virtual_config(h, virtual_host(h, "10.0.0.1"));
  cfg.keepalive_interval = Duration::zero();
  cfg.max_binding_requests = 0;
  cfg.check_interval = std::chrono::milliseconds(50);
  auto a = *h.run(create_ice_agent(std::move(cfg)));
  const auto& st = *a->internal;
  EXPECT_EQ(st.check_interval, std::chrono::milliseconds(50));
  EXPECT_EQ(st.keepalive_interval, Duration::zero());
  EXPECT_EQ(st.max_binding_requests, 0);
  EXPECT_EQ(st.disconnected_timeout, std::chrono::seconds(5));
  EXPECT_EQ(st.failed_timeout, std::chrono::seconds(25));
  EXPECT_EQ(st.srflx_acceptance_wait, std::chrono::milliseconds(500));
  EXPECT_EQ(st.relay_acceptance_wait, std::chrono::seconds(2));
  EXPECT_EQ(a->candidate_types, standard_candidate_types());
  EXPECT_EQ(a->connection_state(), ConnectionState::New);
  EXPECT_EQ(a->gathering(), GatheringState::New);
  auto [u, p] = h.run(a->get_local_credentials());
  EXPECT_EQ(u.size(), 16u);
  EXPECT_EQ(p.size(), 32u);
  // Without a candidate handler gathering is refused before it starts, which is why the gathering
  // state must still read New afterwards.
  EXPECT_EQ(a->gather_candidates().error(), IceErrorKind::ErrNoOnCandidateHandler);
  EXPECT_EQ(a->gathering(), GatheringState::New);
  h.run(a->close());
}

// Traces which timings count in which state. A timing that does not apply, or is zero, must leave
// the result alone.
TEST(AgentConfig, CheckLoopIntervalIsTheSmallestNonZeroTiming) {
  Harness h;
  auto [st, rx] = AgentState::create(IceAgentConfig{}, h.ioc.get_executor(), h.clock);
  EXPECT_EQ(check_loop_interval(*st, ConnectionState::Checking), std::chrono::milliseconds(200));
  st->keepalive_interval = std::chrono::milliseconds(70);
  EXPECT_EQ(check_loop_interval(*st, ConnectionState::Connected), std::chrono::milliseconds(70));
  // The 70 ms keepalive is still set but does not apply while checking, so the 200 ms ceiling
  // holds.
  EXPECT_EQ(check_loop_interval(*st, ConnectionState::Checking), std::chrono::milliseconds(200));
  st->disconnected_timeout = std::chrono::milliseconds(100);
  // In Failed the disconnected timeout of 100 ms counts, and the shorter keepalive of 70 ms does
  // not.
  EXPECT_EQ(check_loop_interval(*st, ConnectionState::Failed), std::chrono::milliseconds(100));
  st->keepalive_interval = Duration::zero();
  // Zero is skipped and not taken as the smallest value, which leaves min(200, 100) = 100 ms.
  // Taken literally it would give a wait of no length.
  EXPECT_EQ(check_loop_interval(*st, ConnectionState::Connected), std::chrono::milliseconds(100));
}

// ------------------------------------------------------------------------------------------------
CandidatePtr host(const char* ip, std::uint16_t port, std::uint32_t priority = 0,
                  std::shared_ptr<net::PacketConn> conn = nullptr) {
  HostCandidateConfig cfg;
  cfg.base.network = "udp";
  cfg.base.address = ip;
  cfg.base.port = port;
  cfg.base.component = 1;
  cfg.base.priority = priority;
  // Null in tests that merely compare or file candidates. A local candidate that has to send needs
  // a bound socket here.
  cfg.base.conn = std::move(conn);
  return *make_host_candidate(std::move(cfg));
}

TEST(AgentPairs, PriorityFollowsTheControllingSide) {
  EXPECT_EQ(pair_priority(7, 7), ((1ULL << 32) + 1) * 7);
  // Both pairs hold the same two candidates. With the local side controlling, G is 100 and D is
  // 50; with it controlled, G is 50 and D is 100. Minimum and maximum therefore stay the same.
  auto l = host("10.0.0.1", 1, 100), r = host("10.0.0.2", 2, 50);
  CandidatePair controlling(l, r, true), controlled(l, r, false);
  EXPECT_EQ(controlling.priority(), controlled.priority() + 1);  // only the G > D term differs
  EXPECT_EQ(controlling.priority(), ((1ULL << 32) - 1) * 50 + 200 + 1);
}

TEST(AgentPairs, BestPairsSkipFailedAndPreferTheEarliestOnATie) {
  IceConn conn;
  auto mk = [&](std::uint32_t lp, CandidatePairState s) {
    // The remote priority is 10 throughout, so the local priority alone ranks the pairs. It also
    // serves as the local port.
    auto p = std::make_shared<CandidatePair>(host("10.0.0.1", static_cast<std::uint16_t>(lp), lp), host("10.0.0.2", 9, 10), true);
    p->set_state(s);
    conn.checklist.push_back(p);
    return p;
  };
  // Has the highest priority of the list, so a search that forgot to skip Failed pairs would
  // return it.
  auto failed = mk(900, CandidatePairState::Failed);
  auto waiting1 = mk(500, CandidatePairState::Waiting);
  auto waiting2 = mk(500, CandidatePairState::Waiting);
  EXPECT_EQ(conn.best_available_pair(), waiting1);
  // An available pair may still be waiting for its answer, but a valid one must have succeeded,
  // and none has yet.
  EXPECT_EQ(conn.best_valid_pair(), nullptr);
  waiting2->set_state(CandidatePairState::Succeeded);
  // Ties with `waiting2` at 500 but stands later in the checklist, so the earlier pair must win.
  // `waiting1` comes before both and is passed over because it is still Waiting.
  auto ok2 = mk(500, CandidatePairState::Succeeded);
  EXPECT_EQ(conn.best_valid_pair(), waiting2);
  (void)failed;
  (void)ok2;
}

// ------------------------------------------------------------------------------------------------
asio::awaitable<std::expected<std::size_t, std::string>> read_into(PacketBuffer* b, std::size_t cap,
                                                                   std::vector<std::uint8_t>* out) {
  // The read fills `out` in place, so the vector must outlive the coroutine. It keeps the length
  // `cap` afterwards; the returned count tells how many bytes belong to the packet.
  out->assign(cap, 0);
  co_return co_await b->read(*out);
}

TEST(AgentReceiveBuffer, LimitsShortReadsAndClose) {
  Harness h;
  PacketBuffer b(RECEIVE_BUFFER_LIMIT);
  // 65,536 is one more than a two-byte length prefix can express, so the packet is refused
  // although the buffer is empty.
  EXPECT_EQ(b.write(std::vector<std::uint8_t>(65536)).error(), "packet too big");
  // Fill to 999,898 bytes (each packet costs its length + 2).
  const std::size_t chunk = 49998;  // 50,000 with its prefix
  // Nineteen packets at 50,000 bytes each take 950,000. The next one has 49,896 bytes and costs
  // 49,898 with its prefix, which brings the total to 999,898.
  for (int i = 0; i < 19; ++i) ASSERT_TRUE(b.write(std::vector<std::uint8_t>(chunk)));
  ASSERT_TRUE(b.write(std::vector<std::uint8_t>(999'898 - 19 * 50'000 - 2)));
  EXPECT_EQ(b.stored_bytes(), 999'898u);
  EXPECT_TRUE(b.write(std::vector<std::uint8_t>(100)));  // 999,898 + 102 = 1,000,000 fits
  // The buffer now stands exactly at its limit, so even a one-byte packet, which costs three, is
  // refused.
  EXPECT_EQ(b.write(std::vector<std::uint8_t>(1)).error(), "buffer: full");

  PacketBuffer s(RECEIVE_BUFFER_LIMIT);
  std::vector<std::uint8_t> big(1500);
  // A running byte pattern lets the check below prove that a short read delivered the start of the
  // packet and not just any bytes.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
  ASSERT_TRUE(s.write(big));
  ASSERT_TRUE(s.write(std::vector<std::uint8_t>(10, 7)));
  std::vector<std::uint8_t> got;
  // A 1,500-byte packet read into 1,460 bytes reports an error, yet the part that fits has been
  // copied.
  auto r1 = h.run(read_into(&s, 1460, &got));
  EXPECT_EQ(r1.error(), "buffer: short");
  EXPECT_TRUE(std::equal(got.begin(), got.end(), big.begin()));
  // Getting the 10-byte packet here shows that the 40 bytes cut off above were discarded with
  // their packet and not left for the next read.
  auto r2 = h.run(read_into(&s, 1460, &got));
  EXPECT_EQ(*r2, 10u);

  // The queue is empty, so this read suspends. An empty result slot means that it is still
  // waiting.
  auto pending = h.spawn(read_into(&s, 100, &got));
  EXPECT_FALSE(pending->has_value());
  s.close();
  // Lets the reader woken by close() run to its end before its result is examined.
  h.settle();
  ASSERT_TRUE(pending->has_value());
  EXPECT_EQ((*pending)->error(), "buffer: closed");
  EXPECT_EQ(s.write(std::vector<std::uint8_t>(1)).error(), "buffer: closed");
}

// What was written before close() is read first; then every read, waiting or not, ends "closed".
TEST(AgentReceiveBuffer, PacketsWrittenBeforeCloseAreReadThenEveryReadEnds) {
  Harness h;
  PacketBuffer b(RECEIVE_BUFFER_LIMIT);
  ASSERT_TRUE(b.write(std::vector<std::uint8_t>(3, 1)));
  ASSERT_TRUE(b.write(std::vector<std::uint8_t>(5, 2)));
  b.close();
  // Closing discards nothing: (3 + 2) + (5 + 2) = 12 bytes remain readable.
  EXPECT_EQ(b.stored_bytes(), 12u);
  std::vector<std::uint8_t> got;
  for (std::size_t want : {3u, 5u}) {
    auto r = h.run(read_into(&b, 100, &got));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, want);
  }
  EXPECT_EQ(b.stored_bytes(), 0u);
  // Repeated on purpose: the closed result must persist and not be used up by the first read that
  // sees it.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(h.run(read_into(&b, 100, &got)).error(), "buffer: closed");

  PacketBuffer w(RECEIVE_BUFFER_LIMIT);
  std::vector<std::uint8_t> g1, g2;
  // Two readers wait at the same time, so a close() that woke just one would leave the other
  // without a result. The settle before close() makes sure both are already waiting.
  auto first = h.spawn(read_into(&w, 100, &g1));
  auto second = h.spawn(read_into(&w, 100, &g2));
  h.settle();
  w.close();
  h.settle();
  ASSERT_TRUE(first->has_value() && second->has_value());
  EXPECT_EQ((*first)->error(), "buffer: closed");
  EXPECT_EQ((*second)->error(), "buffer: closed");
}

// ------------------------------------------------------------------------------------------------
TEST(AgentRequests, ExpiryAtFourSecondsAndTakeReturnsTheOlderDuplicate) {
  Harness h;
  auto [st, rx] = AgentState::create(IceAgentConfig{}, h.ioc.get_executor(), h.clock);
  const auto t = h.clock->now();
  stun::TransactionId a{1}, b{2}, dup{3};
  // Ages are measured against `t`. At exactly 4 s a request is expired; one microsecond younger it
  // is kept. The entries for `dup` differ in their last field so that the test can tell which one
  // was taken.
  st->pending_binding_requests = {
      {t - std::chrono::milliseconds(4000), a, {}, false},
      {t - std::chrono::microseconds(3'999'999), b, {}, false},
      {t - std::chrono::seconds(1), dup, {}, true},
      {t, dup, {}, false},
  };
  st->expire_binding_requests(t);
  ASSERT_EQ(st->pending_binding_requests.size(), 3u);
  // The survivors keep their order, oldest first, which the duplicate lookup below depends on.
  EXPECT_EQ(st->pending_binding_requests[0].transaction_id, b);
  auto taken = st->take_pending_request(dup);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->is_use_candidate);  // the older of the two
  // Taking a request removes a single entry, so the younger duplicate stays pending.
  EXPECT_EQ(st->pending_binding_requests.size(), 2u);
  EXPECT_FALSE(st->take_pending_request(stun::TransactionId{9}));
}

TEST(AgentRequests, EachPairGetsMaxPlusOneRequestsThenFails) {
  Harness h;
  auto n = virtual_host(h, "10.0.0.1");
  auto sock = *n->bind_udp(net::SocketAddr(asio::ip::make_address("10.0.0.1"), 0));
  IceAgentConfig cfg;
  // With a limit of 2, passes one to three each send a request and the fourth marks the pair
  // Failed.
  cfg.max_binding_requests = 2;
  auto [st, rx] = AgentState::create(cfg, h.ioc.get_executor(), h.clock);
  // The socket was bound to port 0, so the candidate needs the port actually assigned. No host is
  // set up at the remote address, so no answer can reset the pair's progress.
  h.run_void(st->add_pair(host("10.0.0.1", sock->local_addr()->port(), 0, sock), host("10.0.0.9", 9)));
  auto p = st->conn->checklist.front();
  for (int pass = 1; pass <= 3; ++pass) {
    h.run_void(st->ping_every_pair());
    EXPECT_EQ(p->get_state(), CandidatePairState::InProgress) << pass;
  }
  // One pending entry per pass. The test does not advance the clock between passes, so none
  // reaches its four-second expiry.
  EXPECT_EQ(st->pending_binding_requests.size(), 3u);
  h.run_void(st->ping_every_pair());
  EXPECT_EQ(p->get_state(), CandidatePairState::Failed);
  EXPECT_EQ(st->pending_binding_requests.size(), 3u);  // the failing pass sends nothing
}

TEST(AgentCaps, RemoteCandidatesAndPairsAreBounded) {
  Harness h;
  auto [st, rx] = AgentState::create(IceAgentConfig{}, h.ioc.get_executor(), h.clock);
  {
    // The local candidates are filed directly, with no gathering. The scope releases the mutex
    // before candidates are inserted below, since that work may need the same lock.
    std::lock_guard lk(st->local_m);
    st->local_candidates[NetworkType::Udp4] = {host("10.0.0.1", 1), host("10.0.0.1", 2)};
  }
  int filed = 0;
  // The 120 attempts use ports 1000 to 1119, so none is a duplicate and the last 20 are refused by
  // the cap alone.
  for (int i = 0; i < MAX_REMOTE_CANDIDATES + 20; ++i) {
    filed += h.run(st->insert_remote_candidate(host("10.1.0.1", static_cast<std::uint16_t>(1000 + i)))) ? 1 : 0;
  }
  EXPECT_EQ(filed, static_cast<int>(MAX_REMOTE_CANDIDATES));
  EXPECT_EQ(st->remote_candidates[NetworkType::Udp4].size(), MAX_REMOTE_CANDIDATES);
  // Two local candidates and 100 remote ones could form 200 pairs, so this shows that the
  // checklist has a limit of its own.
  EXPECT_EQ(st->conn->checklist.size(), MAX_CANDIDATE_PAIRS);
  // An equal candidate is not filed twice and is no failure.
  EXPECT_TRUE(h.run(st->insert_remote_candidate(host("10.1.0.1", 1000))));
}

// ------------------------------------------------------------------------------------------------
asio::awaitable<IoResult<std::size_t>> send_on(std::shared_ptr<IceConn> c, std::vector<std::uint8_t> d) {
  // The connection and the bytes are parameters taken by value, so they live in the coroutine
  // frame for as long as the send is suspended.
  co_return co_await c->send(d);
}

// The same rules for a send done at once on the caller's thread (a virtual socket never waits).
asio::awaitable<IoResult<std::size_t>> try_send_on(std::shared_ptr<IceConn> c, std::vector<std::uint8_t> d) {
  auto r = c->try_send(d);
  // No result means the send could not finish at once. It becomes an error so that the
  // expectations of the calling test fail.
  if (!r) co_return std::unexpected(IoError{IoErrorKind::Other, "would have waited"});
  co_return *r;
}

class AgentSend : public ::testing::TestWithParam<bool> {};

TEST_P(AgentSend, OnlyAPairThatAnsweredACheckCarriesMedia) {
  // Both helpers have the same signature, so one test body covers both ways of sending: true picks
  // the send at once, false the awaited one.
  const auto send = GetParam() ? &try_send_on : &send_on;
  Harness h;
  auto me = virtual_host(h, "10.0.0.1");
  auto them = virtual_host(h, "10.0.0.2");
  auto mine = *me->bind_udp(net::SocketAddr(asio::ip::make_address("10.0.0.1"), 0));
  auto theirs = *them->bind_udp(net::SocketAddr(asio::ip::make_address("10.0.0.2"), 0));
  auto conn = std::make_shared<IceConn>();

  // Having no usable pair is no error to the sender: the call succeeds with 0 bytes, and the
  // payload is counted as dropped.
  auto r = h.run(send(conn, std::vector<std::uint8_t>(100)));
  EXPECT_EQ(*r, 0u);  // no pair at all
  EXPECT_EQ(conn->bytes_sent.load(), 0u);
  EXPECT_EQ(conn->bytes_dropped.load(), 100u);

  auto pair = std::make_shared<CandidatePair>(host("10.0.0.1", mine->local_addr()->port(), 0, mine),
                                              host("10.0.0.2", theirs->local_addr()->port()), true);
  conn->checklist.push_back(pair);
  r = h.run(send(conn, std::vector<std::uint8_t>(50)));
  EXPECT_EQ(*r, 0u);  // waiting: that address never answered
  // The counter accumulates: 100 bytes without a pair plus 50 on a waiting pair.
  EXPECT_EQ(conn->bytes_dropped.load(), 150u);
  EXPECT_EQ(h.vnet->delivered(), 0u);

  // Set by hand in place of an answered check. No pair has been selected, so a succeeded pair is
  // enough to carry data.
  pair->set_state(CandidatePairState::Succeeded);
  r = h.run(send(conn, std::vector<std::uint8_t>(50)));
  EXPECT_EQ(*r, 50u);
  EXPECT_EQ(conn->bytes_sent.load(), 50u);

  // Twenty bytes, the length of a STUN header, with the STUN magic cookie at offsets 4 to 7.
  // Application data of this shape is refused, as the peer could take it for a check.
  std::vector<std::uint8_t> stun_like(20, 0);
  stun_like[4] = 0x21, stun_like[5] = 0x12, stun_like[6] = 0xA4, stun_like[7] = 0x42;
  EXPECT_EQ(h.run(send(conn, stun_like)).error().text, "ErrIceWriteStunMessage");
  stun_like.pop_back();
  EXPECT_EQ(*h.run(send(conn, stun_like)), 19u);  // 19 bytes is not STUN

  // Data has flowed over the succeeded pair, but no pair was ever selected, so neither address is
  // available.
  EXPECT_EQ(conn->local_addr().error().text, "Addr Not Available");
  EXPECT_FALSE(conn->remote_addr());

  // The pair is still Succeeded, so the error can come only from the closed flag.
  conn->closed.store(true);
  EXPECT_EQ(h.run(send(conn, std::vector<std::uint8_t>(10))).error().text, "Conn is closed");
}
INSTANTIATE_TEST_SUITE_P(DirectOrAwaited, AgentSend, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AtOnce" : "Awaited"; });

// ------------------------------------------------------------------------------------------------
// A controlled agent with one local candidate, and a raw socket playing the controlling peer.
struct InboundRig {
  // Declared first so that it is destroyed last: the agent and the socket below run on its context
  // and virtual network.
  Harness h;
  std::unique_ptr<Peer> agent;
  std::shared_ptr<net::PacketConn> raw;
  std::string local_ufrag, local_pwd;
  const std::string remote_ufrag = "peerufrag", remote_pwd = "peerpassword0123456789";
  net::SocketAddr agent_addr;

  InboundRig() {
    agent = make_peer(h, virtual_config(h, virtual_host(h, "10.0.0.1")));
    auto n = virtual_host(h, "10.0.0.2");
    raw = *n->bind_udp(net::SocketAddr(asio::ip::make_address("10.0.0.2"), 0));
    std::tie(local_ufrag, local_pwd) = h.run(agent->agent->get_local_credentials());
    // Reads the agent's first candidate, so make_peer must already have gathered by the time it
    // returns.
    agent_addr = agent->candidates.at(0)->socket_addr();
    auto [tx, rx] = util::make_channel<util::Unit>();
    // Keeps the sender alive as a member, so the cancel channel does not close while accept is
    // pending.
    cancel = tx;
    // Spawned and not awaited, since the raw socket never answers the agent's checks and accept
    // would not complete here.
    h.spawn(agent->agent->accept(rx, remote_ufrag, remote_pwd));
  }
  ~InboundRig() {
    // Closes the agent while the harness can still run the coroutine, before any member is
    // destroyed.
    h.run(agent->agent->close());
  }
  util::Sender<util::Unit> cancel;

  stun::Message request(const std::string& user, const std::string& key, bool controlled_attr = false,
                        bool use_candidate = false) {
    // The order of attributes matters: MESSAGE-INTEGRITY covers what precedes it and FINGERPRINT
    // comes last (RFC 8489), so a new attribute belongs above both.
    stun::Message m(stun::BINDING_REQUEST);
    (void)m.add_username(user);
    if (use_candidate) (void)m.add_use_candidate();
    // The peer plays the controlling side, so ICE-CONTROLLED makes it claim the agent's own role
    // and creates the conflict.
    if (controlled_attr) (void)m.add_ice_controlled(1);
    else (void)m.add_ice_controlling(1);
    (void)m.add_priority(1234);
    (void)m.add_message_integrity(std::string_view(key));
    (void)m.add_fingerprint();
    return m;
  }
  // Sends one datagram to the agent and collects what comes back within a second of fake time.
  std::vector<stun::Message> exchange(const std::vector<std::uint8_t>& bytes) {
    h.run(raw->send_to(bytes, agent_addr));
    std::vector<stun::Message> got;
    // The socket and the output pointer are parameters, not captures, so they are copied into the
    // coroutine frame and do not depend on the lambda object.
    auto reader = [](std::shared_ptr<net::PacketConn> s, std::vector<stun::Message>* out) -> asio::awaitable<void> {
      std::vector<std::uint8_t> buf(RECEIVE_MTU);
      for (;;) {
        auto r = co_await s->recv_from(buf);
        if (!r) co_return;
        if (auto m = stun::Message::decode(std::span<const std::uint8_t>(buf.data(), r->size))) out->push_back(*m);
      }
    };
    asio::co_spawn(h.ioc, reader(raw, &got), ::glacis::test_support::fail_on_exception());
    // Advances 300 ms, more than the 200 ms that bounds the wait between check rounds, so a round
    // of the agent's own can fall within the window.
    h.advance(std::chrono::milliseconds(300));
    // Closing the socket makes the pending receive fail, which ends the reader. It writes through
    // a pointer to `got`, so it must finish before this function returns; the settle below gives
    // it the chance.
    h.run(raw->close());
    // Each exchange leaves a new socket on a new address for the next, so a later request cannot
    // benefit from an address the agent has already learned.
    const std::string ip = next_ip();
    auto n = virtual_host(h, ip.c_str());
    raw = *n->bind_udp(net::SocketAddr(n->interfaces()[0].addrs[0].addr, 0));
    h.settle();
    return got;
  }
  // The agent has .1 and the first raw socket .2, so the pre-increment hands out .3 first.
  int ip_n = 2;
  std::string next_ip() { return "10.0.0." + std::to_string(++ip_n); }
};

int count(const std::vector<stun::Message>& v, stun::MessageType t) {
  return static_cast<int>(std::count_if(v.begin(), v.end(), [&](const stun::Message& m) { return m.type() == t; }));
}

TEST(AgentInbound, ChecksAreAuthenticatedAndRoleConflictsDropped) {
  InboundRig rig;
  // USERNAME names the receiver first: the agent's ufrag, a colon, then the peer's.
  const std::string good_user = rig.local_ufrag + ":" + rig.remote_ufrag;
  struct Case {
    const char* name;
    stun::Message m;
    bool answered;
  };
  std::vector<Case> cases;
  cases.push_back({"valid request", rig.request(good_user, rig.local_pwd), true});
  cases.push_back({"ufrags swapped", rig.request(rig.remote_ufrag + ":" + rig.local_ufrag, rig.local_pwd), false});
  // A check is signed with the password of the side that receives it, so the peer's own password
  // must not verify at the agent.
  cases.push_back({"signed with the remote password", rig.request(good_user, rig.remote_pwd), false});
  cases.push_back({"ICE-CONTROLLED at a controlled agent", rig.request(good_user, rig.local_pwd, true), false});
  for (auto& c : cases) {
    auto replies = rig.exchange(c.m.bytes());
    EXPECT_EQ(count(replies, stun::BINDING_SUCCESS), c.answered ? 1 : 0) << c.name;
    // At least one and not exactly one, because the check loop may send further requests within
    // the same window.
    if (c.answered) {
      // Answered, then a triggered check of its own on the same pair (RFC 8445 §7.3.1.4).
      EXPECT_GE(count(replies, stun::BINDING_REQUEST), 1) << c.name;
      for (auto& r : replies) {
        if (r.type() != stun::BINDING_SUCCESS) continue;
        // The response is signed with the same key as the request, the agent's local password, and
        // carries the request's transaction id so that the peer can match it.
        EXPECT_TRUE(r.check_message_integrity(std::string_view(rig.local_pwd))) << c.name;
        EXPECT_EQ(r.transaction_id(), c.m.transaction_id());
      }
    }
  }
  // Each answered address was learned as a peer-reflexive candidate; the refused ones were not.
  auto remotes = rig.h.run(rig.agent->agent->remote_candidate_stats());
  // The four requests came from four addresses, so a single entry means that the three refused
  // ones left no candidate behind.
  ASSERT_EQ(remotes.size(), 1u);
  EXPECT_EQ(remotes[0].candidate_type, CandidateType::PeerReflexive);
  // The valid request alone does not connect the agent: its own checks go unanswered, so no pair
  // has succeeded.
  EXPECT_EQ(rig.agent->agent->connection_state(), ConnectionState::Checking);
}

TEST(AgentGather, HostCandidatesAndOneToOneNatMapping) {
  Harness h;
  // One interface with two addresses, of which the mapping below covers one, so the mapped and the
  // unmapped case are seen side by side.
  auto n = h.vnet->add_host({net::Interface{"eth0", {net::IpNet{asio::ip::make_address("10.0.0.2"), 24},
                                                      net::IpNet{asio::ip::make_address("10.0.0.3"), 24}}}});
  auto cfg = virtual_config(h, n);
  cfg.nat_1to1_ips = {"203.0.113.5/10.0.0.2"};
  auto p = make_peer(h, std::move(cfg));
  ASSERT_TRUE(p->gathering_done);
  EXPECT_EQ(p->agent->gathering(), GatheringState::Complete);
  std::vector<std::string> addrs;
  for (auto& c : p->candidates) {
    addrs.push_back(c->address());
    EXPECT_EQ(c->candidate_type(), CandidateType::Host);
    EXPECT_EQ(c->network_type(), NetworkType::Udp4);
  }
  // Sorted so that the comparison does not depend on the order in which candidates were delivered.
  std::sort(addrs.begin(), addrs.end());
  EXPECT_EQ(addrs, (std::vector<std::string>{"10.0.0.3", "203.0.113.5"}));
  // Still two candidates: the mapping replaces the address of a host candidate and does not add
  // another.
  EXPECT_EQ(h.run(p->agent->get_local_candidates()).size(), 2u);
  h.run(p->agent->close());
}

}  // namespace
}  // namespace glacis
