#pragma once
// What incoming signaling hands straight to the native one-to-one call: the answer to its offer
// and its peer's ICE candidates. The call module installs its implementation once at start (a
// namespace-scope initialiser in the file of its commands); until then the process has no native
// call, and the default one says so: it takes nothing, so both reach the page as events.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <rtc/peer_connection.hpp>

#include "base/result.hpp"
#include "base/shell.hpp"

namespace quillamar::p2p {

class CallSignalingPort {
 public:
  virtual ~CallSignalingPort() = default;
  // Applies the answer SDP to the current call with that peer; an error when the call does not take it.
  virtual boost::asio::awaitable<Result<void>> apply_call_answer(std::shared_ptr<Shell> app, std::string peer_id,
                                                                 std::string sdp) = 0;
  // Adds (or queues until the answer is set) a remote candidate; an error when the call does not take it.
  virtual boost::asio::awaitable<Result<void>> add_remote_call_candidate(std::string peer_id,
                                                                         rtc::RtcIceCandidateInit candidate) = 0;
};

// Installs (or replaces) the call's port; null puts the default back. Safe from any thread.
void install_call_signaling_port(std::shared_ptr<CallSignalingPort> port);
// The installed port, or the default that holds no call.
std::shared_ptr<CallSignalingPort> call_signaling_port();

}  // namespace quillamar::p2p
