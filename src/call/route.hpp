#pragma once
// Which way a connected call's audio travels, read from the connection's statistics: through a
// relay server, inside the local network, or directly over the internet.
#include <optional>
#include <string>
#include <string_view>

#include <rtc/peer_connection.hpp>

namespace quillamar::call {

struct CallRoute {
  std::string kind;         // "relay", "lan", "p2p" or "unknown"
  std::string label;        // the text the call bar shows
  std::string local_type;   // "host", "srflx", "prflx", "relay", "Unknown candidate type", or "?"
  std::string remote_type;
  double rtt_ms = 0;
  bool nominated = false;
  std::string state;        // "Succeeded"
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
};

// The pair carrying the call: the first succeeded and nominated pair, else the first succeeded
// one; none without a succeeded pair.
std::optional<CallRoute> classify_route(const rtc::StatsReport& report);

// The candidate type named in a candidate line: "relay", "srflx", "host", "prflx" or "unknown".
std::string_view candidate_kind_label(std::string_view line);

}  // namespace quillamar::call
