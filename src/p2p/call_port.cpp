/*
 * Holds the process's current receiver for call signaling. Until a port is installed, callers get
 * a fallback that refuses answers and candidates with an error.
 */
#include "p2p/call_port.hpp"

#include <mutex>

#include "base/log.hpp"
#include "p2p/signaling.hpp"

namespace quillamar::p2p {
namespace {

// No call module in this process: no call exists, so nothing is taken.
class NoCallPort final : public CallSignalingPort {
 public:
  boost::asio::awaitable<Result<void>> apply_call_answer(std::shared_ptr<Shell>, std::string peer_id, std::string) override {
    logger(kLogTarget)->debug("[signaling] no native call: the answer from {} goes to the page", peer_id);
    co_return fail("Nėra aktyvaus skambučio");
  }
  boost::asio::awaitable<Result<void>> add_remote_call_candidate(std::string peer_id, rtc::RtcIceCandidateInit) override {
    logger(kLogTarget)->debug("[signaling] no native call: the candidate from {} goes to the page", peer_id);
    co_return fail("Nėra aktyvaus skambučio");
  }
};

// Guards the pointer alone. Port methods run on the returned copy, outside the lock.
std::mutex g_mu;
std::shared_ptr<CallSignalingPort>& installed() {
  static std::shared_ptr<CallSignalingPort> p;
  return p;
}

}  // namespace

// Installing null brings the fallback back.
void install_call_signaling_port(std::shared_ptr<CallSignalingPort> port) {
  std::lock_guard lk(g_mu);
  installed() = std::move(port);
}

// The caller shares ownership, so a port replaced meanwhile stays alive until that caller lets go
// of it.
std::shared_ptr<CallSignalingPort> call_signaling_port() {
  static const auto fallback = std::make_shared<NoCallPort>();
  std::lock_guard lk(g_mu);
  return installed() ? installed() : fallback;
}

}  // namespace quillamar::p2p
