/*
 * Runs a voice session over a full mesh. join() opens the signaling socket, sends the join frame,
 * starts the capture and spawns one loop, which takes one item at a time from three channels:
 * rebuild requests, outgoing frames and socket items. Connection handlers never touch the peer
 * map; they push to those channels or hand a track to the session's media. The loop alone changes
 * the roster, while the map is shared with the slot and guarded by its own lock. Where both locks
 * are held, the slot's is taken before the map's. leave() and exit_loop() both take the session
 * down, whichever comes first.
 */
#include "voice_channel/voice_channel.hpp"

#include <algorithm>
#include <cctype>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "audio_prefs/audio_prefs.hpp"
#include "base/events.hpp"
#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/spawn.hpp"
#include "base/websocket.hpp"
#include "session_state/auth_session.hpp"
#include "session_state/native_media.hpp"
#include "media_tracks.hpp"
#include "webrtc_util/webrtc_util.hpp"

namespace quillamar::voice_channel {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> log() { return logger(kLogTarget); }

// Without a Shell the event is dropped.
void emit(const std::shared_ptr<Shell>& app, std::string_view event, const Json& payload) {
  if (app) app->emit(event, payload);
}

// The search resumes behind the inserted text, so a replacement is never scanned again and the
// loop ends even if `to` contains `from`.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// A non-object, a missing key and a value that is not a string all give the default, so a
// malformed message cannot make get() throw.
std::string text_or(const Json& obj, const char* key, std::string dflt) {
  if (!obj.is_object()) return dflt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return dflt;
  return it->get<std::string>();
}

// The pointer leads into `obj` and is good only while `obj` lives unchanged. The value may be of
// any JSON type, null included, so callers check the type themselves.
const Json* object_at(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Where a turn starts looking: a random source, so that none of the three starves.
int random_start() {
  // One generator per thread, so no lock is needed; the remainder gives a start of 0, 1 or 2.
  thread_local std::minstd_rand rng{std::random_device{}()};
  return static_cast<int>(rng() % 3);
}

// Takes the pointer by value, so the coroutine itself keeps the media alive while end() runs on
// the pool.
asio::awaitable<void> end_media_now(std::shared_ptr<call_media::CallMedia> media) {
  media->end();
  co_return;
}

// CallMedia::end() joins the media's threads: on the pool for blocking work, never on a worker.
asio::awaitable<void> end_media_off_workers(std::shared_ptr<call_media::CallMedia> media) {
  if (!media) co_return;
  // The caller is suspended, not blocked, until end() has returned on the pool thread.
  co_await asio::co_spawn(http_pool().get_executor(), end_media_now(std::move(media)), asio::use_awaitable);
}

}  // namespace

// ---- small rules ---------------------------------------------------------------------------------

std::string voice_websocket_url(std::string url) {
  replace_all(url, "http://", "ws://");
  replace_all(url, "https://", "wss://");
  return url;
}

// Starting from an explicit array makes an empty roster come out as [] and not as null.
Json voice_roster_json(const std::vector<VoiceRosterEntry>& roster) {
  Json peers = Json::array();
  for (const auto& e : roster) peers.push_back(Json{{"id", e.id}, {"nickname", e.nickname}});
  return Json{{"peers", std::move(peers)}};
}

void remove_from_roster(std::vector<VoiceRosterEntry>& roster, const std::string& id) {
  std::erase_if(roster, [&](const VoiceRosterEntry& e) { return e.id == id; });
}

// Both sides ask with the arguments swapped, so for two different ids exactly one makes the offer.
// The order is that of text, not of numbers: "10" offers to "9", and "9" does not offer to "10".
bool offers_to(const std::string& own, const std::string& remote) {
  // std::string compares char_traits<char>, which compares as unsigned char: byte order.
  return own < remote;
}

bool passes_strict_relay(const std::string& line) {
  // all_of is true for an empty range, so an empty line passes as a blank one does.
  if (std::all_of(line.begin(), line.end(), [](unsigned char c) { return std::isspace(c); })) return true;
  std::string lower = line;
  // The cast to unsigned char is required: tolower() is undefined for negative values other than
  // EOF, which a plain char above 0x7f can be.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("typ relay") != std::string::npos;
}

bool admit_member_track(const std::string& peer_id, PeerMedia& peer, call_media::CallMedia& media,
                        std::shared_ptr<call_playback::RemoteTrack> track, std::optional<std::string> output_label,
                        std::optional<std::filesystem::path> prefs_path) {
  // One playback per member: every member is mixed into the session's one output stream, so a second
  // audio track would play the same voice twice, and a peer could open decoders without limit.
  std::lock_guard lk(peer.m);
  // `has_track` is not reset when playback ends. A member gets a new chance only with a new
  // connection, which brings a PeerMedia of its own.
  if (peer.has_track) {
    log()->warn("[voice] papildomas garso takelis iš peer={} atmestas: vienam nariui groja vienas", peer_id);
    return false;
  }
  peer.has_track = true;
  // The playback shares the member's `closed` flag, so take_down() can tell it to end by setting
  // that one flag.
  call_playback::PlaybackControl control{peer.closed, std::make_shared<std::atomic<bool>>(false), nullptr, nullptr,
                                         nullptr, nullptr, call_playback::kVoiceOutputTiming};
  // Stored under the same mutex that take_down() and mesh() use, so they see either 0 or the
  // finished id.
  peer.track = media.add_remote_track(std::move(track), std::move(control), std::move(output_label),
                                      std::move(prefs_path));
  return true;
}

// ---- the loop's state ----------------------------------------------------------------------------

struct VoiceSessionSlot::Loop {
  std::shared_ptr<Shell> app;
  std::string own_id;
  std::optional<std::string> output_label;
  // One wake-up shared by the three channels below, so the loop can wait for all of them at once.
  std::shared_ptr<Wake> wake;
  std::shared_ptr<AsyncChannel<VoiceReconnectRequest>> reconnect;
  std::shared_ptr<AsyncChannel<Json>> outbox;
  std::shared_ptr<AsyncChannel<ws::Item>> inbox;
  ws::Writer writer;
  ws::Reader reader;
  // Shared with the slot's session. exit_loop() compares this pointer to learn whether the slot
  // still holds the session of this loop.
  std::shared_ptr<PeerMap> peer_map;
  std::shared_ptr<rtc::TrackLocalStaticSample> local_track;
  // Read-only and common to all connections; connect_voice_peer() copies it for each one.
  std::shared_ptr<const rtc::RtcConfiguration> config;
  std::shared_ptr<call_media::CallMedia> media;
  // Used by the signaling loop's own coroutine only, which handles one item at a time, so it has
  // no lock.
  std::vector<VoiceRosterEntry> roster;
  bool relay_only = false;
  std::optional<rtc::SettingEngine> setting_engine;
};

namespace {

using Loop = VoiceSessionSlot::Loop;

// The members' connections run beside their decode tasks, as a call's does.
std::shared_ptr<rtc::Api> fresh_api(const Loop& loop) {
  // join() has already put the session's executor into this engine; without one, the connections
  // go to the media thread.
  if (loop.setting_engine) return webrtc_util::build_webrtc_api(*loop.setting_engine);
  rtc::SettingEngine se;
  se.set_executor(media_strand());
  return webrtc_util::build_webrtc_api(std::move(se));
}

// ---- peer handlers -------------------------------------------------------------------------------

asio::awaitable<void> send_voice_candidate(std::string peer_id, std::optional<rtc::RtcIceCandidate> candidate,
                                           std::shared_ptr<AsyncChannel<Json>> outbox, bool relay_only) {
  // An empty candidate marks the end of gathering and is not passed on.
  if (!candidate) co_return;
  auto init = candidate->to_json();
  if (!init) co_return;
  // In relay-only mode a candidate that is not a relay one, such as "typ host", would tell the
  // member a direct address, so it is dropped before it reaches the outbox.
  if (relay_only && !passes_strict_relay(init->candidate)) {
    log()->warn("[voice ICE] STRICT RELAY: lokaliai neplatiname ne-relay peer={}", peer_id);
    co_return;
  }
  // A missing mid or line index is sent as JSON null, so both keys are present in every candidate
  // message.
  Json c{{"candidate", init->candidate},
         {"sdpMid", init->sdp_mid ? Json(*init->sdp_mid) : Json(nullptr)},
         {"sdpMLineIndex", init->sdp_mline_index ? Json(*init->sdp_mline_index) : Json(nullptr)}};
  outbox->push(Json{{"type", "ice-candidate"}, {"targetId", peer_id}, {"candidate", std::move(c)}});
}

asio::awaitable<void> start_voice_track_playback(std::string peer_id, std::shared_ptr<rtc::TrackRemote> track,
                                                 std::shared_ptr<rtc::RtpReceiver> receiver,
                                                 std::optional<std::string> output_label,
                                                 std::optional<std::filesystem::path> prefs_path,
                                                 std::shared_ptr<PeerMedia> peer,
                                                 std::shared_ptr<call_media::CallMedia> media) {
  // Checked before admission, so that a video track does not use up the member's one playback.
  if (track->kind() != rtc::RtpCodecType::Audio) co_return;
  auto incoming = std::make_shared<IncomingTrack>(track);
  // Admission comes before receive(): a refused track is neither received nor drained.
  if (!admit_member_track(peer_id, *peer, *media, std::move(incoming), std::move(output_label), std::move(prefs_path)))
    co_return;
  rtc::RtpReceiveParameters params;
  auto r = co_await receiver->receive(std::move(params));
  // A failure is only logged. The playback stays registered and goes when the member is taken
  // down.
  if (!r) log()->warn("[voice] receiver.receive: {}", r.error());
  webrtc_util::spawn_receiver_rtcp_drain(std::move(receiver));
}

asio::awaitable<void> watch_voice_ice_state(std::shared_ptr<Shell> app, std::string peer_id, std::string nickname,
                                            std::shared_ptr<AsyncChannel<VoiceReconnectRequest>> reconnect,
                                            std::weak_ptr<rtc::PeerConnection> connection,
                                            rtc::RtcIceConnectionState state) {
  log()->info("[voice ICE] connection state={} peer={}", rtc::ice_connection_state_name(state), peer_id);
  if (state == rtc::RtcIceConnectionState::Connected) {
    // The page clears the member's "reconnecting" mark (a first connect has none to clear).
    emit(app, events::kVoiceConnectionRestored, Json{{"peerId", peer_id}});
    co_return;
  }
  // Disconnected already asks for a rebuild, without waiting for Failed. If both arrive, two
  // requests are queued; once the first has replaced the connection, rebuild() finds the second
  // stale.
  if (state != rtc::RtcIceConnectionState::Disconnected && state != rtc::RtcIceConnectionState::Failed) co_return;
  emit(app, events::kVoiceConnectionDegraded,
       Json{{"peerId", peer_id}, {"state", std::string(rtc::ice_connection_state_name(state))}});
  // The rebuild is left to the signaling loop, because it closes this connection and changes the
  // map and the roster.
  reconnect->push(VoiceReconnectRequest{peer_id, nickname, std::move(connection)});
}

// ---- taking members down -------------------------------------------------------------------------

// Stops the member's playback (the flag, then waiting for its threads) and closes its connection.
asio::awaitable<void> take_down(VoicePeer peer, std::shared_ptr<call_media::CallMedia> media) {
  // The flag goes first, so that the playback is already ending when remove_remote_track() waits
  // for it.
  peer.closed->store(true);
  call_media::CallMedia::TrackId track = 0;
  {
    // Taking the id and leaving 0 under the mutex means mesh() no longer counts the member as
    // playing. The wait below happens outside the mutex, so nobody is held up by it. A member that
    // never sent audio has 0 here and skips the wait.
    std::lock_guard lk(peer.media->m);
    track = peer.media->track;
    peer.media->track = 0;
  }
  if (track != 0) media->remove_remote_track(track);
  auto r = co_await peer.connection->close();
  (void)r;  // a connection that fails to close is left to go with its last reference
}

// Empties the map (its write lock held by the caller) and takes every member down.
asio::awaitable<void> take_down_all(PeerMap& map, std::shared_ptr<call_media::CallMedia> media) {
  auto peers = std::move(map.peers);
  // A moved-from map is valid but its content is unspecified; clear() makes it surely empty for
  // whoever takes the lock next.
  map.peers.clear();
  for (auto& [id, peer] : peers) co_await take_down(peer, media);
}

// ---- connection set-up ---------------------------------------------------------------------------

asio::awaitable<Result<void>> connect_voice_peer(std::shared_ptr<rtc::Api> api, Loop* loop, std::string peer_id,
                                                 std::string nickname) {
  // Held until the return, across every await below, so nobody sees a half-built member and a
  // leave waits for the set-up to finish. Callers must not hold the map's lock, since it is taken
  // here.
  auto guard = co_await loop->peer_map->lock.lock();
  // An existing member counts as success and keeps its connection and its roster entry, so
  // repeated "peers" or "user-joined" messages do no harm.
  if (loop->peer_map->peers.contains(peer_id)) co_return Result<void>{};
  const bool offering = offers_to(loop->own_id, peer_id);
  rtc::RtcConfiguration config = *loop->config;
  auto created = co_await api->new_peer_connection(std::move(config));
  // From here on an error returns before the map and the roster are touched, so a failed member
  // appears in neither.
  if (!created) co_return fail("PC: " + created.error());
  std::shared_ptr<rtc::PeerConnection> pc = *created;
  auto closed = std::make_shared<std::atomic<bool>>(false);
  auto peer_media = std::make_shared<PeerMedia>();
  // VoicePeer and PeerMedia point to the same flag: take_down() sets it through the first, and the
  // playback was given it through the second.
  peer_media->closed = closed;

  // Added before the offer is made, so that the offer describes the audio. Every connection gets
  // the same track, so one capture feeds all members.
  auto sender = co_await pc->add_track(loop->local_track);
  if (!sender) co_return fail("add_track: " + sender.error());
  webrtc_util::spawn_sender_rtcp_drain(*sender);

  // The handlers are set before set_local_description(), which starts the gathering, so no early
  // candidate is missed. They capture copies and shared pointers instead of `loop`, because a
  // connection may still call them after the loop has ended.
  pc->on_ice_candidate([peer_id, outbox = loop->outbox, relay = loop->relay_only](std::optional<rtc::RtcIceCandidate> c) {
    return send_voice_candidate(peer_id, std::move(c), outbox, relay);
  });
  auto prefs = audio_prefs::audio_prefs_path();
  pc->on_track([peer_id, label = loop->output_label, prefs, peer_media, media = loop->media](
                   std::shared_ptr<rtc::TrackRemote> track, std::shared_ptr<rtc::RtpReceiver> receiver,
                   std::shared_ptr<rtc::RtpTransceiver>) {
    return start_voice_track_playback(peer_id, std::move(track), std::move(receiver), label, prefs, peer_media, media);
  });
  // The handler is stored in the connection it watches, so a strong pointer here would form a
  // cycle and keep the connection alive for good.
  pc->on_ice_connection_state_change([app = loop->app, peer_id, nickname, reconnect = loop->reconnect,
                                      weak = std::weak_ptr<rtc::PeerConnection>(pc)](rtc::RtcIceConnectionState s) {
    return watch_voice_ice_state(app, peer_id, nickname, reconnect, weak, s);
  });

  // Only the side with the lower id offers. The other one stops here with a prepared connection
  // and waits for the offer to reach handle_offer().
  if (offering) {
    auto offer = co_await pc->create_offer();
    if (!offer) co_return fail("Offer: " + offer.error());
    rtc::RtcSessionDescription local = *offer;
    auto set = co_await pc->set_local_description(std::move(local));
    if (!set) co_return fail("SLD: " + set.error());
    Json msg{{"type", "offer"}, {"targetId", peer_id}, {"offer", Json{{"type", "offer"}, {"sdp", offer->sdp}}}};
    if (!loop->outbox->push(std::move(msg))) co_return fail("Send: channel closed");
  }
  // Map and roster are filled together and last, once nothing can fail any more.
  loop->peer_map->peers.emplace(peer_id, VoicePeer{pc, closed, peer_media});
  loop->roster.push_back(VoiceRosterEntry{peer_id, nickname});
  co_return Result<void>{};
}

// ---- messages ------------------------------------------------------------------------------------

void emit_voice_peers_changed(const Loop& loop) {
  emit(loop.app, events::kVoicePeersChanged, voice_roster_json(loop.roster));
}

// Three cases: an unknown member is connected first; a connection still without a remote
// description takes this offer; one that already has a description is taken down and built anew.
// The offer is then applied and answered.
asio::awaitable<void> handle_offer(Loop* loop, std::shared_ptr<rtc::Api> api, std::string from, std::string sdp,
                                   std::string nickname) {
  bool present = false;
  bool replaced = false;
  {
    // Members offer once per connection: an offer to a connection that has one already comes from
    // a connection the member rebuilt, and this side's goes with the old one.
    auto g = co_await loop->peer_map->lock.lock();
    auto it = loop->peer_map->peers.find(from);
    // A remote description means that an offer or an answer was already applied to this
    // connection, so this offer cannot be its first.
    if (it != loop->peer_map->peers.end() && it->second.connection->remote_description()) {
      // Moved out and erased before the await, so the map no longer lists a connection that is
      // being closed.
      VoicePeer old = std::move(it->second);
      loop->peer_map->peers.erase(it);
      co_await take_down(std::move(old), loop->media);
      remove_from_roster(loop->roster, from);
      replaced = true;
      log()->info("[voice] a new offer from {}: its connection is replaced", from);
      // Given up for the member's new one: to the page, as if it had gone disconnected here too.
      emit(loop->app, events::kVoiceConnectionDegraded, Json{{"peerId", from}, {"state", "Disconnected"}});
    } else {
      present = it != loop->peer_map->peers.end();
    }
  }
  if (!present) {
    // The exclusive lock had to be released above, because connect_voice_peer() takes it itself.
    auto r = co_await connect_voice_peer(api, loop, from, nickname);
    (void)r;
    if (replaced) emit_voice_peers_changed(*loop);
  }
  // Reading the map needs the shared lock only. It is kept through the whole exchange, so a leave
  // cannot close the connection halfway. The member is looked up again because connecting may have
  // failed.
  auto g = co_await loop->peer_map->lock.lock_shared();
  auto it = loop->peer_map->peers.find(from);
  if (it == loop->peer_map->peers.end()) co_return;
  std::shared_ptr<rtc::PeerConnection> pc = it->second.connection;
  auto desc = rtc::RtcSessionDescription::offer(std::move(sdp));
  if (!desc) co_return;
  rtc::RtcSessionDescription remote = std::move(*desc);
  // The order is fixed: an answer can be created only once the remote offer is set, and it is sent
  // only after it was applied here. An error at any step ends the exchange without an answer.
  auto set = co_await pc->set_remote_description(std::move(remote));
  if (!set) co_return;
  auto answer = co_await pc->create_answer();
  if (!answer) co_return;
  rtc::RtcSessionDescription local = *answer;
  auto applied = co_await pc->set_local_description(std::move(local));
  if (!applied) co_return;
  loop->outbox->push(
      Json{{"type", "answer"}, {"targetId", from}, {"answer", Json{{"type", "answer"}, {"sdp", answer->sdp}}}});
}

asio::awaitable<void> handle_answer(Loop* loop, std::string from, std::string sdp) {
  // The shared lock keeps the connection in the map until the answer is applied. An answer from a
  // member without a connection is dropped.
  auto g = co_await loop->peer_map->lock.lock_shared();
  auto it = loop->peer_map->peers.find(from);
  if (it == loop->peer_map->peers.end()) co_return;
  std::shared_ptr<rtc::PeerConnection> pc = it->second.connection;
  auto desc = rtc::RtcSessionDescription::answer(std::move(sdp));
  if (!desc) co_return;
  rtc::RtcSessionDescription remote = std::move(*desc);
  auto r = co_await pc->set_remote_description(std::move(remote));
  (void)r;
}

asio::awaitable<void> handle_candidate(Loop* loop, std::string from, rtc::RtcIceCandidateInit init) {
  auto g = co_await loop->peer_map->lock.lock_shared();
  auto it = loop->peer_map->peers.find(from);
  if (it == loop->peer_map->peers.end()) co_return;
  std::shared_ptr<rtc::PeerConnection> pc = it->second.connection;
  auto r = co_await pc->add_ice_candidate(std::move(init));
  (void)r;  // early candidates are not kept: the remote description may not be set yet
}

// A member not in the map returns early, so a repeated "user-left" raises no second event.
asio::awaitable<void> handle_user_left(Loop* loop, std::string user_id) {
  auto g = co_await loop->peer_map->lock.lock();
  auto it = loop->peer_map->peers.find(user_id);
  if (it == loop->peer_map->peers.end()) co_return;
  VoicePeer peer = std::move(it->second);
  loop->peer_map->peers.erase(it);
  co_await take_down(std::move(peer), loop->media);
  // Has to come before the events, because the peers-changed event is built from the roster.
  remove_from_roster(loop->roster, user_id);
  emit(loop->app, events::kVoiceUserLeft, Json{{"userId", user_id}});
  emit_voice_peers_changed(*loop);
}

// Dispatches one signaling frame by its "type". Text that is not a JSON object, a type not listed
// here and a message without its required fields are ignored and do not end the session.
asio::awaitable<void> handle_text(Loop* loop, std::string text) {
  Json msg = parse_json_value(text);
  if (msg.is_discarded() || !msg.is_object()) co_return;
  auto api = fresh_api(*loop);
  const std::string type = text_or(msg, "type", "");
  if (type == "peers" || type == "joined") {
    const Json* peers = object_at(msg, "peers");
    if (peers && peers->is_array()) {
      for (const auto& p : *peers) {
        std::string id = text_or(p, "id", "");
        // The list may name this member too; it must not connect to itself. An entry without a
        // usable id is skipped and the others are still handled.
        if (id.empty() || id == loop->own_id) continue;
        std::string nickname = text_or(p, "nickname", "?");
        auto r = co_await connect_voice_peer(api, loop, std::move(id), std::move(nickname));
        (void)r;
      }
    }
    // Sent once after the whole list, not per member. Members whose connection failed are missing
    // from it, as they never entered the roster.
    emit_voice_peers_changed(*loop);
  } else if (type == "user-joined") {
    std::string id = text_or(msg, "userId", "");
    if (id.empty() || id == loop->own_id) co_return;
    std::string nickname = text_or(msg, "nickname", "?");
    auto r = co_await connect_voice_peer(api, loop, id, nickname);
    (void)r;
    emit(loop->app, events::kVoiceUserJoined, Json{{"userId", id}, {"nickname", nickname}});
    emit_voice_peers_changed(*loop);
  } else if (type == "user-left") {
    std::string id = text_or(msg, "userId", "");
    co_await handle_user_left(loop, std::move(id));
  } else if (type == "offer") {
    std::string from = text_or(msg, "fromId", "");
    const Json* offer = object_at(msg, "offer");
    // A missing or malformed "offer" gives an empty text, which the next check drops.
    std::string sdp = offer ? text_or(*offer, "sdp", "") : "";
    if (from.empty() || sdp.empty()) co_return;
    std::string nickname = text_or(msg, "nickname", "?");
    co_await handle_offer(loop, api, std::move(from), std::move(sdp), std::move(nickname));
  } else if (type == "answer") {
    std::string from = text_or(msg, "fromId", "");
    const Json* answer = object_at(msg, "answer");
    std::string sdp = answer ? text_or(*answer, "sdp", "") : "";
    if (from.empty() || sdp.empty()) co_return;
    co_await handle_answer(loop, from, sdp);
  } else if (type == "ice-candidate") {
    std::string from = text_or(msg, "fromId", "");
    const Json* c = object_at(msg, "candidate");
    if (from.empty() || !c || !c->is_object()) co_return;
    const Json* line = object_at(*c, "candidate");
    if (!line || !line->is_string()) co_return;
    rtc::RtcIceCandidateInit init;
    init.candidate = line->get<std::string>();
    if (const Json* mid = object_at(*c, "sdpMid"); mid && mid->is_string()) init.sdp_mid = mid->get<std::string>();
    // A negative or fractional index leaves the field unset. Larger values keep their low 16 bits:
    // 65537 becomes 1.
    if (const Json* idx = object_at(*c, "sdpMLineIndex"); idx && idx->is_number_unsigned())
      init.sdp_mline_index = static_cast<uint16_t>(idx->get<uint64_t>() & 0xffff);
    co_await handle_candidate(loop, from, std::move(init));
  }
}

// Replaces a degraded connection: takes the old one down, then connects again under the same id
// and nickname. The side with the lower id sends a new offer; the other waits for one.
asio::awaitable<void> rebuild(Loop* loop, VoiceReconnectRequest req) {
  auto api = fresh_api(*loop);
  {
    // Confined to this block, since connect_voice_peer() below takes the same lock.
    auto g = co_await loop->peer_map->lock.lock();
    auto it = loop->peer_map->peers.find(req.peer_id);
    // Replaced since it degraded (the member's own rebuild reached this side first): nothing to do.
    if (it != loop->peer_map->peers.end() && it->second.connection != req.connection.lock()) co_return;
    if (it != loop->peer_map->peers.end()) {
      VoicePeer peer = std::move(it->second);
      loop->peer_map->peers.erase(it);
      co_await take_down(std::move(peer), loop->media);
    }
  }
  // connect_voice_peer() appends an entry, so the old one has to go first or the member would be
  // listed twice.
  remove_from_roster(loop->roster, req.peer_id);
  auto r = co_await connect_voice_peer(api, loop, req.peer_id, req.nickname);
  (void)r;
  emit_voice_peers_changed(*loop);
}

// Feeds the socket's items to the loop until the stream ends.
asio::awaitable<void> read_items(ws::Reader reader, std::shared_ptr<AsyncChannel<ws::Item>> inbox) {
  for (;;) {
    ws::Item item = co_await reader.next();
    const bool last = item.kind == ws::Item::Kind::Close || item.kind == ws::Item::Kind::End;
    // The closing item is pushed before the reader stops, because it is what tells the loop to
    // end. A refused push means that exit_loop() has closed the inbox.
    if (!inbox->push(std::move(item)) || last) co_return;
  }
}

}  // namespace

// ---- the slot ------------------------------------------------------------------------------------

VoiceSessionSlot::VoiceSessionSlot(VoiceSlotOptions options) : options_(std::move(options)) {}

VoiceSessionSlot::~VoiceSessionSlot() = default;

// The shared lock waits for a join or leave in progress, so the answer is never a half-made
// session.
asio::awaitable<Json> VoiceSessionSlot::snapshot() {
  auto g = co_await lock_.lock_shared();
  if (!session_) co_return native_media::no_voice_state();
  co_return Json{{"active", true}, {"roomId", session_->room_id}, {"userId", session_->user_id},
                 {"nickname", session_->nickname}};
}

asio::awaitable<std::shared_ptr<call_media::CallMedia>> VoiceSessionSlot::media() {
  auto g = co_await lock_.lock_shared();
  if (!session_) co_return nullptr;
  co_return session_->media;
}

asio::awaitable<MeshView> VoiceSessionSlot::mesh() {
  std::shared_ptr<PeerMap> map;
  std::shared_ptr<call_media::CallMedia> media;
  {
    // The pointers are copied and the slot's lock released before the map's is awaited, so a long
    // connection set-up does not hold up the slot through this call.
    auto g = co_await lock_.lock_shared();
    if (!session_) co_return MeshView{};
    map = session_->peer_map;
    media = session_->media;
  }
  MeshView v;
  auto g = co_await map->lock.lock_shared();
  for (auto& [id, p] : map->peers) {
    ++v.connections;
    const auto st = p.connection->ice_connection_state();
    if (st == rtc::RtcIceConnectionState::Connected || st == rtc::RtcIceConnectionState::Completed) ++v.connected;
    // `track` is written by the track handler under this mutex, not under the map's lock.
    std::lock_guard lk(p.media->m);
    if (p.media->track != 0) ++v.playing;
  }
  v.media_tracks = media->remote_tracks();
  co_return v;
}

asio::awaitable<Result<void>> VoiceSessionSlot::join(std::shared_ptr<Shell> app, VoiceJoinArgs args) {
  // Held from the check until the session is stored, across the socket's connect. A second join
  // waits and then finds the session; a leave waits and then ends it.
  auto guard = co_await lock_.lock();
  if (session_) co_return fail("Jau prisijungęs prie kanalo");
  const audio_prefs::DeviceLabels labels = audio_prefs::read_device_labels();

  rtc::RtcConfiguration ice;
  if (options_.ice_servers) ice = co_await options_.ice_servers(args.relay_only, args.stun_only);
  log()->info("[voice] ICE relay_only={} stun_only={} (auth TURN kaip DM)", args.relay_only, args.stun_only);
  auto config = std::make_shared<const rtc::RtcConfiguration>(std::move(ice));

  // The service checks the member's token at the upgrade, as for the signaling socket.
  ws::ConnectOptions opts;
  // A token from the options wins over the signed-in session's. With neither, the upgrade goes out
  // without one.
  if (options_.bearer_token) {
    opts.bearer_token = options_.bearer_token;
  } else if (auto auth = auth_session_snapshot(); auth && !auth->token.empty()) {
    opts.bearer_token = auth->token;
  }
  std::string url = voice_websocket_url(args.signaling_url);
  asio::any_io_executor ws_ex = runtime_executor();
  auto connected = co_await ws::connect(ws_ex, std::move(url), std::move(opts));
  if (!connected) co_return fail("WS: " + connected.error());
  ws::Halves halves = ws::split(std::move(*connected));

  // Invalid UTF-8, for instance in a nickname, is replaced; the default handling in dump() would
  // throw.
  std::string join_frame =
      Json{{"type", "join"}, {"roomId", args.room_id}, {"userId", args.user_id}, {"nickname", args.nickname}}.dump(
          -1, ' ', false, Json::error_handler_t::replace);
  // Written directly, before the loop and its outbox exist, so the join is the first frame on the
  // socket.
  auto sent = co_await halves.writer.send_text(std::move(join_frame));
  if (!sent) {
    // Nothing has been stored or started yet, so closing the transport is all the clean-up needed.
    halves.writer.close_transport();
    co_return fail("WS send: " + sent.error());
  }

  // The signaling loop runs here and relies on one handler at a time.
  auto ex = options_.executor ? *options_.executor : asio::make_strand(runtime_executor());
  auto wake = std::make_shared<Wake>(ex);
  auto loop = std::make_shared<Loop>();
  loop->app = app;
  loop->own_id = args.user_id;
  loop->output_label = labels.output;
  loop->wake = wake;
  loop->reconnect = std::make_shared<AsyncChannel<VoiceReconnectRequest>>(wake);
  loop->outbox = std::make_shared<AsyncChannel<Json>>(wake);
  loop->inbox = std::make_shared<AsyncChannel<ws::Item>>(wake);
  loop->writer = halves.writer;
  loop->reader = halves.reader;
  loop->peer_map = std::make_shared<PeerMap>();
  loop->local_track = rtc::TrackLocalStaticSample::create(
      rtc::RtpCodecCapability{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, "voice-audio", "voice-stream");
  loop->config = config;
  loop->relay_only = args.relay_only;
  loop->setting_engine = options_.setting_engine;
  // Connections built on a given engine share the loop's executor, replacing whichever one the
  // engine had.
  if (loop->setting_engine) loop->setting_engine->set_executor(ex);

  auto capture_stop = std::make_shared<std::atomic<bool>>(false);
  // The members' decode tasks run where a call's do, off the workers: taking a member's playback
  // down waits for its task, and the loop that does so runs on a worker.
  auto media = std::make_shared<call_media::CallMedia>(playback_pool().get_executor());
  // Every member plays through one output stream: a stream per member cost a sound-server wake-up
  // per member and period.
  media->use_output_mix();
  media->pace_media_thread();
  // Without a mute flag from the caller the capture gets one of its own that starts as not muted.
  call_audio::CaptureControl control{capture_stop, args.mute ? args.mute : std::make_shared<std::atomic<bool>>(false),
                                     nullptr, nullptr, nullptr};
  call_audio::CaptureSettings settings{true, labels.input, audio_prefs::read_input_volume(),
                                       audio_prefs::read_noise_suppression()};
  // The capture writes to the same local track that connect_voice_peer() adds to each connection,
  // so it can start before there are any members.
  media->start_capture(std::make_shared<OutgoingTrack>(loop->local_track), std::move(control), std::move(settings));
  loop->media = media;

  // The session and the loop share the map, outbox and media. It is stored before the loop starts,
  // so that exit_loop() finds it even if the socket closes at once.
  session_ = VoiceChannelSession{app,          args.room_id,  args.user_id,  args.nickname, loop->peer_map,
                                 loop->local_track, capture_stop, loop->outbox, media};
  guard.release();

  // Counted before the spawn, so loops_alive() includes a loop that has not run yet; the end of
  // exit_loop() takes it back.
  loops_alive_.fetch_add(1);
  spawn(ex, run_voice_signaling(loop), kLogTarget);
  co_return Result<void>{};
}

// Ends the session but not its loop, which still has to send the leave frame and runs on until the
// socket ends or a send fails. The slot's lock is kept to the end, so a new join waits until the
// old media has finished. Without a session it does nothing.
asio::awaitable<void> VoiceSessionSlot::leave() {
  auto guard = co_await lock_.lock();
  if (!session_) co_return;
  // The session is moved out and the slot emptied first, so exit_loop() will not end the same
  // session again.
  VoiceChannelSession s = std::move(*session_);
  session_.reset();
  s.capture_stop->store(true);
  s.media->stop_capture();
  s.outbox->push(Json{{"type", "leave"}});
  {
    // Waits for a message handler that is still working on a connection.
    auto g = co_await s.peer_map->lock.lock();
    co_await take_down_all(*s.peer_map, s.media);
    co_await end_media_off_workers(s.media);
    emit(s.app, events::kVoiceDisconnected, Json::object());
  }
}

asio::awaitable<void> VoiceSessionSlot::run_voice_signaling(std::shared_ptr<Loop> loop) {
  // Keeps the slot alive while the loop runs. The slot must therefore be owned by a shared_ptr, or
  // this throws std::bad_weak_ptr.
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  spawn(ex, read_items(loop->reader, loop->inbox), kLogTarget);
  for (;;) {
    const int start = random_start();
    bool handled = false;
    bool ended = false;
    // Tries the three sources in a circle from the random start and stops at the first that has an
    // item: a start of 2 tries inbox, reconnect, outbox. One item per turn, then a new start, so a
    // busy source cannot shut out the others.
    for (int k = 0; k < 3 && !handled; ++k) {
      const int source = (start + k) % 3;
      if (source == 0) {
        auto req = loop->reconnect->try_pop();
        if (!req) continue;
        handled = true;
        co_await rebuild(loop.get(), std::move(*req));
      } else if (source == 1) {
        auto value = loop->outbox->try_pop();
        if (!value) continue;
        handled = true;
        std::string frame = value->dump(-1, ' ', false, Json::error_handler_t::replace);
        auto sent = co_await loop->writer.send_text(std::move(frame));
        // A failed send ends the session, as the end of the stream does.
        if (!sent) ended = true;
      } else {
        auto item = loop->inbox->try_pop();
        if (!item) continue;
        handled = true;
        // The client answers pings itself (RFC 6455 section 5.5.3); they never end the session.
        if (item->kind == ws::Item::Kind::Text && !item->oversize) {
          co_await handle_text(loop.get(), std::move(item->data));
        } else if (item->kind != ws::Item::Kind::Text) {
          ended = true;
        }
      }
    }
    if (ended) break;
    // Reached with nothing handled only if all three channels were empty in this turn.
    if (!handled) co_await loop->wake->wait();
  }
  co_await exit_loop(loop);
}

asio::awaitable<void> VoiceSessionSlot::exit_loop(std::shared_ptr<Loop> loop) {
  // Late candidates, rebuild requests and frames of this loop go nowhere from now on.
  loop->outbox->close();
  loop->reconnect->close();
  loop->inbox->close();
  {
    auto guard = co_await lock_.lock();
    // After a leave the slot may be empty or already hold a newer session. Comparing the map
    // pointers makes sure that this loop ends its own session only.
    if (session_ && session_->peer_map == loop->peer_map) {
      VoiceChannelSession s = std::move(*session_);
      session_.reset();
      // The socket ended without a leave, so the steps of leave() are done here, except for the
      // leave frame, which could no longer be sent.
      s.capture_stop->store(true);
      s.media->stop_capture();
      {
        auto g = co_await s.peer_map->lock.lock();
        co_await take_down_all(*s.peer_map, s.media);
      }
      co_await end_media_off_workers(s.media);
      emit(s.app, events::kVoiceDisconnected, Json::object());
    }
  }
  // Members connected after a leave landed in a map nobody else looks at any more.
  {
    auto g = co_await loop->peer_map->lock.lock();
    co_await take_down_all(*loop->peer_map, loop->media);
  }
  co_await end_media_off_workers(loop->media);
  loop->writer.close_transport();
  // The very last step: once loops_alive() no longer counts this loop, its connections and media
  // have been taken down.
  loops_alive_.fetch_sub(1);
}

}  // namespace quillamar::voice_channel
