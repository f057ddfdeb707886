#pragma once
// The agent's connection state (RFC 8445 §6.1.3 terms) and its gathering state.
#include <cstdint>
#include <string_view>

namespace glacis {

enum class ConnectionState : std::uint8_t {
  Unspecified = 0, New = 1, Checking = 2, Connected = 3, Completed = 4, Failed = 5, Disconnected = 6, Closed = 7,
};
std::string_view connection_state_text(ConnectionState s);

enum class GatheringState : std::uint8_t { Unspecified = 0, New = 1, Gathering = 2, Complete = 3 };
std::string_view gathering_state_text(GatheringState s);

}  // namespace glacis
