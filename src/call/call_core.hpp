#pragma once
// What the files of the direct call share: the call record and its slot, the small helpers, and
// the steps one state hands to the next (set-up → connected → ending). Seen by this module only.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_rw_lock.hpp"
#include "base/log.hpp"
#include "call/call.hpp"
#include "call_media/call_media.hpp"

namespace quillamar::call::detail {

namespace asio = boost::asio;

inline auto log() { return logger(kLogTarget); }

using Flag = std::shared_ptr<std::atomic<bool>>;
inline Flag flag(bool v = false) { return std::make_shared<std::atomic<bool>>(v); }

// The values a call shares with its handlers, tasks and threads. Handlers hold this, never the
// connection (which holds the handlers) and never the slot's record.
struct CallCore {
  uint64_t id = 0;
  std::string peer_id;
  bool is_caller = false;
  bool dynamic_buffer_allowed = true;
  std::atomic<uint8_t> phase{0};
  std::atomic<uint64_t> connected_at_ms{0};
  std::shared_ptr<rtc::TrackLocalStaticSample> local_track;
  Flag capture_stop = flag(), call_ended = flag(), voice_active = flag(), muted = flag(), relay_buffer = flag();
  std::shared_ptr<std::atomic<uint32_t>> mic_level = std::make_shared<std::atomic<uint32_t>>(0);
  std::atomic<bool> remote_description_set{false};
  std::atomic<bool> watchdog_armed{false};
  std::atomic<bool> capture_started{false};
  // Set once the call is being taken down: its late reports no longer end anything.
  std::atomic<bool> retired{false};

  std::mutex pending_mu;
  std::deque<rtc::RtcIceCandidateInit> pending_remote_candidates;

  std::mutex remote_track_mu;
  std::shared_ptr<rtc::TrackRemote> remote_track;

  // Remote-track handler state.
  std::atomic<uint32_t> track_count{0};
  Flag remote_audio = flag(), session_switched = flag();
  std::shared_ptr<std::mutex> decode_task_mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::optional<call_playback::DecodeTaskHandle>> decode_task =
      std::make_shared<std::optional<call_playback::DecodeTaskHandle>>();
  std::atomic<uint64_t> first_track_id{0};

  std::shared_ptr<call_media::CallMedia> media;
  asio::strand<asio::any_io_executor> strand;
  std::atomic<int> handlers_running{0};

  explicit CallCore(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
};

// Counts a handler as running for the teardown's wait.
class HandlerScope {
 public:
  explicit HandlerScope(std::shared_ptr<CallCore> c) : c_(std::move(c)) { c_->handlers_running.fetch_add(1); }
  ~HandlerScope() { c_->handlers_running.fetch_sub(1); }
  HandlerScope(const HandlerScope&) = delete;
  HandlerScope& operator=(const HandlerScope&) = delete;

 private:
  std::shared_ptr<CallCore> c_;
};

struct CallSession {
  std::shared_ptr<CallCore> core;
  std::shared_ptr<rtc::PeerConnection> peer_connection;
};

AsyncRwLock& call_slot_lock();
// Touched only while call_slot_lock() is held (for writing to put in or take out).
std::optional<CallSession>& call_slot();

inline std::atomic<uint64_t> g_next_call_id{1};
// Counts the page's hang-ups: a set-up that fetched its ICE servers outside the lock stores no
// call when the user hung up meanwhile.
inline std::atomic<uint64_t> g_hangups{0};
inline constexpr const char* kEndedDuringSetUp = "Skambutis nutrauktas";

// ---- small helpers (call.cpp) ---------------------------------------------------------------------

void emit(const std::shared_ptr<Shell>& app, std::string_view event, const Json& payload);
void emit_call_phase_changed(const std::shared_ptr<Shell>& app, const std::string& peer_id, uint8_t phase);
uint64_t unix_ms_now();
std::string opt_text(const std::optional<std::string>& v);
std::string opt_bool(const std::optional<bool>& v);
bool has_auth(const StartArgs& a);
bool dynamic_buffer_allowed();
asio::awaitable<void> sleep_for(std::chrono::milliseconds d);

template <class T>
asio::awaitable<T> on_strand(asio::strand<asio::any_io_executor> strand, asio::awaitable<T> op) {
  T r = co_await asio::co_spawn(strand, std::move(op), asio::use_awaitable);
  co_return r;
}

// ---- set-up shared by the caller and the callee (call_setup.cpp) ---------------------------------

struct Built {
  CallSession session;
  bool gathers_nothing = false;
};

asio::awaitable<rtc::RtcConfiguration> build_call_rtc_config(bool relay_only, bool stun_only);
// Engine, configuration, connection, track and handlers (steps common to both sides).
// `cfg` is fetched before the caller takes `call_slot`: no lock is held across that request.
asio::awaitable<Result<Built>> build_call(std::shared_ptr<Shell> app, StartArgs args, bool is_caller,
                                          rtc::RtcConfiguration cfg);
// A set-up that failed after the connection existed: nothing of it may stay behind.
asio::awaitable<void> discard(CallSession s);
void warn_gathers_nothing(const std::string& peer_id);
asio::awaitable<void> flush_pending_remote_ice(std::shared_ptr<rtc::PeerConnection> pc, std::shared_ptr<CallCore> core);

// ---- connected: media and the connection's reports (call_connected.cpp) --------------------------

void start_call_capture(const std::shared_ptr<CallCore>& core, std::optional<std::string> input_label);
asio::awaitable<void> start_call_track_playback(std::shared_ptr<CallCore> core, std::shared_ptr<rtc::TrackRemote> track,
                                                std::shared_ptr<rtc::RtpReceiver> receiver);
asio::awaitable<void> watch_call_ice_state(std::shared_ptr<Shell> app, std::shared_ptr<CallCore> core,
                                           std::weak_ptr<rtc::PeerConnection> weak_pc, rtc::RtcIceConnectionState s);
asio::awaitable<void> watch_call_connection_state(std::shared_ptr<Shell> app, std::shared_ptr<CallCore> core,
                                                  rtc::RtcPeerConnectionState s);
asio::awaitable<void> forward_call_candidate(std::shared_ptr<Shell> app, std::shared_ptr<CallCore> core,
                                             std::optional<rtc::RtcIceCandidate> c);

// ---- ending (call_ending.cpp) ----------------------------------------------------------------------

// Stops capture and playback, closes the connection, waits for the handlers still running on it
// and ends the media: when this returns no thread of the call is left and its devices are closed.
asio::awaitable<void> take_down(CallSession s);
void spawn_teardown(std::string peer_id, uint64_t call_id);
// The watchdog's end of a call: the event first, then the teardown.
void fire_watchdog(const std::shared_ptr<Shell>& app, const std::string& peer_id, uint64_t call_id);
void arm_ice_watchdog(const std::shared_ptr<Shell>& app, const std::shared_ptr<CallCore>& core);

}  // namespace quillamar::call::detail
