// Remote candidates as the checks meet them, two agents on the virtual network: a peer that turns
// up after the pairs failed, IPv6 addresses written in another text form, a signaled candidate that
// follows the peer-reflexive candidate the peer's checks made, and remote ".local" names.
#include <gtest/gtest.h>

#include <sstream>

#include "agent/agent_test_support.hpp"

namespace glacis {
namespace {

using namespace glacis::testing;

using ConnResult = IceResult<std::shared_ptr<IceConn>>;

std::shared_ptr<net::Net> host_at(Harness& h, const char* ip) {
  const auto addr = asio::ip::make_address(ip);
  return h.vnet->add_host({net::Interface{"eth0", {net::IpNet{addr, static_cast<std::uint8_t>(addr.is_v4() ? 24 : 64)}}}});
}

// The candidate line with its address field (the fifth) replaced.
std::string with_address(const std::string& line, const std::string& address) {
  std::istringstream in(line);
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  f.at(4) = address;
  std::string out;
  for (auto& w : f) out += (out.empty() ? "" : " ") + w;
  return out;
}

void signal_as(const Peer& from, const Peer& to, const std::string& address) {
  for (auto& c : from.candidates) {
    auto parsed = parse_candidate_line(with_address(c->format_candidate_line(), address));
    ASSERT_TRUE(parsed) << parsed.error().display();
    ASSERT_TRUE(to.agent->accept_remote_candidate(*parsed));
  }
}

// `a` dials (controlling), `b` accepts (controlled); the candidates are handed over by the test.
struct Duo {
  Harness h;
  std::unique_ptr<Peer> a, b;
  std::shared_ptr<std::optional<ConnResult>> da, db;
  util::Sender<util::Unit> cancel_a, cancel_b;

  Duo(const char* ip_a, const char* ip_b, std::function<void(IceAgentConfig&)> tweak = {}) {
    auto ca = virtual_config(h, host_at(h, ip_a));
    auto cb = virtual_config(h, host_at(h, ip_b));
    if (tweak) {
      tweak(ca);
      tweak(cb);
    }
    a = make_peer(h, std::move(ca));
    b = make_peer(h, std::move(cb));
  }
  ~Duo() {
    h.run(a->agent->close());
    h.run(b->agent->close());
    h.settle();
  }
  void dial() {
    auto [u, p] = h.run(b->agent->get_local_credentials());
    auto [tx, rx] = util::make_channel<util::Unit>();
    cancel_a = tx;
    da = h.spawn(a->agent->dial(rx, u, p));
  }
  void accept() {
    auto [u, p] = h.run(a->agent->get_local_credentials());
    auto [tx, rx] = util::make_channel<util::Unit>();
    cancel_b = tx;
    db = h.spawn(b->agent->accept(rx, u, p));
  }
  bool connected() const {
    return da && db && da->has_value() && db->has_value() && **da && **db;
  }
  // Fake time until both are connected (nullopt when they are not within `limit`).
  std::optional<Duration> time_to_connect(Duration limit) {
    Duration t{};
    for (; t < limit && !connected(); t += 10ms) h.advance(10ms);
    if (!connected()) return std::nullopt;
    return t;
  }
  std::vector<CandidateStats> remotes_of(const Peer& p) { return h.run(p.agent->remote_candidate_stats()); }
};

int count_type(const std::vector<CandidateStats>& v, CandidateType t) {
  return static_cast<int>(std::count_if(v.begin(), v.end(), [&](const CandidateStats& s) { return s.candidate_type == t; }));
}

asio::awaitable<std::string> recv_text(std::shared_ptr<IceConn> c) {
  std::vector<std::uint8_t> buf(RECEIVE_MTU);
  auto n = co_await c->recv(buf);
  if (!n) co_return "error: " + n.error().text;
  co_return std::string(buf.begin(), buf.begin() + static_cast<long>(*n));
}

asio::awaitable<bool> send_text(std::shared_ptr<IceConn> c, std::string s) {
  std::vector<std::uint8_t> d(s.begin(), s.end());
  auto r = co_await c->send(d);
  co_return r && *r == s.size();
}

// Application data both ways over the agents' connections.
void expect_data_flows(Duo& d) {
  auto conn_a = *d.da->value(), conn_b = *d.db->value();
  auto at_b = d.h.spawn(recv_text(conn_b));
  EXPECT_TRUE(d.h.run(send_text(conn_a, "to b")));
  d.h.settle();
  ASSERT_TRUE(at_b->has_value());
  EXPECT_EQ(**at_b, "to b");
  auto at_a = d.h.spawn(recv_text(conn_a));
  EXPECT_TRUE(d.h.run(send_text(conn_b, "to a")));
  d.h.settle();
  ASSERT_TRUE(at_a->has_value());
  EXPECT_EQ(**at_a, "to a");
}

// ------------------------------------------------------------------------------------------------
// RFC 8445 §7.3.1.4: a check that arrives on a pair whose own checks failed brings the pair back
// (Waiting, with a triggered check), whichever role the agent has.
TEST(AgentLatePeer, ConnectsWhenThePeerStartsAfterThePairsFailed) {
  struct Case {
    const char* name;
    bool controlled_late;
    Duration delay;
  };
  // With the default pace (200 ms, 7 retries) a pair fails after about 1.4 s; 6 s also outlasts
  // the 4 s in which the early side could still match an answer to an old request.
  const std::vector<Case> cases = {
      {"controlled after 0.5 s", true, 500ms},
      {"controlled after 3 s", true, 3s},
      {"controlled after 6 s", true, 6s},
      {"controlling after 6 s", false, 6s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Duo d("10.0.0.1", "10.0.0.2");
    exchange_candidates(*d.a, *d.b);
    exchange_candidates(*d.b, *d.a);
    d.h.settle();
    // The late side is unreachable until it starts (nothing queues for it meanwhile).
    d.h.vnet->set_filter([](const net::Datagram&) { return false; });
    if (c.controlled_late) d.dial();
    else d.accept();
    d.h.advance(c.delay);
    d.h.vnet->set_filter({});
    if (c.controlled_late) d.accept();
    else d.dial();
    auto t = d.time_to_connect(5s);
    ASSERT_TRUE(t) << "not connected 5 s after the late side started";
    EXPECT_EQ(d.a->agent->connection_state(), ConnectionState::Connected);
    EXPECT_EQ(d.b->agent->connection_state(), ConnectionState::Connected);
  }
}

// ------------------------------------------------------------------------------------------------
// An address is one value whatever its text: the peer's checks come from the address its candidate
// named, so they must meet that candidate, not make a peer-reflexive one (which waits, and which a
// peer that only answers checks never reveals).
TEST(AgentAddressForms, IpV6CandidateInAnotherTextFormMeetsThePeersChecks) {
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"2001:0db8:0:0::1", "2001:0db8:0:0::2"},
      {"2001:DB8::1", "2001:DB8::2"},
      {"2001:db8:0:0:0:0:0:1", "2001:db8:0000:0000:0000:0000:0000:0002"},
  };
  for (const auto& [form_a, form_b] : forms) {
    SCOPED_TRACE(form_a + " / " + form_b);
    Duo d("2001:db8::1", "2001:db8::2", [](IceAgentConfig& c) { c.prflx_acceptance_wait = 3s; });
    signal_as(*d.a, *d.b, form_a);
    signal_as(*d.b, *d.a, form_b);
    d.h.settle();
    d.accept();
    d.dial();
    auto t = d.time_to_connect(10s);
    ASSERT_TRUE(t);
    EXPECT_LT(*t, 1s) << "the pair waited for a peer-reflexive candidate";
    for (const Peer* p : {d.a.get(), d.b.get()}) {
      auto remotes = d.remotes_of(*p);
      EXPECT_EQ(remotes.size(), 1u);
      EXPECT_EQ(count_type(remotes, CandidateType::PeerReflexive), 0);
      ASSERT_TRUE(p->agent->selected_pair());
      EXPECT_EQ(p->agent->selected_pair()->remote->candidate_type(), CandidateType::Host);
    }
    expect_data_flows(d);
  }
}

// ------------------------------------------------------------------------------------------------
// RFC 8445 §7.3.1.3: when signaling brings a candidate for an address the peer's checks already
// taught as peer-reflexive, the signaled candidate takes its place, in the list and in its pairs.
TEST(AgentPeerReflexive, LateSignaledCandidateReplacesThePeerReflexiveOne) {
  struct Case {
    const char* name;
    bool late_at_controlling, late_at_controlled;  // one side must know the other to start checks
  };
  const std::vector<Case> cases = {
      {"at the controlling side", true, false},
      {"at the controlled side", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Duo d("10.0.0.1", "10.0.0.2", [](IceAgentConfig& cfg) { cfg.prflx_acceptance_wait = 3s; });
    if (!c.late_at_controlled) exchange_candidates(*d.a, *d.b);
    if (!c.late_at_controlling) exchange_candidates(*d.b, *d.a);
    d.h.settle();
    d.accept();
    d.dial();
    // Until the peer's first check has made its peer-reflexive candidate.
    auto learned = [&](const Peer& p) { return count_type(d.remotes_of(p), CandidateType::PeerReflexive) == 1; };
    ASSERT_TRUE(d.h.advance_until(
        [&] { return (!c.late_at_controlling || learned(*d.a)) && (!c.late_at_controlled || learned(*d.b)); }, 500ms));
    if (c.late_at_controlling) exchange_candidates(*d.b, *d.a);
    if (c.late_at_controlled) exchange_candidates(*d.a, *d.b);
    auto t = d.time_to_connect(10s);
    ASSERT_TRUE(t);
    EXPECT_LT(*t, 1s) << "the pair kept the peer-reflexive wait";
    d.h.advance(100ms);  // the controlled side may have selected before the late candidate came
    for (const Peer* p : {d.a.get(), d.b.get()}) {
      auto remotes = d.remotes_of(*p);
      ASSERT_EQ(remotes.size(), 1u);
      EXPECT_EQ(remotes[0].candidate_type, CandidateType::Host);
      ASSERT_TRUE(p->agent->selected_pair());
      EXPECT_EQ(p->agent->selected_pair()->remote->candidate_type(), CandidateType::Host);
      for (auto& s : d.h.run(p->agent->candidate_pair_stats())) EXPECT_EQ(s.remote_candidate_id, remotes[0].id);
    }
    // The selected pair's remote is the one inbound packets are credited to: it stays alive.
    d.h.advance(12s);
    EXPECT_EQ(d.a->agent->connection_state(), ConnectionState::Connected);
    EXPECT_EQ(d.b->agent->connection_state(), ConnectionState::Connected);
    expect_data_flows(d);
  }
}

// The peer's candidate as a server-reflexive one at the same address (as a peer behind a NAT that
// keeps its port would signal it), with that type's priority.
std::string as_srflx_line(const CandidatePtr& c) {
  SrflxCandidateConfig cfg;
  cfg.base.network = "udp";
  cfg.base.address = c->address();
  cfg.base.port = c->port();
  cfg.base.component = c->component();
  cfg.related_address = "0.0.0.0";
  cfg.related_port = c->port();
  auto made = make_srflx_candidate(std::move(cfg));
  if (!made) throw std::runtime_error("srflx: " + made.error().display());
  return (*made)->format_candidate_line();
}

// A candidate the peer's checks taught as peer-reflexive and signaling then names as
// server-reflexive takes the signaled type and priority, and with them that type's acceptance
// wait (0.5 s by default, not the peer-reflexive 1 s).
TEST(AgentPeerReflexive, SignaledServerReflexiveTypeAndPriorityReplaceThePeerReflexiveOnes) {
  struct Case {
    const char* name;
    bool late_at_controlling;  // else late at the controlled side
  };
  for (const auto& c : {Case{"at the controlling side", true}, Case{"at the controlled side", false}}) {
    SCOPED_TRACE(c.name);
    Duo d("10.0.0.1", "10.0.0.2");
    Peer& late = c.late_at_controlling ? *d.a : *d.b;
    const Peer& other = c.late_at_controlling ? *d.b : *d.a;
    exchange_candidates(late, other);
    d.h.settle();
    const auto t0 = d.h.clock->now();
    d.accept();
    d.dial();
    ASSERT_TRUE(d.h.advance_until(
        [&] { return count_type(d.remotes_of(late), CandidateType::PeerReflexive) == 1; }, 500ms));
    auto line = as_srflx_line(other.candidates.at(0));
    auto signaled = parse_candidate_line(line);
    ASSERT_TRUE(signaled) << signaled.error().display();
    const std::uint32_t signaled_priority = (*signaled)->priority();
    ASSERT_TRUE(late.agent->accept_remote_candidate(*signaled));
    ASSERT_TRUE(d.time_to_connect(5s));
    const auto took = d.h.clock->now() - t0;
    if (c.late_at_controlling) {
      EXPECT_GT(took, 500ms) << "the server-reflexive acceptance wait was not kept";
      EXPECT_LT(took, 1s) << "the pair kept the peer-reflexive wait";
    }
    d.h.advance(100ms);
    auto remotes = d.remotes_of(late);
    ASSERT_EQ(remotes.size(), 1u);
    EXPECT_EQ(remotes[0].candidate_type, CandidateType::ServerReflexive);
    EXPECT_EQ(remotes[0].priority, signaled_priority);
    ASSERT_TRUE(late.agent->selected_pair());
    EXPECT_EQ(late.agent->selected_pair()->remote->candidate_type(), CandidateType::ServerReflexive);
    EXPECT_EQ(late.agent->selected_pair()->remote->priority(), signaled_priority);
    expect_data_flows(d);
  }
}

// ------------------------------------------------------------------------------------------------
// The first check that can get through is sent at once, and a pair that has just become valid is
// nominated at once, not at the next 200 ms round of the check loop.
TEST(AgentTriggeredChecks, ConnectWithoutWaitingForTheNextRound) {
  struct Case {
    const char* name;
    bool controlled_behind_nat;  // a NAT in front of b drops what a sends until b has sent to a
  };
  for (const auto& c : {Case{"both started, every check gets through", false},
                        Case{"the controlled side's NAT opens when it starts", true}}) {
    SCOPED_TRACE(c.name);
    Duo d("10.0.0.1", "10.0.0.2");
    d.h.vnet->set_latency(5ms);
    exchange_candidates(*d.a, *d.b);
    exchange_candidates(*d.b, *d.a);
    d.h.settle();
    if (c.controlled_behind_nat) {
      const auto a_addr = d.a->candidates.at(0)->socket_addr(), b_addr = d.b->candidates.at(0)->socket_addr();
      auto opened = std::make_shared<bool>(false);
      d.h.vnet->set_filter([=](const net::Datagram& g) {
        if (g.from == b_addr && g.to == a_addr) *opened = true;
        return *opened || !(g.from == a_addr && g.to == b_addr);
      });
      // a's first check is lost; its next one is due at 200 ms.
      d.dial();
      d.h.advance(50ms);
      d.accept();
    } else {
      d.accept();
      d.dial();
    }
    auto t = d.time_to_connect(5s);
    ASSERT_TRUE(t);
    // A few trips of 5 ms each way; the next round would come 150 ms or more later.
    EXPECT_LT(*t, 100ms);
    d.h.vnet->set_latency(Duration::zero());  // the data check below only lets ready handlers run
    expect_data_flows(d);
  }
}

// ------------------------------------------------------------------------------------------------
// A multicast DNS client that knows one name, answering after a delay of fake time.
class FakeMdns final : public mdns::Conn {
 public:
  FakeMdns(std::shared_ptr<net::Clock> clock, std::string name, net::IpAddr addr, Duration delay)
      : clock_(std::move(clock)), name_(std::move(name)), addr_(addr), delay_(delay) {}
  asio::awaitable<net::NetResult<mdns::Answer>> query(std::string name, util::BroadcastReceiver<util::Unit>) override {
    co_return co_await query(std::move(name));
  }
  asio::awaitable<net::NetResult<mdns::Answer>> query(std::string name) override {
    ++queries;
    if (delay_ != Duration::zero()) co_await clock_->sleep_for(delay_);
    if (name != name_) co_return std::unexpected(net::NetError::msg("no answer"));
    co_return mdns::Answer{name, addr_, net::SocketAddr(addr_, 5353)};
  }
  asio::awaitable<net::NetResult<void>> close() override { co_return net::NetResult<void>{}; }
  net::NetResult<net::SocketAddr> local_addr() const override { return net::SocketAddr{}; }
  int queries = 0;

 private:
  std::shared_ptr<net::Clock> clock_;
  std::string name_;
  net::IpAddr addr_;
  Duration delay_;
};

// The ".local" name stays the candidate's address; the resolved address is where its packets go
// and what the peer's packets are matched against.
TEST(AgentMdns, ResolvedRemoteNameKeepsItsCandidate) {
  struct Case {
    const char* name;
    const char* ip_a;
    const char* ip_b;
    NetworkType network;
    Duration answer_delay;  // a late answer comes after the peer's checks made a peer-reflexive one
  };
  const std::vector<Case> cases = {
      {"IPv4", "10.0.0.1", "10.0.0.2", NetworkType::Udp4, Duration::zero()},
      {"IPv6", "2001:db8::1", "2001:db8::2", NetworkType::Udp6, Duration::zero()},
      {"answer after the peer's checks", "10.0.0.1", "10.0.0.2", NetworkType::Udp4, 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Duo d(c.ip_a, c.ip_b, [](IceAgentConfig& cfg) { cfg.prflx_acceptance_wait = 3s; });
    auto fake = std::make_shared<FakeMdns>(d.h.clock, "peer-b.local", asio::ip::make_address(c.ip_b), c.answer_delay);
    d.a->agent->mdns_mode = MulticastDnsMode::QueryOnly;
    d.a->agent->mdns_conn = fake;
    exchange_candidates(*d.a, *d.b);
    signal_as(*d.b, *d.a, "peer-b.local");
    d.h.settle();
    d.accept();
    d.dial();
    auto t = d.time_to_connect(10s);
    ASSERT_TRUE(t);
    EXPECT_LT(*t, 1s);
    EXPECT_EQ(fake->queries, 1);
    auto remotes = d.remotes_of(*d.a);
    ASSERT_EQ(remotes.size(), 1u);
    EXPECT_EQ(remotes[0].ip, "peer-b.local");
    EXPECT_EQ(remotes[0].candidate_type, CandidateType::Host);
    EXPECT_EQ(remotes[0].network_type, c.network);
    auto sel = d.a->agent->selected_pair();
    ASSERT_TRUE(sel);
    EXPECT_EQ(sel->remote->address(), "peer-b.local");
    EXPECT_EQ(sel->remote->socket_addr(), d.b->candidates.at(0)->socket_addr());
    expect_data_flows(d);
  }
}

}  // namespace
}  // namespace glacis
