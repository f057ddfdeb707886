// One ICE agent on the machine's real network, driven over standard input/output by one JSON object
// per line, so a test can pair it with a browser's RTCPeerConnection.
//
//   {"op":"start","controlling":true|false}
//       optional: "urls":[{"url":"turn:…","username":…,"credential":…},…] (STUN and TURN servers),
//       "candidate_types":["host","srflx","relay"] (default ["host"]; ["relay"] is the relay-only
//       policy), "mdns":"disabled", "network_types":["udp4"], "gather_timeout_ms":10000
//       → {"ufrag":…,"pwd":…,"candidates":["<candidate line>",…],"gather_ms":…}   (after gathering has ended)
//   {"op":"connect","ufrag":…,"pwd":…,"candidates":[…],"timeout_ms":20000}
//       → {"connected":true,"ms":…,"local":"…","remote":"…","local_type":…,"remote_type":…,
//          "local_related":"addr:port"|"","remote_candidates":[{"type":…,"address":…}]}
//       or {"connected":false,"error":"…"}
//   {"op":"echo","count":N,"interval_ms":20,"size":160}   once connected: sends N packets at the
//       interval and answers what came back from the far side's "reflect" in the same time
//       → {"sent":N,"received":M}
//   {"op":"reflect","ms":…}   returns every packet received on the connection for that long
//       → {"reflected":M}
//   {"op":"close"} → {"closed":true}
// Log lines go to standard error.
#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <glacis/agent.hpp>

namespace asio = boost::asio;
using json = nlohmann::json;
using namespace glacis;

namespace {

// State shared by the operations. Coroutines on the io_context's thread work on it; main reads the
// gathering times once `gathered` is ready and fetches `lines` through lines_of().
struct Peer {
  std::shared_ptr<Agent> agent;
  std::vector<std::string> lines;
  std::promise<void> gathered;
  std::chrono::steady_clock::time_point gather_start, gather_end;
  bool controlling = false;
  Canceller cancel;
  std::optional<Connection> conn;
  bool reading = false;
  std::uint64_t reflected = 0, echoed = 0;
};

// The "candidate:" prefix gives the form a browser uses, and connect() strips it from incoming
// lines. The end time is stored before set_value(), so main sees it once the future is ready.
asio::awaitable<void> on_cand(Peer* p, std::optional<std::shared_ptr<Candidate>> c) {
  if (c) p->lines.push_back("candidate:" + (*c)->format_candidate_line());
  else {
    p->gather_end = std::chrono::steady_clock::now();
    p->gathered.set_value();
  }
  co_return;
}

// Answers as soon as gathering has been started, with the credentials but no candidates; main
// waits for the end and adds those. A bad type, network or URL ends it with an error before any
// agent is created.
asio::awaitable<json> start(Peer* p, json req, asio::any_io_executor ex) {
  const bool controlling = req.value("controlling", false);
  IceAgentConfig cfg;
  cfg.executor = ex;
  cfg.mdns_mode = MulticastDnsMode::QueryOnly;
  cfg.disconnected_timeout = std::chrono::seconds(15);
  cfg.failed_timeout = std::chrono::seconds(78);
  cfg.keepalive_interval = std::chrono::seconds(3);
  cfg.candidate_types = {CandidateType::Host};
  if (std::getenv("GLACIS_INTEROP_LOOPBACK")) cfg.include_loopback = true;
  if (req.contains("candidate_types")) {
    // A given list replaces the host default instead of adding to it.
    cfg.candidate_types.clear();
    for (const auto& t : req["candidate_types"]) {
      const std::string name = t.get<std::string>();
      if (name == "host") cfg.candidate_types.push_back(CandidateType::Host);
      else if (name == "srflx") cfg.candidate_types.push_back(CandidateType::ServerReflexive);
      else if (name == "relay") cfg.candidate_types.push_back(CandidateType::Relay);
      else co_return json{{"error", "unknown candidate type " + name}};
    }
  }
  for (const auto& t : req.value("network_types", json::array())) {
    const std::string name = t.get<std::string>();
    if (name == "udp4") cfg.network_types.push_back(NetworkType::Udp4);
    else if (name == "udp6") cfg.network_types.push_back(NetworkType::Udp6);
    else co_return json{{"error", "unknown network type " + name}};
  }
  if (req.value("mdns", "") == "disabled") cfg.mdns_mode = MulticastDnsMode::Disabled;
  for (const auto& u : req.value("urls", json::array())) {
    auto url = parse_ice_url(u.value("url", ""));
    if (!url) co_return json{{"error", "url " + u.value("url", "") + ": " + url.error().display()}};
    // Credentials come in their own JSON fields, as in a browser's ICE server entry, and are empty
    // strings for servers that need none.
    url->username = u.value("username", "");
    url->password = u.value("credential", "");
    cfg.urls.push_back(std::move(*url));
  }
  auto made = co_await Agent::create(std::move(cfg));
  if (!made) co_return json{{"error", made.error().display()}};
  p->agent = *made;
  p->controlling = controlling;
  p->agent->on_candidate([p](std::optional<std::shared_ptr<Candidate>> c) { return on_cand(p, std::move(c)); });
  p->gather_start = std::chrono::steady_clock::now();
  if (auto r = p->agent->gather_candidates(); !r) co_return json{{"error", r.error().display()}};
  auto [u, pw] = co_await p->agent->local_credentials();
  co_return json{{"ufrag", u}, {"pwd", pw}};
}

asio::awaitable<std::vector<std::string>> lines_of(Peer* p) { co_return p->lines; }

// Holds its own Canceller and runs for the full delay even when the connect has ended earlier;
// nothing stops the timer.
asio::awaitable<void> cancel_after(Canceller c, std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  c.cancel();
}

// Files the remote candidates, starts the timeout, then waits in dial or accept until that
// succeeds, fails or the token fires. The connection is stored for echo and reflect only on
// success.
asio::awaitable<json> connect(Peer* p, json req) {
  for (const auto& line : req.value("candidates", json::array())) {
    std::string s = line.get<std::string>();
    // 10 is the length of "candidate:"; lines without the prefix are taken as they are. What is
    // left empty is skipped, as browsers signal the end of candidates with an empty string.
    if (s.rfind("candidate:", 0) == 0) s = s.substr(10);
    if (s.empty()) continue;
    auto c = parse_candidate(s);
    if (!c) {
      spdlog::warn("interop: skipping candidate line {}: {}", s, c.error().display());
      continue;
    }
    p->agent->accept_remote_candidate(*c);
  }
  auto [canceller, token] = make_cancel();
  asio::co_spawn(co_await asio::this_coro::executor,
                 cancel_after(canceller, std::chrono::milliseconds(req.value("timeout_ms", 20000))),
                 [](std::exception_ptr e) {
                   if (e) spdlog::error("interop: the connect timeout task failed");
                 });
  p->cancel = std::move(canceller);
  const auto t0 = std::chrono::steady_clock::now();
  // GCC 12 mishandles co_await inside a conditional expression: keep the two calls apart.
  IceResult<Connection> conn = ice_fail(IceErrorKind::ErrClosed);
  // The role comes from start: the controlling side dials, the other accepts. The ErrClosed above
  // only gives the variable a first value, and one of the two calls replaces it.
  if (p->controlling) conn = co_await p->agent->dial(token, req["ufrag"], req["pwd"]);
  else conn = co_await p->agent->accept(token, req["ufrag"], req["pwd"]);
  const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (!conn) co_return json{{"connected", false}, {"error", conn.error().display()}};
  // Taken before the wait below, so the answer describes the pair as it was when the connection
  // came up.
  auto pair = p->agent->selected_pair();
  // Remote ".local" names resolve in the background: give them a moment to be filed.
  for (int i = 0; i < req.value("resolve_wait_ms", 0) / 100; ++i) {
    // resolve_wait_ms is spent in steps of 100 ms: 250 gives 2 rounds, and under 100 gives none. A
    // host candidate in the list ends the wait early.
    bool host = false;
    for (auto& s : co_await p->agent->remote_candidate_stats()) host = host || s.candidate_type == CandidateType::Host;
    if (host) break;
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    co_await t.async_wait(asio::use_awaitable);
  }
  json remotes = json::array();
  for (auto& s : co_await p->agent->remote_candidate_stats()) {
    remotes.push_back({{"type", std::string(fmt_candidate_type(s.candidate_type))}, {"address", s.ip}, {"port", s.port}});
  }
  std::string related;
  if (pair && pair->local->related_address()) {
    related = pair->local->related_address()->address + ":" + std::to_string(pair->local->related_address()->port);
  }
  p->conn = std::move(*conn);
  co_return json{{"connected", true},
                 {"ms", ms},
                 {"local", pair ? pair->local->display() : ""},
                 {"remote", pair ? pair->remote->display() : ""},
                 {"local_type", pair ? std::string(fmt_candidate_type(pair->local->candidate_type())) : ""},
                 {"remote_type", pair ? std::string(fmt_candidate_type(pair->remote->candidate_type())) : ""},
                 {"local_related", related},
                 {"nominated", pair && pair->nominated},
                 {"remote_candidates", remotes}};
}

// The far side's half of "echo": every packet that arrives goes back the way it came.
asio::awaitable<void> reflect_loop(Peer* p) {
  std::vector<std::uint8_t> buf(RECEIVE_MTU);
  for (;;) {
    auto n = co_await p->conn->receive(buf);
    if (!n) co_return;
    ++p->reflected;
    auto sent = co_await p->conn->send(std::span<const std::uint8_t>(buf.data(), *n));
    if (!sent) co_return;
  }
}

asio::awaitable<void> count_loop(Peer* p) {
  std::vector<std::uint8_t> buf(RECEIVE_MTU);
  for (;;) {
    auto n = co_await p->conn->receive(buf);
    if (!n) co_return;
    ++p->echoed;
  }
}

// Lets one reader loop run per process. The flag is never cleared, so the first of echo or reflect
// decides which loop reads: after reflect, an echo would count nothing and answer "received": 0.
void start_loop(Peer* p, asio::awaitable<void> (*loop)(Peer*), asio::any_io_executor ex) {
  if (p->reading) return;
  p->reading = true;
  asio::co_spawn(ex, loop(p), [](std::exception_ptr e) {
    if (e) spdlog::error("interop: the connection's reader failed");
  });
}

// Sends at a fixed pace while count_loop, started before the first send, counts whatever arrives
// without looking at its content. It answers after the last interval plus a grace period for late
// replies.
asio::awaitable<json> echo(Peer* p, json req) {
  if (!p->conn) co_return json{{"error", "not connected"}};
  auto ex = co_await asio::this_coro::executor;
  start_loop(p, count_loop, ex);
  const int count = req.value("count", 50);
  const auto interval = std::chrono::milliseconds(req.value("interval_ms", 20));
  std::vector<std::uint8_t> payload(req.value("size", 160), 0x5a);
  const auto before = p->echoed;
  asio::steady_timer t(ex);
  auto next = std::chrono::steady_clock::now();
  int sent = 0;
  for (int i = 0; i < count; ++i) {
    auto r = co_await p->conn->send(payload);
    if (r) ++sent;
    // Adding to the planned time, not to now, keeps send time from piling up: 50 packets at 20 ms
    // end 1000 ms after the start. If a send runs late, the next wait ends at once until the
    // schedule is met again.
    next += interval;
    t.expires_at(next);
    co_await t.async_wait(asio::use_awaitable);
  }
  t.expires_after(std::chrono::milliseconds(req.value("grace_ms", 500)));
  co_await t.async_wait(asio::use_awaitable);
  co_return json{{"sent", sent}, {"received", p->echoed - before}};
}

// Answers at once with the count so far while the loop goes on in the background; asking again
// reads the later total.
asio::awaitable<json> reflect(Peer* p) {
  if (!p->conn) co_return json{{"error", "not connected"}};
  start_loop(p, reflect_loop, co_await asio::this_coro::executor);
  co_return json{{"reflecting", true}, {"reflected", p->reflected}};
}

asio::awaitable<json> close_agent(Peer* p) {
  if (p->agent) co_await p->agent->close();
  co_return json{{"closed", true}};
}

}  // namespace

// Reads one request, runs it as a coroutine on the io_context's thread, and blocks on its future
// before reading the next, so operations do not overlap.
int main() {
  spdlog::set_default_logger(spdlog::stderr_color_mt("interop"));
  if (const char* lvl = std::getenv("GLACIS_INTEROP_LOG")) spdlog::set_level(spdlog::level::from_str(lvl));
  asio::io_context ioc;
  auto guard = asio::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });
  Peer peer;
  std::string line;
  while (std::getline(std::cin, line)) {
    // With exceptions off, bad input gives a discarded value and an error answer, not the end of
    // the process.
    json req = json::parse(line, nullptr, false);
    json res;
    if (req.is_discarded()) {
      res = {{"error", "bad json"}};
    } else if (req["op"] == "start") {
      res = asio::co_spawn(ioc, start(&peer, req, ioc.get_executor()), asio::use_future).get();
      // After an error no gathering is under way, so waiting would only run into the timeout.
      if (!res.contains("error")) {
        const auto wait = std::chrono::milliseconds(req.value("gather_timeout_ms", 10000));
        if (peer.gathered.get_future().wait_for(wait) != std::future_status::ready) {
          // A timeout is not the end: the candidates found so far are still added beside the
          // error.
          res["error"] = "gathering did not end";
        } else {
          res["gather_ms"] = std::chrono::duration<double, std::milli>(peer.gather_end - peer.gather_start).count();
        }
        // The lines are written on the agent's thread: read them there.
        res["candidates"] = asio::co_spawn(ioc, lines_of(&peer), asio::use_future).get();
      }
    } else if (req["op"] == "connect") {
      res = asio::co_spawn(ioc, connect(&peer, req), asio::use_future).get();
    } else if (req["op"] == "echo") {
      res = asio::co_spawn(ioc, echo(&peer, req), asio::use_future).get();
    } else if (req["op"] == "reflect") {
      res = asio::co_spawn(ioc, reflect(&peer), asio::use_future).get();
    } else if (req["op"] == "close") {
      res = asio::co_spawn(ioc, close_agent(&peer), asio::use_future).get();
    } else {
      res = {{"error", "unknown op"}};
    }
    std::cout << res.dump() << std::endl;
    // value() throws on anything but an object, and a discarded parse is not one.
    if (req.is_object() && req.value("op", "") == "close") break;
  }
  // stop() is needed after the guard is gone, since a reader loop or a connect timeout may still
  // be pending and would keep run() going.
  guard.reset();
  ioc.stop();
  runner.join();
  return 0;
}
