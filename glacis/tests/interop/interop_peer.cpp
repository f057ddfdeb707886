// One ICE agent on the machine's real network, driven over standard input/output by one JSON object
// per line, so a test can pair it with a browser's RTCPeerConnection.
//
//   {"op":"start","controlling":true|false}
//       → {"ufrag":…,"pwd":…,"candidates":["<candidate line>",…]}   (after gathering has ended)
//   {"op":"connect","ufrag":…,"pwd":…,"candidates":[…],"timeout_ms":20000}
//       → {"connected":true,"ms":…,"local":"…","remote":"…","remote_candidates":[{"type":…,"address":…}]}
//       or {"connected":false,"error":"…"}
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

struct Peer {
  std::shared_ptr<Agent> agent;
  std::vector<std::string> lines;
  std::promise<void> gathered;
  bool controlling = false;
  Canceller cancel;
};

asio::awaitable<void> on_cand(Peer* p, std::optional<std::shared_ptr<Candidate>> c) {
  if (c) p->lines.push_back("candidate:" + (*c)->format_candidate_line());
  else p->gathered.set_value();
  co_return;
}

asio::awaitable<json> start(Peer* p, bool controlling, asio::any_io_executor ex) {
  IceAgentConfig cfg;
  cfg.executor = ex;
  cfg.mdns_mode = MulticastDnsMode::QueryOnly;
  cfg.disconnected_timeout = std::chrono::seconds(15);
  cfg.failed_timeout = std::chrono::seconds(78);
  cfg.keepalive_interval = std::chrono::seconds(3);
  cfg.candidate_types = {CandidateType::Host};
  if (std::getenv("GLACIS_INTEROP_LOOPBACK")) cfg.include_loopback = true;
  auto made = co_await Agent::create(std::move(cfg));
  if (!made) co_return json{{"error", made.error().display()}};
  p->agent = *made;
  p->controlling = controlling;
  p->agent->on_candidate([p](std::optional<std::shared_ptr<Candidate>> c) { return on_cand(p, std::move(c)); });
  if (auto r = p->agent->gather_candidates(); !r) co_return json{{"error", r.error().display()}};
  auto [u, pw] = co_await p->agent->local_credentials();
  co_return json{{"ufrag", u}, {"pwd", pw}};
}

asio::awaitable<void> cancel_after(Canceller c, std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  c.cancel();
}

asio::awaitable<json> connect(Peer* p, json req) {
  for (const auto& line : req.value("candidates", json::array())) {
    std::string s = line.get<std::string>();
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
  if (p->controlling) conn = co_await p->agent->dial(token, req["ufrag"], req["pwd"]);
  else conn = co_await p->agent->accept(token, req["ufrag"], req["pwd"]);
  const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (!conn) co_return json{{"connected", false}, {"error", conn.error().display()}};
  auto pair = p->agent->selected_pair();
  // Remote ".local" names resolve in the background: give them a moment to be filed.
  for (int i = 0; i < req.value("resolve_wait_ms", 0) / 100; ++i) {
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
  co_return json{{"connected", true},
                 {"ms", ms},
                 {"local", pair ? pair->local->display() : ""},
                 {"remote", pair ? pair->remote->display() : ""},
                 {"nominated", pair && pair->nominated},
                 {"remote_candidates", remotes}};
}

asio::awaitable<json> close_agent(Peer* p) {
  if (p->agent) co_await p->agent->close();
  co_return json{{"closed", true}};
}

}  // namespace

int main() {
  spdlog::set_default_logger(spdlog::stderr_color_mt("interop"));
  if (const char* lvl = std::getenv("GLACIS_INTEROP_LOG")) spdlog::set_level(spdlog::level::from_str(lvl));
  asio::io_context ioc;
  auto guard = asio::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });
  Peer peer;
  std::string line;
  while (std::getline(std::cin, line)) {
    json req = json::parse(line, nullptr, false);
    json res;
    if (req.is_discarded()) {
      res = {{"error", "bad json"}};
    } else if (req["op"] == "start") {
      res = asio::co_spawn(ioc, start(&peer, req.value("controlling", false), ioc.get_executor()), asio::use_future).get();
      if (!res.contains("error")) {
        if (peer.gathered.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
          res["error"] = "gathering did not end";
        }
        res["candidates"] = peer.lines;
      }
    } else if (req["op"] == "connect") {
      res = asio::co_spawn(ioc, connect(&peer, req), asio::use_future).get();
    } else if (req["op"] == "close") {
      res = asio::co_spawn(ioc, close_agent(&peer), asio::use_future).get();
    } else {
      res = {{"error", "unknown op"}};
    }
    std::cout << res.dump() << std::endl;
    if (req.is_object() && req.value("op", "") == "close") break;
  }
  guard.reset();
  ioc.stop();
  runner.join();
  return 0;
}
