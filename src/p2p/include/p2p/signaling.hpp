#pragma once
// The native signaling connection: one websocket to the service's signaling server for the
// signed-in user. A loop task connects, registers, serves the connection (outgoing values from the
// outbox, incoming messages to page events or to the native call) and reconnects 2 seconds after
// every end, for as long as its generation is current.
//
// Process-wide, for the life of the process: `signaling_generation` and the outbox slot.
//
// Who runs what: the loop and its session are tasks on the runtime workers; any thread may hand a
// value to the outbox, which takes the slot's read lock for one push and never waits for the
// socket. The loop owns its websocket and its outbox; it ends at a generation check, so a new
// sign-in never waits for an old connection. It never blocks a worker: every wait is an awaitable
// (socket, timer, channel).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/command.hpp"
#include "base/shell.hpp"
#include "base/websocket.hpp"
#include "p2p/outbox.hpp"

namespace quillamar::p2p {

inline constexpr const char* kLogTarget = "quillamar_lib::p2p";
inline constexpr std::chrono::seconds kReconnectDelay{2};
// Outgoing values waiting for the socket; beyond this a stalled connection drops new values.
inline constexpr size_t kOutboxCapacity = 1024;

std::atomic<uint64_t>& signaling_generation();

// The send step shared by every producer: the read lock of the outbox slot for one push.
SendOutcome send_to_outbox(Json value);
// True when queued; false (the value dropped) without an outbox, when it is closed or full.
bool send_signaling_json(Json value);

// Bumps the generation, then empties the outbox slot (closing the running session's outbox).
boost::asio::awaitable<void> drop_signaling_outbox();

// The connection task; ends only at a generation check.
boost::asio::awaitable<void> run_signaling_loop(std::shared_ptr<Shell> app, std::string user_id, std::string url,
                                                uint64_t generation);
// One attempt including the whole life of its session. Superseded: the generation changed while
// it connected, so it closed the socket without registering.
enum class AttemptEnd { SessionEnded, Superseded };
boost::asio::awaitable<Result<AttemptEnd>> run_signaling_attempt(std::shared_ptr<Shell> app, std::string user_id,
                                                                 std::string url, uint64_t generation);
// Serves one registered connection until the socket or the outbox ends.
boost::asio::awaitable<void> run_signaling_session(std::shared_ptr<Shell> app, ws::Writer writer, ws::Reader reader,
                                                   std::shared_ptr<OutboxReceiver> outbox, std::shared_ptr<Wake> wake);

// The registration frame, the first frame of every connection.
std::string registration_frame(std::string_view user_id);

// Loop tasks alive right now (tests watch stale loops end).
int signaling_loops_alive();

// Commands.
boost::asio::awaitable<CommandResult> cmd_signaling_connect(Invocation inv);
boost::asio::awaitable<CommandResult> cmd_signaling_disconnect(Invocation inv);
boost::asio::awaitable<CommandResult> cmd_call_signaling_send_json(Invocation inv);
boost::asio::awaitable<CommandResult> cmd_call_send_signaling(Invocation inv);

}  // namespace quillamar::p2p
