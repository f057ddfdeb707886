// The transport chain over two real ICE agents on loopback: ICE connection → demultiplexer → DTLS
// → SRTP/SRTCP, and what it refuses.
#include "peer/media_transport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <glacis/glacis.hpp>

#include "rtcp/packet.hpp"
#include "rtp/packet.hpp"

namespace rtc::peer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Loop {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(ioc);
  std::promise<void> ran_out;
  std::thread thread{[this] {
    ioc.run();
    ran_out.set_value();
  }};
  // Lets the closed connections' last tasks finish before the context goes away.
  ~Loop() {
    guard.reset();
    if (ran_out.get_future().wait_for(5s) != std::future_status::ready) ioc.stop();
    thread.join();
  }
  template <class T>
  T run(asio::awaitable<T> aw) {
    auto f = asio::co_spawn(ioc, std::move(aw), asio::use_future);
    if (f.wait_for(20s) != std::future_status::ready) throw std::runtime_error("timed out");
    return f.get();
  }
};

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

glacis::IceAgentConfig loopback(asio::any_io_executor ex) {
  glacis::IceAgentConfig cfg;
  cfg.executor = ex;
  cfg.mdns_mode = glacis::MulticastDnsMode::Disabled;
  cfg.candidate_types = {glacis::CandidateType::Host};
  cfg.network_types = {glacis::NetworkType::Udp4};
  cfg.include_loopback = true;
  cfg.interface_filter = [](const std::string& name) { return name == "lo"; };
  return cfg;
}

struct Seen {
  std::mutex m;
  std::vector<TransportState> states;
  std::string why;
  std::vector<Bytes> rtp, rtcp;
  std::size_t rtp_count() {
    std::lock_guard lk(m);
    return rtp.size();
  }
  bool has_state(TransportState s) {
    std::lock_guard lk(m);
    return std::find(states.begin(), states.end(), s) != states.end();
  }
};

asio::awaitable<void> gathered_cb(std::shared_ptr<std::promise<void>> done, std::vector<std::shared_ptr<glacis::Candidate>>* out,
                                  std::optional<std::shared_ptr<glacis::Candidate>> c) {
  if (c) out->push_back(*c);
  else done->set_value();
  co_return;
}

using Outcome = std::optional<glacis::IceResult<glacis::Connection>>;
asio::awaitable<Outcome> dial_with(std::shared_ptr<glacis::Agent> a, glacis::IceCredentials peer) {
  co_return co_await a->dial(glacis::CancelToken{}, peer.ufrag, peer.pwd);
}
asio::awaitable<Outcome> accept_with(std::shared_ptr<glacis::Agent> a, glacis::IceCredentials peer) {
  co_return co_await a->accept(glacis::CancelToken{}, peer.ufrag, peer.pwd);
}
asio::awaitable<void> close_agent(std::shared_ptr<glacis::Agent> a) { (void)co_await a->close(); }
asio::awaitable<void> close_transport(std::shared_ptr<MediaTransport> t) { co_await t->close(); }
asio::awaitable<bool> raw_send(glacis::Connection c, Bytes b) {
  auto r = co_await c.send(b);
  co_return r.has_value();
}

// Two agents joined over loopback, a transport on each side; `a` is the ICE controlling side.
struct Fixture {
  Loop loop;
  std::shared_ptr<glacis::Agent> agent_a, agent_b;
  std::optional<glacis::Connection> conn_a, conn_b;
  std::shared_ptr<MediaTransport> a, b;
  Seen seen_a, seen_b;
  std::mutex tap_m;
  std::vector<Bytes> sent_by_a;

  Fixture() {
    std::vector<std::shared_ptr<glacis::Candidate>> ca, cb;
    for (auto* side : {&agent_a, &agent_b}) {
      auto made = loop.run(glacis::Agent::create(loopback(loop.ioc.get_executor())));
      if (!made) throw std::runtime_error(made.error().display());
      *side = *made;
    }
    auto da = std::make_shared<std::promise<void>>(), db = std::make_shared<std::promise<void>>();
    agent_a->on_candidate([da, &ca](auto c) { return gathered_cb(da, &ca, std::move(c)); });
    agent_b->on_candidate([db, &cb](auto c) { return gathered_cb(db, &cb, std::move(c)); });
    EXPECT_TRUE(agent_a->gather_candidates());
    EXPECT_TRUE(agent_b->gather_candidates());
    EXPECT_EQ(da->get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(db->get_future().wait_for(10s), std::future_status::ready);
    for (auto& c : ca) EXPECT_TRUE(agent_b->accept_remote_candidate(*glacis::parse_candidate(c->format_candidate_line())));
    for (auto& c : cb) EXPECT_TRUE(agent_a->accept_remote_candidate(*glacis::parse_candidate(c->format_candidate_line())));
    auto cra = loop.run(agent_a->local_credentials());
    auto crb = loop.run(agent_b->local_credentials());
    auto fa = asio::co_spawn(loop.ioc, dial_with(agent_a, crb), asio::use_future);
    auto fb = asio::co_spawn(loop.ioc, accept_with(agent_b, cra), asio::use_future);
    auto ra = fa.get();
    auto rb = fb.get();
    if (!ra || !*ra || !rb || !*rb) throw std::runtime_error("ICE did not connect");
    conn_a = **ra;
    conn_b = **rb;

    MediaTransport::Options o;
    o.dtls.initial_retransmit = 200ms;
    a = *MediaTransport::create(loop.ioc.get_executor(), o);
    b = *MediaTransport::create(loop.ioc.get_executor(), o);
    a->set_events(events(seen_a));
    b->set_events(events(seen_b));
    a->set_send_tap([this](std::span<const std::uint8_t> d) {
      std::lock_guard lk(tap_m);
      sent_by_a.emplace_back(d.begin(), d.end());
    });
  }
  ~Fixture() {
    for (auto& t : {a, b})
      if (t) loop.run(close_transport(t));
    for (auto& ag : {agent_a, agent_b})
      if (ag) loop.run(close_agent(ag));
  }

  static MediaTransport::Events events(Seen& s) {
    MediaTransport::Events e;
    e.rtp = [&s](std::span<const std::uint8_t> b) {
      std::lock_guard lk(s.m);
      s.rtp.emplace_back(b.begin(), b.end());
    };
    e.rtcp = [&s](Bytes b) {
      std::lock_guard lk(s.m);
      s.rtcp.push_back(std::move(b));
    };
    e.state = [&s](TransportState st, std::string why) {
      std::lock_guard lk(s.m);
      s.states.push_back(st);
      if (!why.empty()) s.why = why;
    };
    return e;
  }

  void start(dtls::Role role_a, std::string fp_for_a = {}, std::string fp_for_b = {}) {
    const auto other = role_a == dtls::Role::client ? dtls::Role::server : dtls::Role::client;
    a->start(*conn_a, role_a, fp_for_a.empty() ? b->local_fingerprint() : fp_for_a);
    b->start(*conn_b, other, fp_for_b.empty() ? a->local_fingerprint() : fp_for_b);
  }
};

Bytes rtp_packet(std::uint32_t ssrc, std::uint16_t seq, std::uint8_t fill) {
  rtp::RtpPacket p;
  p.payload_type = 111;
  p.sequence = seq;
  p.timestamp = 960u * seq;
  p.ssrc = ssrc;
  p.payload.assign(40 + seq % 7, fill);
  return *p.build();
}

class TransportRoles : public ::testing::TestWithParam<dtls::Role> {};

TEST_P(TransportRoles, HandshakeThenMediaBothWaysInOrder) {
  Fixture f;
  f.start(GetParam());
  ASSERT_TRUE(eventually([&] { return f.a->state() == TransportState::connected && f.b->state() == TransportState::connected; }))
      << f.seen_a.why << " / " << f.seen_b.why;
  // The state is visible before its event has been delivered: wait for the event too.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(f.seen_a.m);
    return !f.seen_a.states.empty() && f.seen_a.states.back() == TransportState::connected;
  }));
  {
    std::lock_guard lk(f.seen_a.m);
    EXPECT_EQ(f.seen_a.states, (std::vector{TransportState::connecting, TransportState::connected}));
  }
  EXPECT_EQ(f.a->role(), GetParam());

  constexpr int N = 60;
  for (int i = 0; i < N; ++i) {
    ASSERT_TRUE(f.a->send_rtp(rtp_packet(0xA, static_cast<std::uint16_t>(i), 0xAA)));
    ASSERT_TRUE(f.b->send_rtp(rtp_packet(0xB, static_cast<std::uint16_t>(i), 0xBB)));
  }
  rtcp::ReceiverReport rr{0xB, {rtcp::ReportBlock{.ssrc = 0xA, .highest_sequence = N - 1}}};
  auto rtcp_bytes = *rtcp::build_compound({rr});
  ASSERT_TRUE(f.b->send_rtcp(rtcp_bytes));

  ASSERT_TRUE(eventually([&] { return f.seen_a.rtp_count() == N && f.seen_b.rtp_count() == N; }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(f.seen_a.m);
    return f.seen_a.rtcp.size() == 1;
  }));
  for (auto* s : {&f.seen_a, &f.seen_b}) {
    std::lock_guard lk(s->m);
    const std::uint32_t from = s == &f.seen_a ? 0xB : 0xA;
    for (int i = 0; i < N; ++i) EXPECT_EQ(s->rtp[i], rtp_packet(from, static_cast<std::uint16_t>(i), static_cast<std::uint8_t>(from == 0xA ? 0xAA : 0xBB))) << i;
  }
  {
    std::lock_guard lk(f.seen_a.m);
    EXPECT_EQ(f.seen_a.rtcp[0], rtcp_bytes);
  }
  const auto cb = f.b->counters();
  EXPECT_EQ(cb.srtp.rtp_unprotected, static_cast<std::uint64_t>(N));
  EXPECT_EQ(cb.srtp.auth_failures + cb.srtp.replay_failures, 0u);
  // The media went out on this thread, the handshake through the writer: each datagram once, in
  // the tap and in the count.
  std::lock_guard lk(f.tap_m);
  EXPECT_EQ(std::count_if(f.sent_by_a.begin(), f.sent_by_a.end(), [](const Bytes& d) { return classify_packet(d) == PacketKind::rtp; }), N);
  EXPECT_EQ(f.a->counters().datagrams_sent, f.sent_by_a.size());
}

// The thread that starts the transport reports "connecting" after the handshake has begun on the
// agent's thread; here it is held in the event until the handshake is over. The states still
// reach the event one at a time and in their order, so a handler that keeps the latest state
// ends with "connected".
TEST_P(TransportRoles, StatesArriveInOrderWhenTheStartingThreadIsSlowToReportThem) {
  struct {
    std::mutex m;
    std::vector<TransportState> kept;  // in the order the handler finished with them
    bool hold_timed_out = false;
  } slow;  // outlives the fixture, whose close reports once more
  Fixture f;
  MediaTransport* a = f.a.get();
  MediaTransport::Events ev;
  const auto starting_thread = std::this_thread::get_id();
  ev.state = [&slow, a, &ioc = f.loop.ioc, starting_thread](TransportState s, std::string) {
    bool went_on = false;
    // Only the starting thread is held: the loop's thread, which may report first, runs the
    // handshake.
    const bool held = std::this_thread::get_id() == starting_thread;
    if (s == TransportState::connecting && held) {
      went_on = eventually([a] { return a->state() == TransportState::connected; });
      // The state is set before its event goes out: let the loop's one thread finish the step
      // that set it, report included.
      std::promise<void> stepped;
      asio::post(ioc, [&stepped] { stepped.set_value(); });
      went_on = went_on && stepped.get_future().wait_for(5s) == std::future_status::ready;
    }
    std::lock_guard lk(slow.m);
    if (s == TransportState::connecting && held && !went_on) slow.hold_timed_out = true;
    slow.kept.push_back(s);
  };
  f.a->set_events(std::move(ev));
  const auto other = GetParam() == dtls::Role::client ? dtls::Role::server : dtls::Role::client;
  f.b->start(*f.conn_b, other, f.a->local_fingerprint());
  f.a->start(*f.conn_a, GetParam(), f.b->local_fingerprint());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(slow.m);
    return slow.kept.size() >= 2;
  }));
  std::lock_guard lk(slow.m);
  EXPECT_FALSE(slow.hold_timed_out);
  EXPECT_EQ(slow.kept, (std::vector{TransportState::connecting, TransportState::connected}));
}

INSTANTIATE_TEST_SUITE_P(AsClientOrServer, TransportRoles, ::testing::Values(dtls::Role::client, dtls::Role::server));

TEST(MediaTransport, WrongFingerprintEndsTheConnectionBeforeMedia) {
  Fixture f;
  // b expects a certificate other than a's.
  auto other = MediaTransport::create(f.loop.ioc.get_executor(), {});
  ASSERT_TRUE(other);
  f.start(dtls::Role::client, {}, (*other)->local_fingerprint());
  ASSERT_TRUE(eventually([&] { return f.seen_b.has_state(TransportState::failed); })) << f.seen_b.why;
  EXPECT_NE(f.seen_b.why.find("fingerprint"), std::string::npos) << f.seen_b.why;
  EXPECT_NE(f.b->state(), TransportState::connected);
  EXPECT_FALSE(f.b->send_rtp(rtp_packet(0xB, 1, 1)));
  (void)f.a->send_rtp(rtp_packet(0xA, 1, 1));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(f.seen_b.rtp_count(), 0u);
  EXPECT_EQ(f.b->counters().srtp.rtp_unprotected, 0u);
}

TEST(MediaTransport, TamperedAndReplayedPacketsAreDroppedAndCounted) {
  Fixture f;
  f.start(dtls::Role::client);
  ASSERT_TRUE(eventually([&] { return f.a->state() == TransportState::connected && f.b->state() == TransportState::connected; }));
  ASSERT_TRUE(f.a->send_rtp(rtp_packet(0xA, 7, 0x11)));
  ASSERT_TRUE(eventually([&] { return f.seen_b.rtp_count() == 1; }));
  Bytes captured;
  {
    std::lock_guard lk(f.tap_m);
    ASSERT_FALSE(f.sent_by_a.empty());
    captured = f.sent_by_a.back();
  }
  ASSERT_EQ(classify_packet(captured), PacketKind::rtp);

  // The same datagram again: the replay window refuses it (RFC 3711 §3.3.2).
  ASSERT_TRUE(f.loop.run(raw_send(*f.conn_a, captured)));
  ASSERT_TRUE(eventually([&] { return f.b->counters().srtp.replay_failures == 1; }));

  // A later packet with one payload bit flipped: the tag no longer verifies.
  ASSERT_TRUE(f.a->send_rtp(rtp_packet(0xA, 8, 0x22)));
  ASSERT_TRUE(eventually([&] { return f.seen_b.rtp_count() == 2; }));
  Bytes next;
  {
    std::lock_guard lk(f.tap_m);
    next = f.sent_by_a.back();
  }
  // A fresh sequence number so the replay check cannot be what refuses it.
  next[3] ^= 0x01;  // sequence 8 → 9, never sent
  next[next.size() / 2] ^= 0x40;
  ASSERT_TRUE(f.loop.run(raw_send(*f.conn_a, next)));
  ASSERT_TRUE(eventually([&] { return f.b->counters().srtp.auth_failures == 1; }));

  // Neither reached the receiver; real traffic still flows after them.
  ASSERT_TRUE(f.a->send_rtp(rtp_packet(0xA, 10, 0x33)));
  ASSERT_TRUE(eventually([&] { return f.seen_b.rtp_count() == 3; }));
  std::lock_guard lk(f.seen_b.m);
  EXPECT_EQ(f.seen_b.rtp[0], rtp_packet(0xA, 7, 0x11));
  EXPECT_EQ(f.seen_b.rtp[1], rtp_packet(0xA, 8, 0x22));
  EXPECT_EQ(f.seen_b.rtp[2], rtp_packet(0xA, 10, 0x33));
}

asio::awaitable<void> start_here(std::shared_ptr<MediaTransport> t, glacis::Connection c, dtls::Role role, std::string fp) {
  t->start(c, role, std::move(fp));
  co_return;
}

// The peer, as DTLS client, is quicker: its ClientHello already waits on our connection when we
// start, from a task on the transport's own executor.
TEST(MediaTransport, StartsWithThePeersFirstFlightAlreadyWaiting) {
  Fixture f;
  f.b->start(*f.conn_b, dtls::Role::client, f.a->local_fingerprint());
  std::this_thread::sleep_for(300ms);
  auto done = asio::co_spawn(f.loop.ioc, start_here(f.a, *f.conn_a, dtls::Role::server, f.b->local_fingerprint()),
                             asio::use_future);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(eventually([&] { return f.a->state() == TransportState::connected && f.b->state() == TransportState::connected; }));
}

TEST(MediaTransport, CloseNotifyEndsThePeer) {
  Fixture f;
  f.start(dtls::Role::server);
  ASSERT_TRUE(eventually([&] { return f.a->state() == TransportState::connected && f.b->state() == TransportState::connected; }));
  f.loop.run(close_transport(f.a));
  EXPECT_EQ(f.a->state(), TransportState::closed);
  ASSERT_TRUE(eventually([&] { return f.b->state() == TransportState::closed; }));
  EXPECT_FALSE(f.a->send_rtp(rtp_packet(0xA, 1, 1)));
}

}  // namespace
}  // namespace rtc::peer
