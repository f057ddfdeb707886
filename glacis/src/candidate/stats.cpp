/*
 * Builds statistics records whose times begin at the moment of creation, and gives a pair state
 * its text. Both builders take time from one helper, which uses the given clock or, for a null
 * pointer, the steady clock.
 */
#include "candidate/stats.hpp"

namespace glacis {

std::string_view candidate_pair_state_text(CandidatePairState s) {
  switch (s) {
    case CandidatePairState::Waiting: return "waiting";
    case CandidatePairState::InProgress: return "in-progress";
    case CandidatePairState::Failed: return "failed";
    case CandidatePairState::Succeeded: return "succeeded";
    // Also catches a value outside the enumerators above, so the returned view has a literal
    // behind it whatever `s` holds.
    default: return "unspecified";
  }
}

namespace {
std::chrono::steady_clock::time_point now_of(const net::Clock* c) { return c ? c->now() : std::chrono::steady_clock::now(); }
}  // namespace

CandidateStats new_candidate_stats(const net::Clock* clock) {
  CandidateStats s;
  s.timestamp = now_of(clock);
  return s;
}

CandidatePairStats new_pair_stats(const net::Clock* clock) {
  CandidatePairStats s;
  // Each time stamp is its own reading, in field order, so none is earlier than the one before.
  s.timestamp = now_of(clock);
  s.last_packet_sent_timestamp = now_of(clock);
  s.last_packet_received_timestamp = now_of(clock);
  s.first_request_timestamp = now_of(clock);
  s.last_request_timestamp = now_of(clock);
  s.last_response_timestamp = now_of(clock);
  s.consent_request_sent_timestamp = now_of(clock);
  return s;
}

}  // namespace glacis
