// Ending a call: the teardown every end goes through, the ICE watchdog, and the page's hang-up.
#include "call/call.hpp"

#include <cstdio>
#include <utility>

#include "base/events.hpp"
#include "base/runtime.hpp"
#include "base/spawn.hpp"
#include "call_core.hpp"

namespace quillamar::call {
using namespace detail;
using namespace std::chrono_literals;

namespace detail {
namespace {

asio::awaitable<void> strand_fence() { co_return; }

asio::awaitable<void> close_connection(std::shared_ptr<rtc::PeerConnection> pc) {
  auto closed = co_await pc->close();
  (void)closed;  // a close error changes nothing for the call
}

asio::awaitable<void> end_media(std::shared_ptr<call_media::CallMedia> media) {
  media->end();
  co_return;
}

asio::awaitable<void> teardown_call_for_peer(std::string peer_id, uint64_t call_id) {
  auto w = co_await call_slot_lock().lock();
  std::optional<CallSession> taken = std::exchange(call_slot(), std::nullopt);
  if (taken && taken->core->id == call_id) {
    co_await take_down(*taken);
  } else if (taken) {
    call_slot() = std::move(taken);  // a newer call: not ours to end
  }
}

asio::awaitable<void> run_ice_watchdog(std::shared_ptr<Shell> app, std::string peer_id, uint64_t call_id,
                                       std::chrono::milliseconds deadline) {
  co_await sleep_for(deadline);
  bool fire = false;
  {
    auto r = co_await call_slot_lock().lock_shared();
    auto& slot = call_slot();
    fire = slot && slot->core->id == call_id && slot->core->phase.load() != uint8_t(CallPhase::Connected);
  }
  if (!fire) co_return;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(deadline).count();
  log()->warn("[call] ICE/ryšio deadline: {} s be „connected“ – nutraukiama peer={}", secs, peer_id);
  std::fprintf(stdout, "[CALL] ICE timeout (%llds) – nutraukiama skambutį peer=%s\n", static_cast<long long>(secs),
               peer_id.c_str());
  std::fflush(stdout);
  fire_watchdog(app, peer_id, call_id);
}

}  // namespace

asio::awaitable<void> take_down(CallSession s) {
  auto core = s.core;
  core->retired.store(true);
  core->capture_stop->store(true);
  core->call_ended->store(true);
  if (s.peer_connection) {
    // On the call's strand, where the agent's own work runs: the close never races its loops.
    co_await asio::co_spawn(core->strand, close_connection(s.peer_connection), asio::use_awaitable);
  }
  // Whatever the close queued on the call's strand has run once this fence has.
  co_await asio::co_spawn(core->strand, strand_fence(), asio::use_awaitable);
  for (int i = 0; i < 400 && core->handlers_running.load() > 0; ++i) co_await sleep_for(5ms);
  {
    std::lock_guard lk(core->remote_track_mu);
    core->remote_track.reset();
  }
  // CallMedia::end() joins threads: it runs on the pool for blocking work, not on a worker.
  if (core->media) {
    auto pool = http_pool().get_executor();
    co_await asio::co_spawn(pool, end_media(core->media), asio::use_awaitable);
  }
}

void spawn_teardown(std::string peer_id, uint64_t call_id) {
  spawn(runtime_executor(), teardown_call_for_peer(std::move(peer_id), call_id), kLogTarget);
}

void fire_watchdog(const std::shared_ptr<Shell>& app, const std::string& peer_id, uint64_t call_id) {
  emit(app, events::kCallEnded, Json{{"peerId", peer_id}, {"reason", "ICE timeout"}});
  spawn_teardown(peer_id, call_id);
}

void arm_ice_watchdog(const std::shared_ptr<Shell>& app, const std::shared_ptr<CallCore>& core) {
  if (core->watchdog_armed.exchange(true)) return;
  const auto deadline = call_settings().watchdog_deadline;
  spawn(runtime_executor(), run_ice_watchdog(app, core->peer_id, core->id, deadline), kLogTarget);
}

}  // namespace detail

asio::awaitable<void> call_end(std::shared_ptr<Shell> app) {
  g_hangups.fetch_add(1);
  auto w = co_await call_slot_lock().lock();
  auto taken = std::exchange(call_slot(), std::nullopt);
  if (!taken) co_return;
  const std::string peer_id = taken->core->peer_id;
  co_await take_down(*taken);
  emit(app, events::kCallEnded, Json{{"peerId", peer_id}, {"reason", "ended"}});
}

}  // namespace quillamar::call
