// Our side of the relay benchmarks (run.sh sets each figure beside its reference):
//   gathering time: host + server-reflexive + relayed over UDP; relayed over TCP and over TLS;
//   dial to connected for two relay-only agents through the TURN server;
//   a voice stream (160-byte packets, 50 per second each way) between two relay-only agents: the
//   packet rate that arrives and the CPU time it costs this process, beside the TURN server's own
//   CPU time in the same window and a bare UDP socket loop at the same rate.
// Prints one JSON line.
//   glacis_relay_bench --turn H:P --tcp H:P --tls H:P [--runs N] [--seconds S] [--server-pid PID]
// (--tcp and --tls name framing relays in front of the server; TLS trusts SSL_CERT_FILE.)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <glacis/agent.hpp>
#include <spdlog/spdlog.h>

namespace asio = boost::asio;
using namespace glacis;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// Measures in three stages and appends every result to one JSON string. The first stage gathers
// repeatedly per transport mode, the second times dialling between relay-only pairs, and the third
// streams packets through the relay and then over bare sockets. main starts coroutines on a
// two-thread pool and blocks on their futures, so the stages never overlap and CPU readings cover
// one workload. Agent state passes through Side: gather fills in the agent and candidates,
// connect_pair the connections, and receive_stream the packet count. An agent has to be closed
// before its Side is destroyed.
constexpr int kPacketsPerSecond = 50;
constexpr std::size_t kPacketSize = 160;  // 20 ms of 64 kbit/s audio

// The fields have no lock. main reads candidates after done is fulfilled and received after the
// receive_stream future has completed, and those waits order the accesses between threads.
struct Side {
  std::shared_ptr<Agent> agent;
  std::vector<std::shared_ptr<Candidate>> candidates;
  std::shared_ptr<std::promise<void>> done = std::make_shared<std::promise<void>>();
  std::optional<Connection> conn;
  std::uint64_t received = 0;
};

// Needs no lock for the push, because the agent awaits one handler call before making the next.
// The call without a candidate comes last and releases the wait in gather.
asio::awaitable<void> collect(Side* s, std::optional<std::shared_ptr<Candidate>> c) {
  if (c) s->candidates.push_back(*c);
  else s->done->set_value();
  co_return;
}

struct Mode {
  std::vector<CandidateType> types;
  std::vector<std::string> urls;
  std::optional<Duration> relay_acceptance_wait;  // none: the default
};

// Ends the process with status 2 on a malformed URL, so callers get a usable value. Credentials
// are set for turn and turns URLs alone; a stun URL keeps its fields as parsed. The environment
// variable, when set, overrides the built-in password.
IceUrl url_of(const std::string& text) {
  auto u = parse_ice_url(text);
  if (!u) {
    std::fprintf(stderr, "url %s: %s\n", text.c_str(), u.error().display().c_str());
    std::exit(2);
  }
  if (u->scheme == SchemeType::Turn || u->scheme == SchemeType::Turns) {
    u->username = "quill";
    u->password = std::getenv("GLACIS_BENCH_TURN_PASSWORD") ? std::getenv("GLACIS_BENCH_TURN_PASSWORD") : "nat-secret";
  }
  return *u;
}

// Takes the Mode by value so that the coroutine frame owns its copy across suspensions.
asio::awaitable<IceResult<std::shared_ptr<Agent>>> make(asio::any_io_executor ex, Mode m) {
  IceAgentConfig cfg;
  cfg.executor = ex;
  cfg.mdns_mode = MulticastDnsMode::Disabled;
  cfg.candidate_types = m.types;
  cfg.network_types = {NetworkType::Udp4};
  cfg.relay_acceptance_wait = m.relay_acceptance_wait;
  for (auto& t : m.urls) cfg.urls.push_back(url_of(t));
  co_return co_await Agent::create(std::move(cfg));
}

// Makes the agent and gathers; answers the milliseconds from gather_candidates to the end.
double gather(asio::thread_pool& pool, Side& s, const Mode& m) {
  auto made = asio::co_spawn(pool, make(pool.get_executor(), m), asio::use_future).get();
  if (!made) {
    std::fprintf(stderr, "create: %s\n", made.error().display().c_str());
    std::exit(1);
  }
  s.agent = *made;
  Side* raw = &s;
  // The handler holds a plain pointer to the Side, which therefore must not move or go away until
  // close has returned.
  s.agent->on_candidate([raw](std::optional<std::shared_ptr<Candidate>> c) { return collect(raw, std::move(c)); });
  auto fut = s.done->get_future();
  // The clock starts after creation and handler setup, so their cost stays out of the figure.
  const auto t0 = Clock::now();
  if (!s.agent->gather_candidates()) std::exit(1);
  // Blocks the calling thread, so gather must run outside the pool whose threads deliver the
  // candidates.
  fut.wait();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void close(asio::thread_pool& pool, Side& s) { asio::co_spawn(pool, s.agent->close(), asio::use_future).get(); }

// Counts candidates by type and joins the counts in the map's alphabetical order: one host, one
// srflx and one relay give "1host+1relay+1srflx".
std::string kinds(const Side& s) {
  std::map<std::string, int> n;
  for (auto& c : s.candidates) ++n[std::string(fmt_candidate_type(c->candidate_type()))];
  std::string out;
  for (auto& [k, v] : n) out += (out.empty() ? "" : "+") + std::to_string(v) + k;
  return out;
}

// Answers the milliseconds until both sides have a connection, or -1 when either side failed. On
// success the connections move into the Sides so that they outlast this coroutine and can carry
// the stream; on failure conn stays empty.
asio::awaitable<double> connect_pair(Side* a, Side* b) {
  auto [ua, pa] = co_await a->agent->local_credentials();
  auto [ub, pb] = co_await b->agent->local_credentials();
  for (auto& c : a->candidates) b->agent->accept_remote_candidate(*parse_candidate(c->format_candidate_line()));
  for (auto& c : b->candidates) a->agent->accept_remote_candidate(*parse_candidate(c->format_candidate_line()));
  // The Cancellers ca and cb are otherwise unused, but must live until both waits end, because
  // dropping them would cancel dial and accept.
  auto [ca, ra] = make_cancel();
  auto [cb, rb] = make_cancel();
  const auto t0 = Clock::now();
  auto both = co_await (a->agent->dial(ra, ub, pb) && b->agent->accept(rb, ua, pa));
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!std::get<0>(both) || !std::get<1>(both)) co_return -1.0;
  a->conn = std::move(*std::get<0>(both));
  b->conn = std::move(*std::get<1>(both));
  co_return ms;
}

// Sorts its own copy, so the caller's series keeps its run order. For an even count it takes the
// upper middle value: 10 entries give index 5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Adds user and system time over all threads of the process, so a difference of two readings
// covers both agents and the pool. One second plus 250000 microseconds gives 1250 ms.
double cpu_self_ms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double cpu_of_pid_ms(int pid) {
  if (pid <= 0) return -1;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  // The command name stands in parentheses and may itself contain spaces or parentheses, so fields
  // can be counted reliably only after the last one. Skipping two characters passes the
  // parenthesis and the space and lands on the state field.
  const auto close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return -1;
  std::istringstream rest(text.substr(close_paren + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {  // field 3 is the state
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  // The kernel reports clock ticks: at 100 ticks per second, 25 user and 5 system ticks give 300
  // ms.
  return (utime + stime) * 1e3 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Sends count packets and waits one interval after each, the last included, so 500 packets take
// about 10 seconds. The result of a send is dropped, and a lost packet shows up as a lower
// received count on the other side.
asio::awaitable<void> send_stream(Connection* c, int count) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  std::vector<std::uint8_t> payload(kPacketSize, 0x5a);
  auto next = Clock::now();
  for (int i = 0; i < count; ++i) {
    (void)co_await c->send(payload);
    // The deadline advances from the previous deadline, not from the current time, so delays do
    // not add up. At 50 packets per second the step is 20 ms; after a late send the timer is
    // already due and the loop catches up.
    next += std::chrono::milliseconds(1000 / kPacketsPerSecond);
    t.expires_at(next);
    co_await t.async_wait(asio::use_awaitable);
  }
}

// Has no packet limit and ends when receive answers an error, which closing the agent brings
// about.
asio::awaitable<void> receive_stream(Side* s) {
  std::vector<std::uint8_t> buf(RECEIVE_MTU);
  for (;;) {
    auto n = co_await s->conn->receive(buf);
    if (!n) co_return;
    ++s->received;
  }
}

// The reference: two plain UDP sockets on loopback exchanging the same stream.
asio::awaitable<void> bare_send(asio::ip::udp::socket* s, asio::ip::udp::endpoint to, int count) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  std::vector<std::uint8_t> payload(kPacketSize, 0x5a);
  auto next = Clock::now();
  for (int i = 0; i < count; ++i) {
    // Unlike the relayed send, a socket error throws here and comes out of the future's get in
    // main.
    co_await s->async_send_to(asio::buffer(payload), to, asio::use_awaitable);
    next += std::chrono::milliseconds(1000 / kPacketsPerSecond);
    t.expires_at(next);
    co_await t.async_wait(asio::use_awaitable);
  }
}
asio::awaitable<void> bare_receive(asio::ip::udp::socket* s, std::uint64_t* n) {
  std::vector<std::uint8_t> buf(2048);
  for (;;) {
    asio::ip::udp::endpoint from;
    // as_tuple delivers an error as a value, so closing the socket ends the loop normally instead
    // of throwing into the future.
    auto [ec, k] = co_await s->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ++*n;
  }
}

// The first match wins. The bound leaves room for a value, so a name given as the last argument
// yields the fallback.
std::string arg(int argc, char** argv, const std::string& name, std::string fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name) return argv[i + 1];
  return fallback;
}

std::string list(const std::vector<double>& v) {
  std::string s;
  for (double x : v) s += (s.empty() ? "" : ",") + std::to_string(x);
  return "[" + s + "]";
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::err);
  const std::string turn = arg(argc, argv, "--turn", "127.0.0.1:3478");
  const std::string tcp = arg(argc, argv, "--tcp", "");
  const std::string tls = arg(argc, argv, "--tls", "");
  const int runs = std::atoi(arg(argc, argv, "--runs", "10").c_str());
  const int seconds = std::atoi(arg(argc, argv, "--seconds", "10").c_str());
  const int server_pid = std::atoi(arg(argc, argv, "--server-pid", "0").c_str());
  asio::thread_pool pool(2);

  // Iterated in key order, so the results appear as tcp, tls, udp. A mode whose address is empty
  // is skipped before its URLs are ever parsed.
  const std::map<std::string, Mode> modes = {
      {"udp", {{CandidateType::Host, CandidateType::ServerReflexive, CandidateType::Relay},
               {"stun:" + turn, "turn:" + turn + "?transport=udp"}}},
      {"tcp", {{CandidateType::Relay}, {"turn:" + tcp + "?transport=tcp"}}},
      {"tls", {{CandidateType::Relay}, {"turns:" + tls + "?transport=tcp"}}},
  };
  std::string json = "{";
  for (const auto& [name, mode] : modes) {
    if ((name == "tcp" && tcp.empty()) || (name == "tls" && tls.empty())) continue;
    std::vector<double> ms;
    std::string got;
    for (int i = 0; i < runs; ++i) {
      Side s;
      ms.push_back(gather(pool, s, mode));
      got = kinds(s);
      const bool relayed = std::any_of(s.candidates.begin(), s.candidates.end(),
                                       [](auto& c) { return c->candidate_type() == CandidateType::Relay; });
      close(pool, s);
      // A run without a relayed candidate would time something else than the relay allocation, so
      // it stops the benchmark instead of entering the median.
      if (!relayed) {
        std::fprintf(stderr, "gathering %s gave no relayed candidate (%s)\n", name.c_str(), got.c_str());
        return 1;
      }
    }
    json += "\"gather_" + name + "_median_ms\":" + std::to_string(median(ms)) + ",\"gather_" + name + "_candidates\":\"" +
            got + "\",";
  }

  // With relayed candidates alone, neither agent can offer a direct path and the traffic has to
  // pass through the server.
  const Mode relay_only{{CandidateType::Relay}, {"turn:" + turn + "?transport=udp"}, std::nullopt};
  // The controlling agent holds a relayed pair back for the relay acceptance wait (2 s by default)
  // before it nominates it, in case a better pair succeeds meanwhile; the second series shows the
  // dial without that wait.
  Mode no_wait = relay_only;
  no_wait.relay_acceptance_wait = Duration::zero();
  for (const auto& [key, mode] : {std::pair{"relay_dial", relay_only}, std::pair{"relay_dial_no_wait", no_wait}}) {
    std::vector<double> dial;
    for (int i = 0; i < runs; ++i) {
      Side a, b;
      // Gathering is finished on both sides before connect_pair starts its clock, so its time is
      // not part of the dial figure.
      gather(pool, a, mode);
      gather(pool, b, mode);
      const double t = asio::co_spawn(pool, connect_pair(&a, &b), asio::use_future).get();
      close(pool, a);
      close(pool, b);
      if (t < 0) {
        std::fprintf(stderr, "%s run %d did not connect\n", key, i);
        return 1;
      }
      dial.push_back(t);
    }
    json += std::string("\"") + key + "_median_ms\":" + std::to_string(median(dial)) + ",\"" + key + "_runs\":" + list(dial) + ",";
  }

  // The voice stream through the relay.
  const int count = seconds * kPacketsPerSecond;
  {
    Side a, b;
    gather(pool, a, relay_only);
    gather(pool, b, relay_only);
    if (asio::co_spawn(pool, connect_pair(&a, &b), asio::use_future).get() < 0) return 1;
    // The receivers are started ahead of the senders and before the CPU baseline is read, so their
    // startup is mostly left out of the measurement.
    auto ra = asio::co_spawn(pool, receive_stream(&a), asio::use_future);
    auto rb = asio::co_spawn(pool, receive_stream(&b), asio::use_future);
    const double cpu0 = cpu_self_ms(), srv0 = cpu_of_pid_ms(server_pid);
    const auto t0 = Clock::now();
    auto sa = asio::co_spawn(pool, send_stream(&*a.conn, count), asio::use_future);
    auto sb = asio::co_spawn(pool, send_stream(&*b.conn, count), asio::use_future);
    sa.get();
    sb.get();
    // Gives the last packets time to arrive. The pause counts towards wall: 10 seconds of sending
    // at 50 packets each way gives about 1000 / 10.2, or 98 packets per second for both directions
    // together.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    // Without a server pid the JSON carries -1 as the server's CPU time.
    const double cpu = cpu_self_ms() - cpu0, srv = server_pid > 0 ? cpu_of_pid_ms(server_pid) - srv0 : -1;
    // Closing must come before the waits on ra and rb, since the receive loops would otherwise go
    // on waiting for packets.
    close(pool, a);
    close(pool, b);
    ra.get();
    rb.get();
    json += "\"stream_seconds\":" + std::to_string(wall) + ",\"stream_sent_each_way\":" + std::to_string(count) +
            ",\"stream_received\":[" + std::to_string(a.received) + "," + std::to_string(b.received) +
            "],\"stream_rx_pps\":" + std::to_string((a.received + b.received) / wall) +
            ",\"stream_cpu_ms\":" + std::to_string(cpu) + ",\"server_cpu_ms\":" + std::to_string(srv) + ",";
  }
  {
    // Port 0 lets the system pick free ports; the senders learn them from local_endpoint.
    asio::ip::udp::socket x(pool, {asio::ip::make_address("127.0.0.1"), 0}), y(pool, {asio::ip::make_address("127.0.0.1"), 0});
    std::uint64_t nx = 0, ny = 0;
    auto rx = asio::co_spawn(pool, bare_receive(&x, &nx), asio::use_future);
    auto ry = asio::co_spawn(pool, bare_receive(&y, &ny), asio::use_future);
    const double cpu0 = cpu_self_ms();
    const auto t0 = Clock::now();
    auto sx = asio::co_spawn(pool, bare_send(&x, y.local_endpoint(), count), asio::use_future);
    auto sy = asio::co_spawn(pool, bare_send(&y, x.local_endpoint(), count), asio::use_future);
    sx.get();
    sy.get();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpu_self_ms() - cpu0;
    // Closing makes the pending receives fail, which is the one way out of bare_receive, so rx and
    // ry can complete.
    asio::post(pool, [&] {
      boost::system::error_code ec;
      x.close(ec);
      y.close(ec);
    });
    rx.get();
    ry.get();
    // Closes the JSON object. Every earlier part leaves a trailing comma, so this one has to stay
    // last.
    json += "\"bare_rx_pps\":" + std::to_string((nx + ny) / wall) + ",\"bare_cpu_ms\":" + std::to_string(cpu) + "}";
  }
  std::printf("%s\n", json.c_str());
  pool.join();
  return 0;
}
