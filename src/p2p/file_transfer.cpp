/*
 * Answers the page's peer-to-peer file commands and applies the answers that peers send to offers.
 * Starting and accepting a transfer check their arguments and then refuse with the disabled text.
 * The other commands and apply_file_accept work on process-wide maps, which are read here apart
 * from one erase on reject. Connections are copied out of their map as shared pointers first, so
 * the slow work on them happens outside the slot.
 */
#include "p2p/file_transfer.hpp"

#include "base/runtime.hpp"
#include "base/spawn.hpp"
#include "p2p/signaling.hpp"

namespace quillamar::p2p {
namespace {

namespace asio = boost::asio;

// The same message serves for declining a received offer and for aborting a sent one.
Json file_reject(std::string target_id, std::string offer_id) {
  return {{"type", "file-reject"}, {"targetId", std::move(target_id)}, {"offerId", std::move(offer_id)}};
}

// The parameters are taken by value because the task outlives its caller: the coroutine itself
// must own the connection and the candidate until the call ends.
asio::awaitable<void> add_p2p_candidate_task(std::shared_ptr<rtc::PeerConnection> pc, rtc::RtcIceCandidateInit c) {
  auto r = co_await pc->add_ice_candidate(std::move(c));
  (void)r;  // neither logged nor reported
}

asio::awaitable<void> apply_p2p_answer_task(std::shared_ptr<rtc::PeerConnection> pc, rtc::RtcSessionDescription d) {
  auto r = co_await pc->set_remote_description(std::move(d));
  (void)r;
}

}  // namespace

// Keyed by offer id. A record also names the peer the offer was made to, which apply_file_accept
// compares with the answer's sender.
SharedSlot<std::map<std::string, P2pTransferRecord>>& p2p_senders() {
  static SharedSlot<std::map<std::string, P2pTransferRecord>> m;
  return m;
}
// Keyed by offer id as well, but holding just the connection.
SharedSlot<std::map<std::string, std::shared_ptr<rtc::PeerConnection>>>& p2p_receivers() {
  static SharedSlot<std::map<std::string, std::shared_ptr<rtc::PeerConnection>>> m;
  return m;
}
// Keyed by the peer's id, unlike the two maps above.
SharedSlot<std::map<std::string, std::string>>& p2p_offer_by_peer() {
  static SharedSlot<std::map<std::string, std::string>> m;
  return m;
}

// Finds the sender's connection for the offer and sets the peer's answer on it in the background.
// An unknown offer, an unusable answer or a wrong sender ends the call silently, as there is no
// result to report through.
void apply_file_accept(const std::string& from_id, const std::string& offer_id, const Json& answer) {
  // The order of the tests matters: the member may be looked up only once the answer is known to
  // be an object that has it. Anything else becomes empty text and stops below.
  std::string sdp = answer.is_object() && answer.contains("sdp") && answer["sdp"].is_string() ? answer["sdp"].get<std::string>() : "";
  auto pc = p2p_senders().read([&](const auto& m) -> std::shared_ptr<rtc::PeerConnection> {
    auto it = m.find(offer_id);
    // An answer counts only from the peer the offer was made to, so another peer's message with
    // the same offer id changes nothing.
    if (it == m.end() || it->second.target_peer_id != from_id) return nullptr;
    return it->second.peer_connection;
  });
  if (!pc || sdp.empty()) return;
  auto desc = rtc::RtcSessionDescription::answer(std::move(sdp));
  if (!desc) return;
  spawn(runtime_executor(), apply_p2p_answer_task(std::move(pc), std::move(*desc)), kLogTarget);
}

// Arguments are read in a fixed order and the first bad one decides the error, so the page sees
// the disabled text only after a well-formed request.
asio::awaitable<CommandResult> cmd_p2p_send_start(Invocation inv) {
  auto file_path = args::text(inv, "filePath");
  if (!file_path) co_return fail(file_path.error());
  auto file_name = args::text(inv, "fileName");
  if (!file_name) co_return fail(file_name.error());
  auto file_size = args::u64(inv, "fileSize");
  if (!file_size) co_return fail(file_size.error());
  auto target_id = args::text(inv, "targetId");
  if (!target_id) co_return fail(target_id.error());
  auto stun_only = args::boolean(inv, "stunOnly");
  if (!stun_only) co_return fail(stun_only.error());
  auto relay_only = args::boolean(inv, "relayOnly");
  if (!relay_only) co_return fail(relay_only.error());
  auto auth_host = args::opt_text(inv, "authHost");
  if (!auth_host) co_return fail(auth_host.error());
  auto auth_url = args::opt_text(inv, "authUrl");
  if (!auth_url) co_return fail(auth_url.error());
  auto auth_token = args::opt_text(inv, "authToken");
  if (!auth_token) co_return fail(auth_token.error());
  auto client_send_id = args::opt_text(inv, "clientSendId");
  if (!client_send_id) co_return fail(client_send_id.error());
  // Stops the build if the flag is turned off while this command still only refuses.
  static_assert(P2P_FILE_TRANSFER_DISABLED, "the native transfer is not built");
  co_return fail(std::string(kFileTransferDisabled));
}

// Follows the same pattern as the send command: argument errors come first, then the refusal, with
// no map changed and nothing sent to the peer.
asio::awaitable<CommandResult> cmd_p2p_receive_accept(Invocation inv) {
  auto from_id = args::text(inv, "fromId");
  if (!from_id) co_return fail(from_id.error());
  auto offer_id = args::text(inv, "offerId");
  if (!offer_id) co_return fail(offer_id.error());
  auto offer_sdp = args::text(inv, "offerSdp");
  if (!offer_sdp) co_return fail(offer_sdp.error());
  auto offer_type = args::text(inv, "offerType");
  if (!offer_type) co_return fail(offer_type.error());
  auto file_name = args::text(inv, "fileName");
  if (!file_name) co_return fail(file_name.error());
  auto file_size = args::u64(inv, "fileSize");
  if (!file_size) co_return fail(file_size.error());
  auto stun_only = args::boolean(inv, "stunOnly");
  if (!stun_only) co_return fail(stun_only.error());
  auto relay_only = args::boolean(inv, "relayOnly");
  if (!relay_only) co_return fail(relay_only.error());
  auto auth_host = args::opt_text(inv, "authHost");
  if (!auth_host) co_return fail(auth_host.error());
  auto auth_url = args::opt_text(inv, "authUrl");
  if (!auth_url) co_return fail(auth_url.error());
  auto auth_token = args::opt_text(inv, "authToken");
  if (!auth_token) co_return fail(auth_token.error());
  co_return fail(std::string(kFileTransferDisabled));
}

asio::awaitable<CommandResult> cmd_p2p_receive_reject(Invocation inv) {
  auto from_id = args::text(inv, "fromId");
  if (!from_id) co_return fail(from_id.error());
  auto offer_id = args::text(inv, "offerId");
  if (!offer_id) co_return fail(offer_id.error());
  // Erasing an absent key does nothing, so a repeated reject is harmless here and still sends its
  // message.
  p2p_offer_by_peer().update([&](auto& m) { m.erase(*from_id); });
  send_signaling_json(file_reject(*from_id, *offer_id));
  co_return OrderedJson(nullptr);
}

// Aborting an unknown offer succeeds with null, so the page may abort twice or after the transfer
// has ended. For a known one the peer is told first, then the flag is set and the connection
// closed.
asio::awaitable<CommandResult> cmd_p2p_abort_send(Invocation inv) {
  auto offer_id = args::text(inv, "offerId");
  if (!offer_id) co_return fail(offer_id.error());
  auto silent = args::opt_boolean(inv, "silent");
  if (!silent) co_return fail(silent.error());
  // The record is copied because the close below is awaited, and the slot must not be held across
  // that wait. The copy still points to the shared cancel flag.
  auto record = p2p_senders().read([&](const auto& m) -> std::optional<P2pTransferRecord> {
    auto it = m.find(*offer_id);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
  if (!record) co_return OrderedJson(nullptr);
  // A missing silent argument counts as false, so the peer is told by default.
  if (!silent->value_or(false)) send_signaling_json(file_reject(record->target_peer_id, *offer_id));
  // The flag tells the transfer's owner to stop; the record stays for it to remove.
  record->cancel->store(true);
  // A record may not have a connection yet. The result of closing is dropped, and the abort
  // succeeds either way.
  if (record->peer_connection) {
    auto closed = co_await record->peer_connection->close();
    (void)closed;
  }
  co_return OrderedJson(nullptr);
}

// Null means the candidate was handed to a background task, not that the connection took it: a
// later failure is not reported to the page.
asio::awaitable<CommandResult> cmd_p2p_add_ice_candidate(Invocation inv) {
  auto offer_id = args::text(inv, "offerId");
  if (!offer_id) co_return fail(offer_id.error());
  auto candidate = args::text(inv, "candidate");
  if (!candidate) co_return fail(candidate.error());
  auto sdp_mid = args::opt_text(inv, "sdpMid");
  if (!sdp_mid) co_return fail(sdp_mid.error());
  auto index = args::opt_u16(inv, "sdpMlineIndex");
  if (!index) co_return fail(index.error());
  // Only receiving connections are searched, so an offer id known just to the senders map gives
  // the error below.
  auto pc = p2p_receivers().read([&](const auto& m) -> std::shared_ptr<rtc::PeerConnection> {
    auto it = m.find(*offer_id);
    return it == m.end() ? nullptr : it->second;
  });
  if (!pc) co_return fail("Gavėjas nerastas");
  rtc::RtcIceCandidateInit init{std::move(*candidate), std::move(*sdp_mid), *index, std::nullopt};
  spawn(runtime_executor(), add_p2p_candidate_task(std::move(pc), std::move(init)), kLogTarget);
  co_return OrderedJson(nullptr);
}

}  // namespace quillamar::p2p
