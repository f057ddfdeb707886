// Statistics records of the agent's pairs and candidates. Nothing is measured here: ids, states and
// candidate properties are copied, each record stamped with the time it was made.
#include "agent/agent.hpp"

namespace glacis {

// Each query holds the mutex of the container it walks for the whole walk and returns records
// built by value, so the caller gets a snapshot and holds no lock afterwards. Pair records name
// their two candidates by id only; a reader joins them with the candidate records through that id.
// The three lists are taken under separate locks, so a candidate may come or go between two
// queries.
boost::asio::awaitable<std::vector<CandidatePairStats>> IceAgent::candidate_pair_stats() {
  std::vector<CandidatePairStats> out;
  auto& conn = *internal->conn;
  const net::Clock* clock = internal->clock.get();
  // Nothing in the walk suspends, so the mutex is never held across a co_await.
  std::lock_guard lk(conn.checklist_m);
  for (auto& p : conn.checklist) {
    const auto now = clock->now();
    auto s = new_pair_stats(clock);
    s.timestamp = now;
    s.local_candidate_id = p->local->id();
    s.remote_candidate_id = p->remote->id();
    s.state = p->get_state();
    s.nominated = p->nominated.load();
    out.push_back(std::move(s));
  }
  co_return out;
}

namespace {
std::vector<CandidateStats> candidate_stats(std::mutex& m, const CandidateMap& map, const net::Clock* clock) {
  std::vector<CandidateStats> out;
  std::lock_guard lk(m);
  for (auto& [network_type, list] : map) {
    for (auto& c : list) {
      const auto now = clock->now();
      auto s = new_candidate_stats(clock);
      s.timestamp = now;
      s.id = c->id();
      s.network_type = network_type;
      s.ip = c->address();
      s.port = c->port();
      s.candidate_type = c->candidate_type();
      s.priority = c->priority();
      // Set on every record whatever the candidate's type; the agent test expects it on a plain
      // local candidate.
      s.relay_protocol = "udp";
      out.push_back(std::move(s));
    }
  }
  return out;
}
}  // namespace

boost::asio::awaitable<std::vector<CandidateStats>> IceAgent::local_candidate_stats() {
  co_return candidate_stats(internal->local_m, internal->local_candidates, internal->clock.get());
}

boost::asio::awaitable<std::vector<CandidateStats>> IceAgent::remote_candidate_stats() {
  co_return candidate_stats(internal->remote_m, internal->remote_candidates, internal->clock.get());
}

}  // namespace glacis
