// The TURN client and relayed gathering against a real TURN server: the Debian turnserver, started
// here on 127.0.0.1 with a generated configuration (long-term credentials, free ports, no CLI, no
// TLS) and stopped when each test ends. Time is real; the sockets are the system's.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>

#include "agent/agent.hpp"
#include "agent/agent_internal.hpp"
#include "agent/agent_transport.hpp"
#include "net/net.hpp"
#include "turn/client.hpp"
#include "turn/turn_tls_packet_conn.hpp"
#include "util/log.hpp"
#include "stun/query.hpp"
#include "util/test_spawn.hpp"
#include "framing_relay.hpp"

// POSIX leaves this declaration to the program; posix_spawn gets it so that the server inherits
// the test's environment.
extern char** environ;

namespace glacis {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// These three go into the generated server configuration, and the user and password also into each
// client, so both sides agree. Several tests search the logs for the user or password and expect
// to find neither.
constexpr const char* kUser = "quill";
constexpr const char* kPass = "loopback-secret";
constexpr const char* kRealm = "quillamar.test";

// A port that was free a moment ago on 127.0.0.1 for both UDP and TCP.
std::uint16_t free_port() {
  // Binding UDP to port 0 lets the kernel choose, and getsockname writes the choice back into a.
  // The TCP socket then tries that same port while the UDP socket still holds it. If TCP is taken,
  // the next round gets a new choice; after 50 rounds the function throws.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::getsockname(u, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(u);
      continue;
    }
    int t = ::socket(AF_INET, SOCK_STREAM, 0);
    const bool tcp_free = ::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(t);
    ::close(u);
    if (tcp_free) return ntohs(a.sin_port);
  }
  throw std::runtime_error("no free port");
}

// Runs the io_context in real time until `pred` holds or `limit` passes.
template <class Pred>
bool run_until(asio::io_context& ioc, Pred pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The predicate is tested before the clock, so a condition that already holds returns true even
  // with a zero limit.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    // An io_context that ran out of work stays stopped, and run_for would then return at once
    // without running handlers; restart clears that state. The 5 ms slices bound how late the
    // predicate is looked at again.
    ioc.restart();
    ioc.run_for(5ms);
  }
  return true;
}

// Moves a task's result into a slot the caller can poll. The slot is shared because the coroutine
// may still be pending after the caller has given up waiting.
template <class T>
asio::awaitable<void> store(asio::awaitable<T> aw, std::shared_ptr<std::optional<T>> out) {
  *out = co_await std::move(aw);
}
// Drives the io_context from ordinary test code until one awaitable has produced its value. Other
// tasks on the same context advance meanwhile. An exception inside the task is reported as a test
// failure and leaves the slot empty, so this call then throws "timed out" when the limit passes.
template <class T>
T run(asio::io_context& ioc, asio::awaitable<T> aw, std::chrono::milliseconds limit = 20s) {
  auto out = std::make_shared<std::optional<T>>();
  asio::co_spawn(ioc, store(std::move(aw), out), test_support::fail_on_exception());
  if (!run_until(ioc, [&] { return out->has_value(); }, limit)) throw std::runtime_error("timed out");
  // The first star reaches the optional, the second the value in it.
  return std::move(**out);
}
// Gives a void task a value, because run() recognises completion by a filled slot.
asio::awaitable<bool> done(asio::awaitable<void> aw) {
  co_await std::move(aw);
  co_return true;
}

// Owns one turnserver process and its temporary directory. The constructor writes the
// configuration and spawns the server, wait_ready() shows that it answers, and the destructor
// stops it and removes the files. Without the binary, pid_ stays -1 and dir_ stays empty, which
// makes the destructor a no-op.
class Coturn {
 public:
  Coturn() {
    const char* bin = "/usr/bin/turnserver";
    if (!fs::exists(bin)) return;
    // The process id separates test processes running at once, the counter separates servers
    // within one process.
    dir_ = fs::temp_directory_path() / ("glacis-coturn-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(dir_);
    port_ = free_port();
    // Each process gets a block of 100 relay ports chosen by its id: for pid 4321, 4321 % 200 is
    // 121, so the range is 32100 to 32199. The highest block ends at 39999.
    const std::uint16_t relay_lo = static_cast<std::uint16_t>(20000 + (::getpid() % 200) * 100);
    {
      // The enclosing block closes the stream, and so flushes the configuration, before the server
      // is spawned and reads it.
      std::ofstream c(dir_ / "turnserver.conf");
      c << "listening-ip=127.0.0.1\nrelay-ip=127.0.0.1\n"
        << "listening-port=" << port_ << "\n"
        << "min-port=" << relay_lo << "\nmax-port=" << relay_lo + 99 << "\n"
        << "lt-cred-mech\nuser=" << kUser << ":" << kPass << "\nrealm=" << kRealm << "\n"
        << "no-cli\nno-tls\nno-dtls\nallow-loopback-peers\nno-multicast-peers\n"
        << "userdb=" << (dir_ / "turndb").string() << "\n"
        << "pidfile=" << (dir_ / "turnserver.pid").string() << "\n"
        << "log-file=" << (dir_ / "turn.log").string() << "\nsimple-log\nno-stdout-log\n";
    }
    const std::string conf = (dir_ / "turnserver.conf").string();
    std::vector<std::string> args{bin, "-c", conf};
    std::vector<char*> argv;
    // argv points into the strings held by args, so args must stay unchanged until posix_spawn has
    // returned. The null pointer added below ends the list.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawn returns an error number and does not promise a pid on failure, so pid_ is set
    // back to -1, the value started() and the destructor test for.
    if (posix_spawn(&pid_, bin, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Coturn() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      // Allows the server about two seconds, 100 polls of 20 ms, to exit after SIGTERM. The loop
      // also ends when waitpid has reaped the child.
      for (int i = 0; i < 100 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
      // A child already reaped above makes waitpid return -1 here, so SIGKILL goes only to a
      // process that is still running. The blocking wait after it leaves no zombie.
      if (::waitpid(pid_, &st, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
      }
    }
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  // Says only that the process was spawned; whether it answers is what wait_ready() finds out.
  bool started() const { return pid_ > 0; }
  std::uint16_t port() const { return port_; }
  std::string addr_text() const { return "127.0.0.1:" + std::to_string(port_); }
  // Gives an empty string when the log file does not exist yet, so it can be streamed into any
  // failure message.
  std::string log() const {
    std::ifstream f(dir_ / "turn.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  // Waits until the server answers a Binding request.
  bool wait_ready(asio::io_context& ioc, const std::shared_ptr<net::Net>& n) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    net::SocketAddr server(asio::ip::make_address("127.0.0.1"), port_);
    while (std::chrono::steady_clock::now() < end) {
      // Each attempt uses a fresh socket, so a late answer to an earlier query cannot be taken for
      // this one's. A query gives up after 200 ms and the loop after about ten seconds.
      auto sock = n->bind_udp(net::SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
      if (!sock) return false;
      auto r = run(ioc, stun::query_mapped_address(*sock, n->clock(), server, 200ms));
      (void)run(ioc, (*sock)->close());
      if (r) return true;
    }
    return false;
  }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// What one agent has reported so far. The candidate callback keeps a pointer to this object, so it
// must stay at its address while the agent can still call back.
struct Agent {
  std::shared_ptr<IceAgent> agent;
  std::vector<CandidatePtr> candidates;
  bool gathering_done = false;
};
// Binds the shared relay to this file's completion token, so an exception in one of its tasks
// fails the test. Without a TLS context it is constructed with a null pointer.
class FramingRelay : public test_support::FramingRelay {
 public:
  FramingRelay(asio::io_context& ioc, std::uint16_t upstream, std::shared_ptr<asio::ssl::context> tls = nullptr)
      : test_support::FramingRelay(ioc, upstream, std::move(tls), test_support::fail_on_exception()) {}
};

// A test CA and a server certificate for localhost and 127.0.0.1, made with the openssl tool.
struct TestPki {
  fs::path dir;
  bool ok = false;
  TestPki() {
    dir = fs::temp_directory_path() / ("glacis-pki-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The temporary stream is destroyed at the end of this statement, so the file is complete
    // before openssl reads it. The certificate needs both alternative names because the TLS test
    // connects by host name and by address.
    std::ofstream(dir / "ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                      "extendedKeyUsage=serverAuth\n";
    const std::string d = dir.string();
    // Makes the CA, then a signing request for the server, then the certificate signed by that CA.
    // The steps are joined with &&, so ok becomes true only if each of them succeeded.
    const std::string cmd =
        "cd '" + d + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key"
        " -out ca.pem -days 2 -subj '/CN=Quillamar Test CA' && openssl req -newkey ec -pkeyopt"
        " ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out srv.csr -subj '/CN=localhost' && openssl x509 -req"
        " -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile ext.cnf";
    ok = std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
  }
  ~TestPki() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Loads files that exist only after a successful run of openssl, and asio throws if they cannot
  // be read; check ok first.
  std::shared_ptr<asio::ssl::context> server_context() const {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->use_certificate_chain_file((dir / "srv.pem").string());
    ctx->use_private_key_file((dir / "srv.key").string(), asio::ssl::context::pem);
    return ctx;
  }
  std::string ca_file() const { return (dir / "ca.pem").string(); }
};

// GoogleTest builds a new fixture for each test, so each one gets its own server, port and
// io_context. Members are destroyed in reverse order: the server is stopped first, then net_ goes,
// and last the ioc whose executor net_ was given. Keep ioc declared first.
class CoturnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server.started()) {
      // On a machine with CI set, a missing server is a failure, so these tests cannot silently
      // drop out there; elsewhere they are skipped.
      if (std::getenv("CI")) FAIL() << "turnserver is not installed (scripts/deps/glacis.apt lists coturn)";
      GTEST_SKIP() << "turnserver is not installed";
    }
    ASSERT_TRUE(server.wait_ready(ioc, net_)) << "turnserver did not answer; its log:\n" << server.log();
  }
  // Returns a client that is already listening but has no allocation yet. Errors are thrown
  // because the ASSERT macros work only in functions returning void.
  std::shared_ptr<turn::Client> client(std::string password) {
    turn::ClientConfig cfg;
    cfg.turn_server_addr = server.addr_text();
    cfg.username = kUser;
    cfg.password = std::move(password);
    cfg.conn = net_->bind_udp(net::SocketAddr(asio::ip::address_v4::any(), 0)).value();
    cfg.net = net_;
    auto c = run(ioc, turn::Client::create(std::move(cfg)));
    if (!c) throw std::runtime_error(c.error().message());
    if (auto l = (*c)->listen(); !l) throw std::runtime_error(l.error().message());
    return *c;
  }
  void gather(Agent& a, std::vector<IceUrl> urls);
  void connect_and_talk(Agent& a, Agent& b);
  asio::io_context ioc;
  std::shared_ptr<net::Net> net_ = net::make_system_net(ioc.get_executor());
  Coturn server;
};

// Receives one datagram as text. The sender's address is stored only if from is not null, and a
// failed receive leaves it untouched.
asio::awaitable<net::NetResult<std::string>> recv_string(std::shared_ptr<net::PacketConn> c, net::SocketAddr* from) {
  std::vector<std::uint8_t> buf(1500);
  const std::span<std::uint8_t> view(buf);
  auto r = co_await c->recv_from(view);
  if (!r) co_return std::unexpected(r.error());
  if (from) *from = r->from;
  co_return std::string(buf.begin(), buf.begin() + static_cast<long>(r->size));
}
asio::awaitable<net::NetResult<std::size_t>> send_string(std::shared_ptr<net::PacketConn> c, std::string s,
                                                         net::SocketAddr to) {
  std::vector<std::uint8_t> b(s.begin(), s.end());
  const std::span<const std::uint8_t> view(b);
  co_return co_await c->send_to(view, to);
}

TEST_F(CoturnTest, AllocatesAndRelaysBothWaysThroughIndicationsAndChannels) {
  auto c = client(kPass);
  auto relayed = run(ioc, c->allocate());
  ASSERT_TRUE(relayed) << relayed.error().message() << "\n" << server.log();
  const auto ra = (*relayed)->local_addr().value();
  EXPECT_EQ(ra.address(), asio::ip::make_address("127.0.0.1"));
  EXPECT_NE(ra.port(), server.port());
  ASSERT_TRUE(c->mapped_addr());

  auto peer = net_->bind_udp(net::SocketAddr(asio::ip::make_address("127.0.0.1"), 0)).value();
  const auto peer_addr = peer->local_addr().value();
  // Three datagrams each way: the first goes by Send indication, the later ones by ChannelData once
  // the channel is bound; the server answers by Data indication or ChannelData accordingly.
  for (int i = 0; i < 3; ++i) {
    const std::string out = "to-peer-" + std::to_string(i);
    // The client has to send first: a TURN server drops what a peer sends to the relayed address
    // until the client has a permission for that peer.
    ASSERT_TRUE(run(ioc, send_string(*relayed, out, peer_addr)));
    net::SocketAddr from;
    auto got = run(ioc, recv_string(peer, &from));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, out);
    EXPECT_EQ(from, ra);  // the peer sees the relayed address
    const std::string back = "to-client-" + std::to_string(i);
    ASSERT_TRUE(run(ioc, send_string(peer, back, ra)));
    net::SocketAddr src;
    auto in = run(ioc, recv_string(*relayed, &src));
    ASSERT_TRUE(in) << in.error().message();
    EXPECT_EQ(*in, back);
    EXPECT_EQ(src, peer_addr);
    // Gives the channel binding up to a second to finish, so that a later round can use
    // ChannelData. Once the count is above zero the call returns at once. Its result is not tested
    // here; the counters after the loop decide.
    run_until(ioc, [&] { return c->stats().channel_binds > 0; }, 1s);
  }
  const auto st = c->stats();
  // The three rounds go to one peer, so one permission and one channel must serve them all.
  EXPECT_EQ(st.permissions, 1u);
  EXPECT_EQ(st.channel_binds, 1u);
  EXPECT_GE(st.send_indications, 1u);
  EXPECT_GE(st.channel_data_sent, 1u);
  (void)run(ioc, (*relayed)->close());
  (void)run(ioc, peer->close());
}

// The refusal must reach the caller with the server's 401 code in its text, but without the
// password that was tried.
TEST_F(CoturnTest, WrongPasswordIsRefused) {
  auto c = client("not-the-password");
  auto relayed = run(ioc, c->allocate());
  ASSERT_FALSE(relayed);
  EXPECT_NE(relayed.error().message().find("401"), std::string::npos) << relayed.error().message();
  EXPECT_EQ(relayed.error().message().find("not-the-password"), std::string::npos);
  run(ioc, done(c->close()));
}

// Candidate callback of the tests: a message with a candidate is stored, an empty one marks the
// end of gathering.
asio::awaitable<void> record(Agent* a, CandidateMsg c) {
  if (c) a->candidates.push_back(*c);
  else a->gathering_done = true;
  co_return;
}

// Captures the gathering logger's output for the object's lifetime. The ring holds the last 64
// lines, and all() joins what is there at the moment of the call.
struct LogRing {
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  LogRing() { logger(kLogGather)->sinks().push_back(ring); }
  ~LogRing() { std::erase(logger(kLogGather)->sinks(), ring); }
  std::string all() const {
    std::string s;
    for (auto& l : ring->last_formatted()) s += l + "\n";
    return s;
  }
};

IceUrl url_with(std::string text, std::string pass) {
  auto url = parse_ice_url(text).value();
  url.username = kUser;
  url.password = std::move(pass);
  return url;
}

// Creates an agent limited to relay candidates and returns when gathering has ended, with or
// without a candidate. A failed ASSERT leaves only this helper, so callers check the number of
// candidates themselves.
void CoturnTest::gather(Agent& a, std::vector<IceUrl> urls) {
  IceAgentConfig cfg;
  cfg.executor = ioc.get_executor();
  cfg.net = net_;
  cfg.mdns_mode = MulticastDnsMode::Disabled;
  cfg.candidate_types = {CandidateType::Relay};
  cfg.urls = std::move(urls);
  a.agent = run(ioc, create_ice_agent(std::move(cfg))).value();
  Agent* raw = &a;
  a.agent->on_candidate([raw](CandidateMsg c) { return record(raw, std::move(c)); });
  ASSERT_TRUE(a.agent->gather_candidates());
  ASSERT_TRUE(run_until(ioc, [&] { return a.gathering_done; }, 15s));
}

// Plays the signalling between two gathered agents, connects them and sends one message from a to
// b. Candidates pass through their text form, as they would between real peers, and each side gets
// the other's credentials. a dials and b accepts.
void CoturnTest::connect_and_talk(Agent& a, Agent& b) {
  for (auto& c : a.candidates) b.agent->accept_remote_candidate(parse_candidate_line(c->format_candidate_line()).value());
  for (auto& c : b.candidates) a.agent->accept_remote_candidate(parse_candidate_line(c->format_candidate_line()).value());
  auto [ua, pa] = run(ioc, a.agent->get_local_credentials());
  auto [ub, pb] = run(ioc, b.agent->get_local_credentials());
  auto [txa, rxa] = util::make_channel<util::Unit>();
  auto [txb, rxb] = util::make_channel<util::Unit>();
  auto da = std::make_shared<std::optional<IceResult<std::shared_ptr<IceConn>>>>();
  auto db = std::make_shared<std::optional<IceResult<std::shared_ptr<IceConn>>>>();
  // Both sides are only started here and then driven together. Waiting for dial before starting
  // accept would stall, since connectivity checks need the other agent to answer.
  asio::co_spawn(ioc, store(a.agent->dial(rxa, ub, pb), da), test_support::fail_on_exception());
  asio::co_spawn(ioc, store(b.agent->accept(rxb, ua, pa), db), test_support::fail_on_exception());
  ASSERT_TRUE(run_until(ioc, [&] { return da->has_value() && db->has_value(); }, 20s));
  // *da is the optional, **da the result inside it, ***da the connection.
  ASSERT_TRUE(**da) << (*da)->error().display();
  ASSERT_TRUE(**db) << (*db)->error().display();
  auto sel = a.agent->selected_pair();
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->local->candidate_type(), CandidateType::Relay);
  EXPECT_EQ(sel->remote->candidate_type(), CandidateType::Relay);

  std::vector<std::uint8_t> hello{'r', 'e', 'l', 'a', 'y'};
  auto got = std::make_shared<std::optional<IoResult<std::size_t>>>();
  std::vector<std::uint8_t> buf(RECEIVE_MTU);
  // The receive is started before the send and runs while run() drives the context for the sender.
  asio::co_spawn(ioc, store((***db)->recv(buf), got), test_support::fail_on_exception());
  ASSERT_TRUE(run(ioc, (***da)->send(hello)));
  ASSERT_TRUE(run_until(ioc, [&] { return got->has_value(); }, 5s));
  ASSERT_TRUE(**got);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(***got)), "relay");
}

TEST_F(CoturnTest, RelayOnlyAgentsGatherRelayedCandidatesAndConnectThroughTheServer) {
  LogRing log;
  const auto url = url_with("turn:" + server.addr_text(), kPass);
  Agent a, b;
  gather(a, {url});
  gather(b, {url});
  ASSERT_EQ(a.candidates.size(), 1u) << log.all() << server.log();
  ASSERT_EQ(b.candidates.size(), 1u) << log.all();
  for (auto* x : {&a, &b}) {
    EXPECT_EQ(x->candidates[0]->candidate_type(), CandidateType::Relay);
    EXPECT_EQ(x->candidates[0]->address(), "127.0.0.1");
    ASSERT_TRUE(x->candidates[0]->related_address());
    // Here the related address is the unspecified one; over TCP the next test expects the real
    // local end of the connection.
    EXPECT_EQ(x->candidates[0]->related_address()->address, "0.0.0.0");
  }
  connect_and_talk(a, b);
  EXPECT_EQ(log.all().find(kPass), std::string::npos);
  EXPECT_EQ(log.all().find(kUser), std::string::npos);
  (void)run(ioc, a.agent->close());
  (void)run(ioc, b.agent->close());
}

// Only agent a goes through the framing relay, and b talks UDP to the server directly. TCP is just
// the way to the server: the address it allocates is still a UDP one, which is why the network
// type must be Udp4.
TEST_F(CoturnTest, OverTcpThroughTheFramingRelayTheRelayedCandidateIsStillUdpAndCarriesTraffic) {
  LogRing log;
  FramingRelay framing(ioc, server.port());
  Agent a, b;
  gather(a, {url_with("turn:127.0.0.1:" + std::to_string(framing.port()) + "?transport=tcp", kPass)});
  gather(b, {url_with("turn:" + server.addr_text(), kPass)});
  ASSERT_EQ(a.candidates.size(), 1u) << log.all() << server.log();
  ASSERT_EQ(b.candidates.size(), 1u) << log.all();
  const auto& c = a.candidates[0];
  EXPECT_EQ(c->candidate_type(), CandidateType::Relay);
  EXPECT_EQ(c->network_type(), NetworkType::Udp4);
  EXPECT_EQ(c->address(), "127.0.0.1");
  ASSERT_TRUE(c->related_address());
  EXPECT_EQ(c->related_address()->address, "127.0.0.1");  // the local end of the TCP connection
  EXPECT_NE(c->related_address()->port, 0);
  // With long-term credentials an allocation takes at least two requests: the first is answered
  // with a challenge, the second carries the credentials.
  EXPECT_GT(framing.frames_up, 1u);
  connect_and_talk(a, b);
  EXPECT_GT(framing.frames_down, 4u);
  (void)run(ioc, a.agent->close());
  (void)run(ioc, b.agent->close());
}

TEST_F(CoturnTest, OverTlsThroughTheFramingRelayWithTheTestCa) {
  TestPki pki;
  ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates";
  FramingRelay framing(ioc, server.port(), pki.server_context());
  const std::string port = std::to_string(framing.port());
  // The test CA is the only trusted root here (OpenSSL's default verify paths read SSL_CERT_FILE).
  ::setenv("SSL_CERT_FILE", pki.ca_file().c_str(), 1);
  ::setenv("SSL_CERT_DIR", pki.dir.string().c_str(), 1);
  // The name is matched against the certificate's DNS entry, the address against its IP entry.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    LogRing log;
    Agent a, b;
    gather(a, {url_with(std::string("turns:") + host + ":" + port + "?transport=tcp", kPass)});
    ASSERT_EQ(a.candidates.size(), 1u) << host << "\n" << log.all();
    EXPECT_EQ(a.candidates[0]->candidate_type(), CandidateType::Relay);
    EXPECT_EQ(a.candidates[0]->network_type(), NetworkType::Udp4);
    EXPECT_EQ(a.candidates[0]->related_address()->address, "127.0.0.1");
    gather(b, {url_with("turn:" + server.addr_text(), kPass)});
    ASSERT_EQ(b.candidates.size(), 1u);
    connect_and_talk(a, b);
    (void)run(ioc, a.agent->close());
    (void)run(ioc, b.agent->close());
  }
  // One handshake for each host; b never touches the framing relay.
  EXPECT_EQ(framing.handshakes, 2u);
  // A certificate that does not lead to a trusted root: the dial fails, no candidate, the warning.
  ::setenv("SSL_CERT_FILE", "/nonexistent", 1);
  ::setenv("SSL_CERT_DIR", "/nonexistent", 1);
  LogRing log;
  Agent c;
  gather(c, {url_with("turns:127.0.0.1:" + port + "?transport=tcp", kPass)});
  EXPECT_TRUE(c.candidates.empty());
  EXPECT_EQ(framing.handshakes, 2u);  // the IPv4 attempt's handshake was refused
  // The search text stops after "resolve ipv6: " because the rest comes from the resolver and
  // differs between systems.
  const std::string want = "[controlled]: TURNS (TLS) nepavyko 127.0.0.1:" + port + ": resolve ipv6: ";
  EXPECT_NE(log.all().find(want), std::string::npos) << log.all();
  EXPECT_EQ(log.all().find(kPass), std::string::npos);
  (void)run(ioc, c.agent->close());
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
}

TEST(TurnTlsServerName, DnsNamesIpAddressesAndRefusals) {
  struct Case {
    std::string host;
    std::string error;  // "" : accepted
    bool ip;
  };
  // Surrounding blanks are dropped before the check, so three spaces count as an empty host. The
  // label of 64 letters is one over the DNS limit of 63.
  const std::vector<Case> cases = {
      {"turn.example.org", "", false},
      {"  turn.example.org\t", "", false},
      {"192.0.2.7", "", true},
      {"2001:db8::1", "", true},
      {"", "TURN TLS: empty host", false},
      {"   ", "TURN TLS: empty host", false},
      {std::string(64, 'a') + ".example", "TURN TLS: invalid DNS name", false},
      {"bad host.example", "TURN TLS: invalid DNS name", false},
  };
  for (const auto& c : cases) {
    auto n = turn::turn_tls_server_name(c.host);
    if (c.error.empty()) {
      ASSERT_TRUE(n) << c.host;
      EXPECT_EQ(n->is_ip(), c.ip) << c.host;
    } else {
      ASSERT_FALSE(n) << c.host;
      EXPECT_EQ(n.error().message(), c.error) << c.host;
    }
  }
}

// Both attempts fail, yet gathering must still come to its end, with no candidate and a warning.
TEST_F(CoturnTest, TcpUrlWhoseServerRefusesBothAttemptsWarnsWithTheLastError) {
  LogRing log;
  const auto closed = free_port();  // nobody listens there
  const std::string text = "127.0.0.1:" + std::to_string(closed);
  Agent a;
  gather(a, {url_with("turn:" + text + "?transport=tcp", kPass)});
  EXPECT_TRUE(a.candidates.empty());
  // 127.0.0.1 has no IPv6 address: the IPv6 attempt's resolution failure is the last error.
  EXPECT_NE(log.all().find("[controlled]: TURN TCP nepavyko " + text + ": resolve ipv6: "), std::string::npos)
      << log.all();
  (void)run(ioc, a.agent->close());
}

// Over UDP the server answers but refuses the credentials, so the warning comes from the
// allocation and not from connecting. Neither the password nor the user name may appear in it.
TEST_F(CoturnTest, WrongCredentialsGiveTheWarningAndNoCandidate) {
  LogRing log;
  auto url = parse_ice_url("turn:" + server.addr_text()).value();
  url.username = kUser;
  url.password = "wrong-password";
  IceAgentConfig cfg;
  cfg.executor = ioc.get_executor();
  cfg.net = net_;
  cfg.mdns_mode = MulticastDnsMode::Disabled;
  cfg.candidate_types = {CandidateType::Relay};
  cfg.urls = {url};
  Agent a;
  a.agent = run(ioc, create_ice_agent(std::move(cfg))).value();
  Agent* raw = &a;
  a.agent->on_candidate([raw](CandidateMsg c) { return record(raw, std::move(c)); });
  ASSERT_TRUE(a.agent->gather_candidates());
  ASSERT_TRUE(run_until(ioc, [&] { return a.gathering_done; }, 15s));
  EXPECT_TRUE(a.candidates.empty());
  const auto text = log.all();
  EXPECT_NE(text.find("[controlled]: Failed to allocate on TURN client " + server.addr_text()), std::string::npos)
      << text;
  EXPECT_EQ(text.find("wrong-password"), std::string::npos);
  EXPECT_EQ(text.find(kUser), std::string::npos);
  (void)run(ioc, a.agent->close());
}

}  // namespace
}  // namespace glacis
