#pragma once
// The native side of direct file transfer: five commands and three process-wide maps of transfers
// in progress. The native transfer is switched off at build time (P2P_FILE_TRANSFER_DISABLED):
// the two commands that would start one read their arguments and refuse, so the maps stay empty;
// the other three still work against the maps and still send their signaling messages.
#include <atomic>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <rtc/peer_connection.hpp>

#include "base/command.hpp"
#include "base/shared_slot.hpp"

namespace quillamar::p2p {

inline constexpr bool P2P_FILE_TRANSFER_DISABLED = true;
inline constexpr std::string_view kFileTransferDisabled =
    "P2P failų siuntimas išjungtas (žr. p2p P2P_FILE_TRANSFER_DISABLED).";

struct P2pTransferRecord {
  std::string target_peer_id;
  std::shared_ptr<rtc::PeerConnection> peer_connection;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

SharedSlot<std::map<std::string, P2pTransferRecord>>& p2p_senders();
SharedSlot<std::map<std::string, std::shared_ptr<rtc::PeerConnection>>>& p2p_receivers();
SharedSlot<std::map<std::string, std::string>>& p2p_offer_by_peer();

// A "file-accept" from `from_id`: applied to the outgoing transfer with that offer id when its
// target is that peer and the answer's SDP reads; nothing otherwise. Never emits or replies.
void apply_file_accept(const std::string& from_id, const std::string& offer_id, const Json& answer);

boost::asio::awaitable<CommandResult> cmd_p2p_send_start(Invocation inv);
boost::asio::awaitable<CommandResult> cmd_p2p_receive_accept(Invocation inv);
boost::asio::awaitable<CommandResult> cmd_p2p_receive_reject(Invocation inv);
boost::asio::awaitable<CommandResult> cmd_p2p_abort_send(Invocation inv);
boost::asio::awaitable<CommandResult> cmd_p2p_add_ice_candidate(Invocation inv);

}  // namespace quillamar::p2p
