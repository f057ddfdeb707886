#pragma once
// The one direct (one-to-one) voice call of the process: its record in `call_slot`, its phases,
// the caller's and the callee's set-up, the answer, trickled candidates, the ICE watchdog,
// teardown and the mute and meter reads. Log target "quillamar_lib::call".
//
// Each call runs its peer connection on a strand of its own; the connection's handlers hold only
// the call's shared values (never the record), so a handler that outlives its call changes nothing
// of a newer one, and a teardown waits for the handlers still running before it ends the media.
//
// Who runs what: the entry points are awaitables on the runtime workers (commands, signaling
// messages, the hot key); the connection and its handlers run on the call's strand on the media
// thread. The slot owns the call; a teardown is the only thing that ends one, and its joins run on
// the pool for blocking work, never on a worker or the media thread. No lock is held across the
// ICE server request, and the slot's lock is never waited for by the GUI thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <rtc/peer_connection.hpp>

#include "base/result.hpp"
#include "base/shell.hpp"

namespace quillamar::call_media {
class CallMedia;
}

namespace quillamar::call {

inline constexpr const char* kLogTarget = "quillamar_lib::call";

enum class CallPhase : uint8_t { Calling = 0, Connecting = 1, Connected = 2 };
// "calling", "connecting", "connected"; any other value "unknown".
std::string_view call_phase_text(uint8_t phase);
// Moves a phase forward to `to`, never back: false (and nothing changed) when it is there or past.
bool advance_phase(std::atomic<uint8_t>& phase, CallPhase to);

// What a call is built with. The defaults are the application's; tests shorten the waits and
// restrict the network.
struct CallSettings {
  std::chrono::milliseconds watchdog_deadline{75'000};
  std::chrono::milliseconds start_pause{150};
  std::chrono::milliseconds post_connect_delay{800};
  std::chrono::milliseconds second_track_settle{800};
  std::chrono::milliseconds second_track_switch_pause{150};
  // The ICE server list of a call (relay_only, stun_only).
  std::function<boost::asio::awaitable<rtc::RtcConfiguration>(bool, bool)> ice_config;
  // The setting engine each call's API is built on; the call sets its own executor on it.
  std::function<rtc::SettingEngine()> setting_engine;
  // Tests: awaited by the caller's answer step between applying the answer and moving the phase,
  // so that the ICE state can overtake it.
  std::function<boost::asio::awaitable<void>()> answer_applied;
};
CallSettings default_call_settings();
void set_call_settings(CallSettings s);
CallSettings call_settings();

// True when the configuration can gather no candidate at all: relay-only policy and no TURN URL.
bool gathers_nothing(const rtc::RtcConfiguration& config);

struct StartArgs {
  std::string peer_id;
  std::optional<std::string> auth_host, auth_url, auth_token;
  std::optional<bool> relay_only, stun_only;
};

// Caller: ends any earlier call, builds the connection and the offer, stores phase calling.
// Answers {"type":"offer","sdp"}.
boost::asio::awaitable<Result<Json>> call_start(std::shared_ptr<Shell> app, StartArgs args);
// Callee: refuses while any call exists; applies the offer, answers, arms the watchdog, starts the
// microphone. Answers {"type":"answer","sdp"}.
boost::asio::awaitable<Result<Json>> call_handle_offer(std::shared_ptr<Shell> app, StartArgs args, std::string offer_sdp);
// Caller: applies the callee's answer, flushes queued candidates, starts the microphone once.
boost::asio::awaitable<Result<void>> call_handle_answer(std::shared_ptr<Shell> app, std::string peer_id, std::string sdp);
// Applies a remote candidate, or queues it until the remote description is set.
boost::asio::awaitable<Result<void>> add_remote_call_candidate(std::string peer_id, rtc::RtcIceCandidateInit init);
// Caller: the callee accepted; calling -> connecting and the watchdog armed.
boost::asio::awaitable<void> call_remote_party_accepted(std::shared_ptr<Shell> app);
// Ends the current call: stops capture and playback, closes the connection, emits "call-ended"
// {"reason":"ended"}; returns once the call's media threads are gone. Silent without a call.
boost::asio::awaitable<void> call_end(std::shared_ptr<Shell> app);

// {"active","peerId","phase","connectedAtMs","isCaller"}.
boost::asio::awaitable<Json> call_state_json();
boost::asio::awaitable<bool> call_present();
boost::asio::awaitable<bool> call_get_mute();
// The new mute value, or "Nėra aktyvaus skambučio".
boost::asio::awaitable<Result<bool>> call_toggle_mute();
// [level, voiceActive]
boost::asio::awaitable<Json> call_get_mic_meter();
// {"muted","voiceActive","rms"}
boost::asio::awaitable<OrderedJson> call_poll_dm_mic_ui();

// Tests: a look at the current call without holding it.
struct CallProbe {
  bool present = false;
  uint64_t id = 0;
  std::size_t pending_candidates = 0;
  bool remote_description_set = false;
  bool watchdog_armed = false;
  bool capture_started = false;
  bool relay_buffer = false;
  std::weak_ptr<call_media::CallMedia> media;
  std::weak_ptr<rtc::PeerConnection> peer_connection;
  boost::asio::any_io_executor executor;  // the call's strand
};
boost::asio::awaitable<CallProbe> probe_call();

}  // namespace quillamar::call
