#pragma once
// Voice channels over a full mesh: at most one session per slot (the process has one slot, tests
// make more), its websocket to the signaling server, one peer connection to every other member, one
// shared outgoing Opus track, and one CallMedia that owns the session's microphone capture and the
// one playback of each member. Log target "quillamar_lib::voice_channel", tags "[voice]" and
// "[voice ICE]".
//
// Who runs what: the session's commands and loops are awaitables on the runtime workers, and each
// member's connection runs on its own strand on the media thread, paced while the session lives.
// The slot owns its session, the session its connections and its CallMedia; leaving ends the
// session's loops and joins its media on the pool for blocking work, so no worker and not the media
// thread ever blocks on a device or a join.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <rtc/peer_connection.hpp>

#include "base/command.hpp"
#include "base/result.hpp"
#include "base/shell.hpp"
#include "call_media/call_media.hpp"
#include "call_playback/remote_track.hpp"
#include "voice_channel/async_sync.hpp"

namespace quillamar::voice_channel {

inline constexpr const char* kLogTarget = "quillamar_lib::voice_channel";

// The playback side of one member: the one remote audio track it may have playing.
struct PeerMedia {
  std::shared_ptr<std::atomic<bool>> closed;  // the member's `closed` flag, the playback's end flag
  std::mutex m;
  bool has_track = false;
  call_media::CallMedia::TrackId track = 0;
};

struct VoicePeer {
  std::shared_ptr<rtc::PeerConnection> connection;
  std::shared_ptr<std::atomic<bool>> closed;
  std::shared_ptr<PeerMedia> media;
};

struct PeerMap {
  AsyncRwLock lock;
  std::unordered_map<std::string, VoicePeer> peers;
};

struct VoiceRosterEntry {
  std::string id;
  std::string nickname;
  friend bool operator==(const VoiceRosterEntry&, const VoiceRosterEntry&) = default;
};

struct VoiceReconnectRequest {
  std::string peer_id;
  std::string nickname;
  // The connection that degraded: a request for one already replaced is stale and dropped.
  std::weak_ptr<rtc::PeerConnection> connection;
};

struct VoiceChannelSession {
  std::shared_ptr<Shell> app;
  std::string room_id;
  std::string user_id;
  std::string nickname;
  std::shared_ptr<PeerMap> peer_map;
  std::shared_ptr<rtc::TrackLocalStaticSample> local_track;
  std::shared_ptr<std::atomic<bool>> capture_stop;
  std::shared_ptr<AsyncChannel<Json>> outbox;
  std::shared_ptr<call_media::CallMedia> media;
};

// The ICE servers of a session, asked once per join.
using IceServerSource = std::function<boost::asio::awaitable<rtc::RtcConfiguration>(bool relay_only, bool stun_only)>;

struct VoiceSlotOptions {
  // The session's connections, their handlers and its signaling loop run here; it must run one
  // handler at a time (a strand or a one-thread context). Unset: a new strand on the runtime per
  // session.
  std::optional<boost::asio::any_io_executor> executor;
  // The setting engine the WebRTC API is built on (tests restrict the network); unset: defaults.
  std::optional<rtc::SettingEngine> setting_engine;
  IceServerSource ice_servers;
  // The bearer token of the upgrade; unset: the signed-in session's (several members in one
  // process, as tests run them, each bring their own).
  std::optional<std::string> bearer_token;
};

// What a session's mesh holds at one moment (tests).
struct MeshView {
  std::size_t connections = 0;  // members with a peer connection
  std::size_t connected = 0;    // of them, ICE connected or completed
  std::size_t playing = 0;      // of them, with their remote track playing
  std::size_t media_tracks = 0; // playbacks the session's CallMedia owns
};

struct VoiceJoinArgs {
  std::string room_id;
  std::string user_id;
  std::string nickname;
  std::string signaling_url;
  bool relay_only = false;
  bool stun_only = false;
  // The capture's mute flag: the process's voice mute, read by the running capture.
  std::shared_ptr<std::atomic<bool>> mute;
};

// "http://" -> "ws://", then "https://" -> "wss://", everywhere in the text and case-sensitively.
std::string voice_websocket_url(std::string signaling_url);
// {"peers": [{"id", "nickname"}, ...]} in roster order.
Json voice_roster_json(const std::vector<VoiceRosterEntry>& roster);
// Removes every entry with that id, keeping the order of the others.
void remove_from_roster(std::vector<VoiceRosterEntry>& roster, const std::string& id);
// Whether `own` makes the offer to `remote`: byte-wise lower ids offer; equal ids do not.
bool offers_to(const std::string& own, const std::string& remote);
// The strict relay filter: a blank line passes, any other needs "typ relay" (in any case).
bool passes_strict_relay(const std::string& candidate_line);

// The one remote audio track a member may have playing: the first is played through `media`, every
// further one is refused with a warning. Answers whether this track was taken.
bool admit_member_track(const std::string& peer_id, PeerMedia& peer, call_media::CallMedia& media,
                        std::shared_ptr<call_playback::RemoteTrack> track, std::optional<std::string> output_label,
                        std::optional<std::filesystem::path> prefs_path);

class VoiceSessionSlot : public std::enable_shared_from_this<VoiceSessionSlot> {
 public:
  explicit VoiceSessionSlot(VoiceSlotOptions options);
  ~VoiceSessionSlot();
  VoiceSessionSlot(const VoiceSessionSlot&) = delete;
  VoiceSessionSlot& operator=(const VoiceSessionSlot&) = delete;

  // Null once the session is stored and its loop started, else the error text.
  boost::asio::awaitable<Result<void>> join(std::shared_ptr<Shell> app, VoiceJoinArgs args);
  boost::asio::awaitable<void> leave();
  boost::asio::awaitable<Json> snapshot();

  // Tests: signaling loops still running for this slot; the session's media (null without one).
  int loops_alive() const { return loops_alive_.load(); }
  boost::asio::awaitable<std::shared_ptr<call_media::CallMedia>> media();
  // Tests: the session's mesh (all zero without a session).
  boost::asio::awaitable<MeshView> mesh();

  struct Loop;  // the state of one signaling loop

 private:
  friend struct Loop;
  boost::asio::awaitable<void> run_voice_signaling(std::shared_ptr<Loop> loop);
  boost::asio::awaitable<void> exit_loop(std::shared_ptr<Loop> loop);

  VoiceSlotOptions options_;
  AsyncRwLock lock_;
  std::optional<VoiceChannelSession> session_;
  std::atomic<int> loops_alive_{0};
};

// The process's slot: the service's ICE servers, a strand of the runtime per session.
VoiceSessionSlot& voice_session_slot();

// Commands. The join's mute flag is the process's voice mute, which the application core owns.
boost::asio::awaitable<CommandResult> cmd_voice_channel_join(Invocation inv, std::shared_ptr<std::atomic<bool>> mute);
boost::asio::awaitable<CommandResult> cmd_voice_channel_leave(Invocation inv);
boost::asio::awaitable<CommandResult> cmd_voice_channel_state(Invocation inv);

}  // namespace quillamar::voice_channel
