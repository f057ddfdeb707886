// The public face end to end, as the WebRTC stack uses it: two agents on real loopback sockets,
// seen only through <glacis/...>.
#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <glacis/glacis.hpp>

namespace glacis {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An io_context on its own thread; run() waits for one coroutine's result.
struct Loop {
  // Declaration order matters: the thread comes last because it starts run() at once, and the
  // guard must already be there or run() would return for want of work.
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(ioc);
  std::thread thread{[this] { ioc.run(); }};
  // stop() makes run() return even while coroutines are still suspended, such as a receive with no
  // more data coming; join() then has to finish before the io_context is destroyed.
  ~Loop() {
    guard.reset();
    ioc.stop();
    thread.join();
  }
  // Call it from the test's thread: on the loop's own thread the wait would block the thread that
  // has to run the coroutine. An exception thrown in the coroutine comes out of get().
  template <class T>
  T run(asio::awaitable<T> aw) {
    auto f = asio::co_spawn(ioc, std::move(aw), asio::use_future);
    if (f.wait_for(20s) != std::future_status::ready) throw std::runtime_error("timed out");
    return f.get();
  }
  // Returns without waiting, for operations that need another one in flight to finish, such as a
  // dial and its accept.
  template <class T>
  std::future<T> spawn(asio::awaitable<T> aw) {
    return asio::co_spawn(ioc, std::move(aw), asio::use_future);
  }
};

// What the handlers saw (they run on the loop's thread).
struct Seen {
  std::mutex m;
  std::vector<std::shared_ptr<Candidate>> candidates;
  std::promise<void> gathered;
  std::vector<ConnectionState> states;
  std::vector<std::pair<std::string, std::string>> pairs;  // local id, remote id
};

// A free coroutine rather than a coroutine lambda: its parameters are copied into the frame, so it
// does not depend on the closure that made the call still being alive.
asio::awaitable<void> on_candidate(Seen* s, std::optional<std::shared_ptr<Candidate>> c) {
  std::lock_guard lk(s->m);
  if (c) s->candidates.push_back(*c);
  else s->gathered.set_value();
  co_return;
}
asio::awaitable<void> on_state(Seen* s, ConnectionState st) {
  std::lock_guard lk(s->m);
  s->states.push_back(st);
  co_return;
}
asio::awaitable<void> on_pair(Seen* s, std::shared_ptr<Candidate> l, std::shared_ptr<Candidate> r) {
  std::lock_guard lk(s->m);
  s->pairs.emplace_back(l->id(), r->id());
  co_return;
}

// Narrows gathering to UDP over IPv4 on the interface named lo, so the tests can expect host
// candidates at 127.0.0.1. The filter compares the exact name, and lo is what Linux calls its
// loopback.
IceAgentConfig loopback_config(asio::any_io_executor ex) {
  IceAgentConfig cfg;
  cfg.executor = ex;
  cfg.mdns_mode = MulticastDnsMode::Disabled;
  cfg.candidate_types = {CandidateType::Host};
  cfg.network_types = {NetworkType::Udp4};
  cfg.include_loopback = true;
  cfg.interface_filter = [](const std::string& name) { return name == "lo"; };
  return cfg;
}

// Cannot be copied or moved, since Seen holds a mutex. The handlers keep the address of `seen`, so
// a Side has to stay alive as long as its agent may call them.
struct Side {
  std::shared_ptr<Agent> agent;
  Seen seen;
};

// Creates the agent, installs the handlers and returns once gathering has ended. Handlers go in
// before gather_candidates(), which is refused without a candidate handler. ASSERT_ macros need a
// void function, hence the result through `s`.
void make_side(Loop& loop, Side& s) {
  auto made = loop.run(Agent::create(loopback_config(loop.ioc.get_executor())));
  ASSERT_TRUE(made) << made.error().display();
  s.agent = *made;
  Seen* seen = &s.seen;
  s.agent->on_candidate([seen](std::optional<std::shared_ptr<Candidate>> c) { return on_candidate(seen, std::move(c)); });
  s.agent->on_connection_state_change([seen](ConnectionState st) { return on_state(seen, st); });
  s.agent->on_selected_pair_change(
      [seen](std::shared_ptr<Candidate> l, std::shared_ptr<Candidate> r) { return on_pair(seen, std::move(l), std::move(r)); });
  ASSERT_TRUE(s.agent->gather_candidates());
  ASSERT_EQ(s.seen.gathered.get_future().wait_for(10s), std::future_status::ready);
}

// Hands `from`'s local candidates to `to`: as parsed lines, or as the very objects.
void exchange(Side& from, Side& to, bool as_objects) {
  // Holds the lock so that the list cannot change under the iteration while the loop's thread may
  // still call the handler.
  std::lock_guard lk(from.seen.m);
  for (auto& c : from.seen.candidates) {
    if (as_objects) {
      ASSERT_TRUE(to.agent->accept_remote_candidate(c));
    } else {
      auto parsed = parse_candidate(c->format_candidate_line());
      ASSERT_TRUE(parsed) << parsed.error().display();
      ASSERT_TRUE(to.agent->accept_remote_candidate(*parsed));
    }
  }
}

struct Connected {
  std::optional<Connection> a, b;
};

// In an optional: a future's value must be default-constructible, and a Connection is not.
using Outcome = std::optional<IceResult<Connection>>;
// Agent, token and credentials are taken by value: the frame owns them while dial() is suspended,
// whatever the caller does with its own.
asio::awaitable<Outcome> dial_with(std::shared_ptr<Agent> agent, CancelToken t, IceCredentials peer) {
  co_return co_await agent->dial(std::move(t), peer.ufrag, peer.pwd);
}
asio::awaitable<Outcome> accept_with(std::shared_ptr<Agent> agent, CancelToken t, IceCredentials peer) {
  co_return co_await agent->accept(std::move(t), peer.ufrag, peer.pwd);
}

// Candidates are swapped first, then each side gets the other's credentials: a dials with cb, b
// accepts with ca. On failure it records the failure and returns both connections empty, so
// callers check them before use.
Connected connect(Loop& loop, Side& a, Side& b, bool as_objects) {
  exchange(a, b, as_objects);
  exchange(b, a, as_objects);
  auto ca = loop.run(a.agent->local_credentials());
  auto cb = loop.run(b.agent->local_credentials());
  auto da = loop.spawn(dial_with(a.agent, CancelToken{}, cb));
  auto db = loop.spawn(accept_with(b.agent, CancelToken{}, ca));
  Connected out;
  if (da.wait_for(10s) != std::future_status::ready || db.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "dial/accept did not end";
    return out;
  }
  auto ra = *da.get();
  auto rb = *db.get();
  if (!ra || !rb) {
    ADD_FAILURE() << (ra ? rb.error().display() : ra.error().display());
    return out;
  }
  out.a = *ra;
  out.b = *rb;
  return out;
}

// Folds a failure into the returned text as "error: …", so a test can compare data and errors
// alike with one string.
asio::awaitable<std::string> receive_text(Connection c) {
  std::vector<std::uint8_t> buf(RECEIVE_MTU);
  auto n = co_await c.receive(buf);
  if (!n) co_return "error: " + n.error().text;
  co_return std::string(buf.begin(), buf.begin() + static_cast<long>(*n));
}

asio::awaitable<IoResult<std::size_t>> send_text(Connection c, std::string text) {
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  co_return co_await c.send(bytes);
}

TEST(Face, TwoAgentsConnectCarryDataAndReportStatistics) {
  Loop loop;
  Side a, b;
  make_side(loop, a);
  make_side(loop, b);
  ASSERT_FALSE(a.seen.candidates.empty());
  EXPECT_EQ(a.agent->gathering_state(), GatheringState::Complete);
  auto locals = loop.run(a.agent->local_candidates());
  ASSERT_EQ(locals.size(), a.seen.candidates.size());
  EXPECT_EQ(locals[0]->candidate_type(), CandidateType::Host);
  EXPECT_EQ(locals[0]->address(), "127.0.0.1");

  auto c = connect(loop, a, b, false);
  ASSERT_TRUE(c.a && c.b);
  EXPECT_EQ(a.agent->connection_state(), ConnectionState::Connected);
  EXPECT_EQ(c.b->state(), ConnectionState::Connected);
  auto remote_creds = loop.run(b.agent->remote_credentials());
  EXPECT_EQ(remote_creds.ufrag, loop.run(a.agent->local_credentials()).ufrag);

  auto got_b = loop.spawn(receive_text(*c.b));
  auto sent = loop.run(send_text(*c.a, "ping"));
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 4u);
  ASSERT_EQ(got_b.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(got_b.get(), "ping");
  auto got_a = loop.spawn(receive_text(*c.a));
  ASSERT_TRUE(loop.run(send_text(*c.b, "pong!")));
  ASSERT_EQ(got_a.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(got_a.get(), "pong!");
  // Only application data counts: 4 bytes of "ping" out and 5 of "pong!" in, not the connectivity
  // checks that came before.
  EXPECT_EQ(a.agent->bytes_sent(), 4u);
  EXPECT_EQ(a.agent->bytes_received(), 5u);
  // STUN stays the agent's own.
  std::vector<std::uint8_t> stun(20, 0);
  // Twenty bytes, the size of a STUN header, with the magic cookie 0x2112A442 at offsets 4 to 7
  // and the top bits of byte 0 clear: enough to look like STUN, so send() refuses it.
  stun[4] = 0x21, stun[5] = 0x12, stun[6] = 0xA4, stun[7] = 0x42;
  EXPECT_EQ(loop.run(c.a->send(stun)).error().text, "ErrIceWriteStunMessage");

  auto pair = a.agent->selected_pair();
  ASSERT_TRUE(pair);
  EXPECT_TRUE(pair->nominated);
  auto stats = loop.run(a.agent->candidate_pair_stats());
  EXPECT_TRUE(std::any_of(stats.begin(), stats.end(), [&](const CandidatePairStats& s) {
    return s.nominated && s.state == CandidatePairState::Succeeded && s.local_candidate_id == pair->local->id() &&
           s.remote_candidate_id == pair->remote->id();
  }));
  auto remotes = loop.run(a.agent->remote_candidate_stats());
  ASSERT_EQ(remotes.size(), b.seen.candidates.size());
  EXPECT_EQ(remotes[0].ip, "127.0.0.1");
  EXPECT_EQ(loop.run(a.agent->local_candidate_stats()).size(), a.seen.candidates.size());
  {
    // Own block so that the mutex is released before close() below: a state change reported during
    // the close needs it on the loop's thread, and run() would wait for that thread in vain.
    std::lock_guard lk(a.seen.m);
    EXPECT_EQ(a.seen.states, (std::vector<ConnectionState>{ConnectionState::Checking, ConnectionState::Connected}));
    ASSERT_FALSE(a.seen.pairs.empty());
    EXPECT_EQ(a.seen.pairs.back(), std::pair(pair->local->id(), pair->remote->id()));
  }

  ASSERT_TRUE(loop.run(a.agent->close()));
  // A second close is reported, not ignored; the Connection kept from before turns closed with its
  // agent and fails its receive instead of waiting.
  EXPECT_EQ(loop.run(a.agent->close()).error(), IceErrorKind::ErrClosed);
  EXPECT_EQ(a.agent->connection_state(), ConnectionState::Closed);
  EXPECT_EQ(c.a->state(), ConnectionState::Closed);
  EXPECT_EQ(loop.run(receive_text(*c.a)), "error: Conn is closed");
  loop.run(b.agent->close());
}

// A local candidate of one agent handed as is to the other must not become shared: closing the
// second agent closes its remote candidates, which would take the first agent's socket with it.
TEST(Face, AnotherAgentsCandidateIsFiledAsACopy) {
  Loop loop;
  Side a, b;
  make_side(loop, a);
  make_side(loop, b);
  auto c = connect(loop, a, b, true);
  ASSERT_TRUE(c.a && c.b);
  auto remotes = loop.run(b.agent->remote_candidate_stats());
  ASSERT_FALSE(remotes.empty());
  EXPECT_NE(remotes[0].id, a.seen.candidates[0]->id());
  ASSERT_TRUE(loop.run(b.agent->close()));
  // b is gone, so nobody reads this; the send of 10 bytes succeeds only while a's socket is still
  // open.
  auto sent = loop.run(send_text(*c.a, "still here"));
  ASSERT_TRUE(sent) << sent.error().text;
  EXPECT_EQ(*sent, 10u);
  loop.run(a.agent->close());
}

TEST(Face, DialEndsWhenCancelledOrClosed) {
  enum class End { Cancel, DropCanceller, Close };
  struct Case {
    End end;
    IceErrorKind want;
  };
  for (const Case& k : {Case{End::Cancel, IceErrorKind::ErrCanceledByCaller},
                        Case{End::DropCanceller, IceErrorKind::ErrCanceledByCaller},
                        Case{End::Close, IceErrorKind::ErrClosed}}) {
    SCOPED_TRACE(static_cast<int>(k.end));
    Loop loop;
    Side a;
    make_side(loop, a);  // no peer: the checks never succeed
    std::optional<Canceller> canceller;
    CancelToken token;  // never fires
    // tie() fills the optional and the token together; the optional lets a case destroy the
    // canceller with reset(), which has to end the dial just as cancel() does.
    if (k.end != End::Close) std::tie(canceller, token) = make_cancel();
    auto d = loop.spawn(dial_with(a.agent, token, IceCredentials{"peerufrag", "peerpassword1234567890"}));
    // The dial must still be pending here, or the end seen below would not be due to the action
    // under test.
    EXPECT_EQ(d.wait_for(300ms), std::future_status::timeout);
    if (k.end == End::Cancel) canceller->cancel();
    if (k.end == End::DropCanceller) canceller.reset();
    if (k.end == End::Close) ASSERT_TRUE(loop.run(a.agent->close()));
    ASSERT_EQ(d.wait_for(5s), std::future_status::ready);
    auto r = *d.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), k.want);
    if (k.end != End::Close) loop.run(a.agent->close());
  }
}

TEST(Face, RefusalsComeBackAsErrors) {
  Loop loop;
  auto ex = loop.ioc.get_executor();
  auto lite = loopback_config(ex);
  lite.lite = true;
  lite.candidate_types = {CandidateType::Host, CandidateType::ServerReflexive};
  EXPECT_EQ(loop.run(Agent::create(lite)).error(), IceErrorKind::ErrLiteUsingNonHostCandidates);

  auto made = loop.run(Agent::create(loopback_config(ex)));
  ASSERT_TRUE(made);
  auto agent = *made;
  EXPECT_EQ(agent->gather_candidates().error(), IceErrorKind::ErrNoOnCandidateHandler);
  Seen seen;
  agent->on_candidate([&seen](std::optional<std::shared_ptr<Candidate>> c) { return on_candidate(&seen, std::move(c)); });
  agent->on_candidate(nullptr);  // uninstalled again
  EXPECT_EQ(agent->gather_candidates().error(), IceErrorKind::ErrNoOnCandidateHandler);
  // Both strings are shorter than ICE allows; the password's error is the one expected back.
  EXPECT_EQ(loop.run(agent->restart("abc", "short")).error(), IceErrorKind::ErrLocalPwdInsufficientBits);
  EXPECT_EQ(loop.run(agent->set_remote_credentials("", "x")).error(), IceErrorKind::ErrRemoteUfragEmpty);
  EXPECT_EQ(agent->accept_remote_candidate(nullptr).error().display(), "no candidate");
  EXPECT_EQ(parse_candidate("1 1 udp").error().display(), "ErrAttributeTooShortIceCandidate (3)");
  loop.run(agent->close());
}

}  // namespace
}  // namespace glacis
