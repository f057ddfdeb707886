/*
 * Turns a connection's statistics report into the route of a call, and finds the type word in a
 * candidate line. Classification first gathers the candidate types by candidate id, then searches
 * the same report for the pair to describe, and last looks up that pair's two ids to derive kind
 * and label. Nothing is kept between calls, so a result depends on the argument alone.
 */
#include "route.hpp"

#include <map>

#include "base/text.hpp"

namespace quillamar::call {
namespace {

std::string_view pair_state_name(glacis::CandidatePairState s) {
  switch (s) {
    case glacis::CandidatePairState::Waiting: return "Waiting";
    case glacis::CandidatePairState::InProgress: return "InProgress";
    case glacis::CandidatePairState::Failed: return "Failed";
    case glacis::CandidatePairState::Succeeded: return "Succeeded";
    case glacis::CandidatePairState::Unspecified: break;
  }
  return "Unspecified";
}

}  // namespace

std::optional<CallRoute> classify_route(const rtc::StatsReport& report) {
  // Keyed by the id inside the record, not by the report's own key, because the pairs name their
  // candidates by that id.
  std::map<std::string, glacis::CandidateType> types;
  for (const auto& [id, rec] : report.reports) {
    if (auto* l = std::get_if<rtc::LocalCandidateStatsRecord>(&rec)) types[l->stats.id] = l->stats.candidate_type;
    if (auto* r = std::get_if<rtc::RemoteCandidateStatsRecord>(&rec)) types[r->stats.id] = r->stats.candidate_type;
  }
  const glacis::CandidatePairStats* chosen = nullptr;
  // Pass 0 accepts succeeded pairs that are nominated; pass 1 runs when there was none and drops
  // that demand. The pointer refers into the report, so it is used only while the report lives.
  for (int pass = 0; pass < 2 && !chosen; ++pass) {
    for (const auto& [id, rec] : report.reports) {
      auto* p = std::get_if<rtc::CandidatePairStatsRecord>(&rec);
      if (!p || p->stats.state != glacis::CandidatePairState::Succeeded) continue;
      if (pass == 0 && !p->stats.nominated) continue;
      chosen = &p->stats;
      break;
    }
  }
  if (!chosen) return std::nullopt;

  auto local = types.find(chosen->local_candidate_id);
  auto remote = types.find(chosen->remote_candidate_id);
  CallRoute r;
  r.local_type = local == types.end() ? "?" : std::string(glacis::fmt_candidate_type(local->second));
  r.remote_type = remote == types.end() ? "?" : std::string(glacis::fmt_candidate_type(remote->second));
  r.rtt_ms = chosen->current_round_trip_time * 1000.0;
  r.nominated = chosen->nominated;
  r.state = pair_state_name(chosen->state);
  r.bytes_sent = chosen->bytes_sent;
  r.bytes_received = chosen->bytes_received;

  using T = glacis::CandidateType;
  // This test must come first, since the branches below dereference both iterators. Relay on
  // either side then decides before the host check: relay with host is "relay", host with host
  // "lan", host with srflx "p2p".
  if (local == types.end() || remote == types.end()) {
    r.kind = "unknown";
    r.label = "Ryšys: nežinomas";
  } else if (local->second == T::Relay || remote->second == T::Relay) {
    r.kind = "relay";
    r.label = "Ryšys: per serverį (TURN)";
  } else if (local->second == T::Host && remote->second == T::Host) {
    r.kind = "lan";
    r.label = "Ryšys: vietinis tinklas (LAN)";
  } else {
    r.kind = "p2p";
    r.label = "Ryšys: tiesioginis P2P (internetu)";
  }
  return r;
}

std::string_view candidate_kind_label(std::string_view line) {
  const std::string l = ascii_lower(line);
  if (l.find("typ relay") != std::string::npos) return "relay";
  if (l.find("typ srflx") != std::string::npos) return "srflx";
  if (l.find("typ host") != std::string::npos) return "host";
  if (l.find("typ prflx") != std::string::npos) return "prflx";
  return "unknown";
}

}  // namespace quillamar::call
