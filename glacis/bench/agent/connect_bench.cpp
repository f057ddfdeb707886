// Time from dial/accept to both agents connected, two of our agents over loopback host candidates
// on real sockets. Prints one JSON line: {"glacis_pair_median_ms":…,"runs":[…]}.
//   glacis_connect_bench [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <glacis/agent.hpp>
#include <spdlog/spdlog.h>

namespace asio = boost::asio;
using namespace glacis;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Runs the agents one pair at a time, and main blocks on futures while the two pool threads drive
// the coroutines. For each side main creates an agent, installs collect as its candidate handler,
// starts gathering and waits on the promise that collect fulfils when the handler is called
// without a candidate. connect_pair then swaps credentials and candidates and times dial against
// accept. A Side must outlive its agent's tasks, because the handler keeps a raw pointer to it, so
// both agents are closed before the Sides go out of scope.
struct Side {
  std::shared_ptr<Agent> agent;
  std::vector<std::shared_ptr<Candidate>> candidates;
  std::shared_ptr<std::promise<void>> done = std::make_shared<std::promise<void>>();
};

asio::awaitable<void> collect(Side* s, std::optional<std::shared_ptr<Candidate>> c) {
  if (c) s->candidates.push_back(*c);
  else s->done->set_value();
  co_return;
}

asio::awaitable<IceResult<std::shared_ptr<Agent>>> make(asio::any_io_executor ex) {
  IceAgentConfig cfg;
  cfg.executor = ex;
  cfg.mdns_mode = MulticastDnsMode::Disabled;
  cfg.candidate_types = {CandidateType::Host};
  cfg.network_types = {NetworkType::Udp4};
  cfg.include_loopback = true;
  // Limits gathering to the Linux loopback interface, which include_loopback must also admit.
  cfg.interface_filter = [](const std::string& name) { return name == "lo"; };
  co_return co_await Agent::create(std::move(cfg));
}

asio::awaitable<double> connect_pair(Side* a, Side* b) {
  auto [ua, pa] = co_await a->agent->local_credentials();
  auto [ub, pb] = co_await b->agent->local_credentials();
  // Candidates cross as text lines, as between separate peers, so the agents share no candidate
  // object.
  for (auto& c : a->candidates) b->agent->accept_remote_candidate(*parse_candidate(c->format_candidate_line()));
  for (auto& c : b->candidates) a->agent->accept_remote_candidate(*parse_candidate(c->format_candidate_line()));
  // ca and cb must stay alive across the co_await below, since losing the last Canceller ends the
  // wait with ErrCanceledByCaller.
  auto [ca, ra] = make_cancel();
  auto [cb, rb] = make_cancel();
  const auto t0 = std::chrono::steady_clock::now();
  // Both calls must run concurrently, because neither side can get a selected pair unless the
  // other takes part in the checks.
  auto both = co_await (a->agent->dial(ra, ub, pb) && b->agent->accept(rb, ua, pa));
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (!std::get<0>(both) || !std::get<1>(both)) co_return -1.0;
  co_return ms;
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::err);
  const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
  asio::thread_pool pool(2);
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    Side a, b;
    for (Side* s : {&a, &b}) {
      auto made = asio::co_spawn(pool, make(pool.get_executor()), asio::use_future).get();
      if (!made) {
        std::fprintf(stderr, "create: %s\n", made.error().display().c_str());
        return 1;
      }
      s->agent = *made;
      s->agent->on_candidate([s](std::optional<std::shared_ptr<Candidate>> c) { return collect(s, std::move(c)); });
      auto fut = s->done->get_future();
      if (auto r = s->agent->gather_candidates(); !r) return 1;
      fut.wait();
    }
    const double t = asio::co_spawn(pool, connect_pair(&a, &b), asio::use_future).get();
    asio::co_spawn(pool, a.agent->close(), asio::use_future).get();
    asio::co_spawn(pool, b.agent->close(), asio::use_future).get();
    // Tested after both closes, so a failed run also ends its agents' tasks before main returns.
    if (t < 0) {
      std::fprintf(stderr, "run %d did not connect\n", i);
      return 1;
    }
    ms.push_back(t);
  }
  std::sort(ms.begin(), ms.end());
  std::string list;
  for (double v : ms) list += (list.empty() ? "" : ",") + std::to_string(v);
  // With 10 runs this prints element 5, the upper of the two middle values.
  std::printf("{\"glacis_pair_median_ms\":%.3f,\"runs\":[%s]}\n", ms[ms.size() / 2], list.c_str());
  pool.join();
  return 0;
}
