#pragma once
// Statistics records of candidates and candidate pairs. Time stamps are monotonic instants. The
// agent copies ids, states and candidate properties into them; it measures no traffic or round-trip
// time, so those fields keep their initial values.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <glacis/candidate.hpp>

namespace glacis {

enum class CandidatePairState : std::uint8_t { Unspecified = 0, Waiting = 1, InProgress = 2, Failed = 3, Succeeded = 4 };
std::string_view candidate_pair_state_text(CandidatePairState s);  // "unspecified", "waiting", "in-progress", "failed", "succeeded"

struct CandidateStats {
  std::chrono::steady_clock::time_point timestamp;
  std::string id;
  NetworkType network_type = NetworkType::Unspecified;
  std::string ip;  // the candidate's address text
  std::uint16_t port = 0;
  CandidateType candidate_type = CandidateType::Unspecified;
  std::uint32_t priority = 0;
  std::string url;             // spare text, never set
  std::string relay_protocol;  // the protocol text ("udp")
  bool deleted = false;        // spare flag, never set
};

struct CandidatePairStats {
  std::chrono::steady_clock::time_point timestamp;
  std::string local_candidate_id;
  std::string remote_candidate_id;
  CandidatePairState state = CandidatePairState::Unspecified;
  bool nominated = false;
  // Never measured by the agent; they travel with their initial values.
  std::uint32_t packets_sent = 0;
  std::uint32_t packets_received = 0;
  std::uint32_t packets_discarded_on_send = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::chrono::steady_clock::time_point last_packet_sent_timestamp;
  std::chrono::steady_clock::time_point last_packet_received_timestamp;
  std::chrono::steady_clock::time_point first_request_timestamp;
  std::chrono::steady_clock::time_point last_request_timestamp;
  std::chrono::steady_clock::time_point last_response_timestamp;
  std::chrono::steady_clock::time_point consent_request_sent_timestamp;
  double total_round_trip_time = 0;  // seconds
  double current_round_trip_time = 0;
  double available_outgoing_bitrate = 0;
  double available_incoming_bitrate = 0;
  std::uint64_t circuit_breaker_trigger_count = 0;
  std::uint64_t requests_received = 0;
  std::uint64_t requests_sent = 0;
  std::uint64_t responses_received = 0;
  std::uint64_t responses_sent = 0;
  std::uint64_t retransmissions_received = 0;
  std::uint64_t retransmissions_sent = 0;
};

}  // namespace glacis
