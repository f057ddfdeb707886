#pragma once
// What the application does before its process ends (window closed, SIGTERM, SIGINT, a restart):
// it hangs up the direct call, telling the peer as the page's own hang-up does, and leaves its
// voice channel, then lets the signaling connection send what it holds and close.
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/shell.hpp"

namespace quillamar {

// The steps, in order; ends once the signaling and voice connections are closed.
boost::asio::awaitable<void> end_sessions_for_exit(std::shared_ptr<Shell> app);

// Runs those steps on the runtime and waits for them at most `budget`: the network may not answer,
// and the process must go anyway. Answers whether they finished in time. Not on a runtime worker.
bool hang_up_before_exit(std::shared_ptr<Shell> app, std::chrono::milliseconds budget);

}  // namespace quillamar
