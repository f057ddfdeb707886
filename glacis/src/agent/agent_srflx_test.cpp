// Server-reflexive gathering against STUN servers on the virtual network.
#include <algorithm>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "agent/agent_internal.hpp"
#include "agent/agent_test_support.hpp"
#include "stun/message.hpp"
#include "util/log.hpp"

namespace glacis::testing {
namespace {

// Answers every Binding request with the source it came from.
asio::awaitable<void> stun_server(std::shared_ptr<net::PacketConn> c) {
  std::vector<std::uint8_t> buf(1500);
  for (;;) {
    auto r = co_await c->recv_from(buf);
    if (!r) co_return;
    auto req = stun::Message::decode(stun::ByteView(buf.data(), r->size));
    if (!req || req->type() != stun::BINDING_REQUEST) continue;
    stun::Message a(stun::BINDING_SUCCESS, req->transaction_id());
    (void)a.add_xor_mapped_address(r->from);
    std::span<const std::uint8_t> wire(a.bytes());
    (void)co_await c->send_to(wire, r->from);
  }
}

struct LogRing {
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  LogRing() { logger(kLogGather)->sinks().push_back(ring); }
  ~LogRing() { std::erase(logger(kLogGather)->sinks(), ring); }
  std::vector<std::string> lines() const { return ring->last_formatted(); }
};

// Gathers with `cfg`, advancing fake time until the end of candidates (or `limit`).
std::unique_ptr<Peer> gather(Harness& h, IceAgentConfig cfg, Duration limit = 20s) {
  auto p = std::make_unique<Peer>();
  auto made = h.run(create_ice_agent(std::move(cfg)));
  if (!made) throw std::runtime_error("create_ice_agent: " + made.error().display());
  p->agent = *made;
  Peer* raw = p.get();
  p->agent->on_candidate([raw](CandidateMsg c) { return record_candidate(raw, std::move(c)); });
  if (auto r = p->agent->gather_candidates(); !r) throw std::runtime_error("gather: " + r.error().display());
  h.advance_until([raw] { return raw->gathering_done; }, limit);
  return p;
}

bool has_line(const std::vector<std::string>& lines, std::string_view s) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(s) != std::string::npos; });
}

TEST(AgentGatherSrflx, AnsweredServersGiveCandidatesAndSilentOnesDoNotStallTheRun) {
  Harness h;
  LogRing log;
  auto n = virtual_host(h, "10.0.0.1");
  auto server_host = virtual_host(h, "10.0.0.9");
  virtual_host(h, "10.0.0.8");  // reachable, nobody listening
  auto sock = server_host->bind_udp(net::SocketAddr(asio::ip::make_address("10.0.0.9"), 3478)).value();
  asio::co_spawn(h.ioc, stun_server(sock), ::glacis::test_support::fail_on_exception());
  h.vnet->add_name("stun.test", asio::ip::make_address("10.0.0.9"));

  auto cfg = virtual_config(h, n);
  cfg.network_types = {NetworkType::Udp4, NetworkType::Udp6};
  cfg.candidate_types = {CandidateType::ServerReflexive};
  for (const char* u : {"stun:stun.test:3478", "stun:10.0.0.8:3478", "turn:10.0.0.9:3478"}) {
    auto url = parse_ice_url(u).value();
    url.username = "alice";
    url.password = "s3cret-pw";
    cfg.urls.push_back(url);
  }
  const auto t0 = h.clock->now();
  auto p = gather(h, std::move(cfg));
  ASSERT_TRUE(p->gathering_done);
  // The silent server costs its task the 5 s wait, no more.
  EXPECT_LE(h.clock->now() - t0, 5100ms);
  EXPECT_GE(h.clock->now() - t0, 5000ms);

  // Two URLs reach the answering server (a TURN URL is asked over UDP too): two candidates, each on
  // its own socket, the related address the socket's wildcard address and port.
  ASSERT_EQ(p->candidates.size(), 2u);
  std::vector<std::uint16_t> ports;
  for (auto& c : p->candidates) {
    EXPECT_EQ(c->candidate_type(), CandidateType::ServerReflexive);
    EXPECT_EQ(c->network_type(), NetworkType::Udp4);
    EXPECT_EQ(c->address(), "10.0.0.1");
    ASSERT_TRUE(c->related_address());
    EXPECT_EQ(c->related_address()->address, "0.0.0.0");
    EXPECT_EQ(c->related_address()->port, c->port());  // no NAT on the virtual network
    ports.push_back(c->port());
  }
  EXPECT_NE(ports[0], ports[1]);

  auto lines = log.lines();
  EXPECT_TRUE(has_line(lines, "]: could not get server reflexive address udp4 stun:10.0.0.8:3478: deadline has elapsed"));
  EXPECT_TRUE(has_line(lines, "]: failed to resolve stun host: stun.test:3478: "));  // udp6: no IPv6 address
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("s3cret-pw"), std::string::npos) << l;
    EXPECT_EQ(l.find("alice"), std::string::npos) << l;
  }
  h.run(p->agent->close());
  (void)h.run(sock->close());
}

// Counts what reaches a port that never answers.
asio::awaitable<void> count_datagrams(std::shared_ptr<net::PacketConn> c, std::shared_ptr<int> n) {
  std::vector<std::uint8_t> buf(1500);
  while (co_await c->recv_from(buf)) ++*n;
}

// A TLS port (turns:, stuns:) is not asked over UDP: nothing is sent there and the run ends as soon
// as the answering server has answered, not after the 5 s STUN wait.
TEST(AgentGatherSrflx, TlsUrlsGetNoUdpBindingAndDoNotHoldTheRun) {
  Harness h;
  LogRing log;
  auto n = virtual_host(h, "10.0.0.1");
  auto server_host = virtual_host(h, "10.0.0.9");
  auto stun_sock = server_host->bind_udp(net::SocketAddr(asio::ip::make_address("10.0.0.9"), 3478)).value();
  auto tls_sock = server_host->bind_udp(net::SocketAddr(asio::ip::make_address("10.0.0.9"), 5349)).value();
  auto reached_tls_port = std::make_shared<int>(0);
  asio::co_spawn(h.ioc, stun_server(stun_sock), ::glacis::test_support::fail_on_exception());
  asio::co_spawn(h.ioc, count_datagrams(tls_sock, reached_tls_port), ::glacis::test_support::fail_on_exception());

  auto cfg = virtual_config(h, n);
  cfg.network_types = {NetworkType::Udp4};
  cfg.candidate_types = {CandidateType::ServerReflexive};
  for (const char* u : {"turns:10.0.0.9:5349?transport=tcp", "stuns:10.0.0.9:5349", "stun:10.0.0.9:3478"}) {
    auto url = parse_ice_url(u).value();
    url.username = "alice";
    url.password = "s3cret-pw";
    cfg.urls.push_back(url);
  }
  const auto t0 = h.clock->now();
  auto p = gather(h, std::move(cfg));
  EXPECT_TRUE(p->gathering_done);
  EXPECT_LT(h.clock->now() - t0, 100ms);
  EXPECT_EQ(*reached_tls_port, 0);
  EXPECT_EQ(p->candidates.size(), 1u);
  for (auto& c : p->candidates) EXPECT_EQ(c->candidate_type(), CandidateType::ServerReflexive);
  EXPECT_FALSE(has_line(log.lines(), "could not get server reflexive address"));
  h.run(p->agent->close());
  (void)h.run(stun_sock->close());
  (void)h.run(tls_sock->close());
}

TEST(AgentGatherSrflx, OneToOneMappingAnnouncesTheExternalAddressWithTheLocalPort) {
  Harness h;
  LogRing log;
  auto cfg = virtual_config(h, virtual_host(h, "10.0.0.1"));
  cfg.network_types = {NetworkType::Udp4, NetworkType::Udp6};
  cfg.candidate_types = {CandidateType::ServerReflexive};
  cfg.nat_1to1_ips = {"203.0.113.5"};
  cfg.nat_1to1_candidate_type = CandidateType::ServerReflexive;
  auto p = gather(h, std::move(cfg));
  ASSERT_TRUE(p->gathering_done);
  ASSERT_EQ(p->candidates.size(), 1u);
  auto& c = p->candidates[0];
  EXPECT_EQ(c->candidate_type(), CandidateType::ServerReflexive);
  EXPECT_EQ(c->address(), "203.0.113.5");
  ASSERT_TRUE(c->related_address());
  EXPECT_EQ(*c->related_address(), (RelatedAddress{"0.0.0.0", c->port()}));
  // The IPv6 socket has no external address of its family.
  EXPECT_TRUE(has_line(log.lines(), "]: 1:1 NAT mapping is enabled but no external IP is found for [::]:"));
  EXPECT_TRUE(has_line(log.lines(), ": external mapped IP not found"));
  h.run(p->agent->close());
}

}  // namespace
}  // namespace glacis::testing
