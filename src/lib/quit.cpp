#include "lib/quit.hpp"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "call/call.hpp"
#include "p2p/signaling.hpp"
#include "voice_channel/voice_channel.hpp"

namespace quillamar {
namespace {

namespace asio = boost::asio;

auto log() { return logger("quillamar_lib::app"); }

}  // namespace

asio::awaitable<void> end_sessions_for_exit(std::shared_ptr<Shell> app) {
  auto call = co_await call::call_state_json();
  if (call["active"] == true && call["peerId"].is_string()) {
    // The peer learns of the hang-up as from the end button: a "call-reject" through signaling.
    log()->info("[app] exit: hanging up the call with peer={}", call["peerId"].get<std::string>());
    (void)p2p::send_to_outbox(Json{{"type", "call-reject"}, {"targetId", call["peerId"]}});
  }
  // Closing the connection also tells the peer's media at once (DTLS close).
  co_await call::call_end(app);
  auto& voice = voice_channel::voice_session_slot();
  co_await voice.leave();
  // Without a sender the signaling session writes what is queued, then closes its socket.
  co_await p2p::drop_signaling_outbox();
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (p2p::signaling_loops_alive() > 0 || voice.loops_alive() > 0) {
    t.expires_after(std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
  }
}

bool hang_up_before_exit(std::shared_ptr<Shell> app, std::chrono::milliseconds budget) {
  auto done = asio::co_spawn(runtime_executor(), end_sessions_for_exit(std::move(app)), asio::use_future);
  if (done.wait_for(budget) != std::future_status::ready) {
    log()->warn("[app] exit: the hang-up took longer than {} ms; the process ends without it", budget.count());
    return false;
  }
  try {
    done.get();
  } catch (const std::exception& e) {
    log()->warn("[app] exit: the hang-up failed: {}", e.what());
    return false;
  }
  return true;
}

}  // namespace quillamar
