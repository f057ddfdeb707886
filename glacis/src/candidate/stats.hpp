#pragma once
// Making the statistics records of <glacis/stats.hpp>: new_* fill every field with its initial value
// (times: now, read per field).
#include <chrono>
#include <cstdint>
#include <string>

#include <glacis/stats.hpp>

#include "candidate/candidate.hpp"

namespace glacis {

// Times from `clock` when given (so a FakeClock drives them), else the steady clock.
CandidateStats new_candidate_stats(const net::Clock* clock = nullptr);
CandidatePairStats new_pair_stats(const net::Clock* clock = nullptr);

}  // namespace glacis
