#pragma once
// The seam between the application core and the native direct call and voice channel.
//
// The core reads the call's and the voice channel's state for the page and flips the call's mute
// flag on the hot key, but those records belong to the call and voice-channel modules. Each module
// installs its hooks once, e.g. from a namespace-scope initialiser in the file that holds its
// commands (that file is linked in through the command table):
//
//   static const bool kHooks = (native_media::install_call_hooks({&my_state_json, &my_present,
//                                                                 &my_toggle_mute}), true);
//
// Until a module has installed its hooks there is no such record in the process, and the
// functions below answer accordingly: no call, no voice channel.
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace quillamar {
class Shell;
}

namespace quillamar::native_media {

struct CallHooks {
  // The call's state object (takes the call's lock for the read; never fails).
  boost::asio::awaitable<Json> (*state_json)() = nullptr;
  // Takes the call's lock, notes whether a call is present, releases it.
  boost::asio::awaitable<bool> (*present)() = nullptr;
  // Takes the call's lock; with a call present flips its own mute flag and answers the new value,
  // else answers nullopt. The lock is released before the answer.
  boost::asio::awaitable<std::optional<bool>> (*toggle_mute)() = nullptr;
  // Ends the call, if any (its "call-ended" goes through the handle), and returns once its
  // microphone and playback are gone: used at sign-out. Optional.
  boost::asio::awaitable<void> (*end_call)(std::shared_ptr<Shell> app) = nullptr;
};

struct VoiceHooks {
  // The voice channel's state object (takes the session's read lock; never fails).
  boost::asio::awaitable<Json> (*snapshot)() = nullptr;
};

// Installs (or replaces) the hooks; every pointer must be set (end_call may be left null). Safe from any thread.
void install_call_hooks(const CallHooks& hooks);
void install_voice_hooks(const VoiceHooks& hooks);
// Tests only: back to "no module".
void reset_hooks_for_testing();

// {"active": false, "peerId": null, "phase": null, "connectedAtMs": null, "isCaller": null}
Json no_call_state();
// {"active": false, "roomId": null, "userId": null, "nickname": null}
Json no_voice_state();

boost::asio::awaitable<Json> call_state_json();
boost::asio::awaitable<Json> voice_session_snapshot();
boost::asio::awaitable<bool> call_present();
boost::asio::awaitable<std::optional<bool>> toggle_call_mute();
boost::asio::awaitable<void> end_call(std::shared_ptr<Shell> app);

}  // namespace quillamar::native_media
