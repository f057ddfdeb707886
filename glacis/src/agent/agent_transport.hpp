#pragma once
// IceConn: the agent's packet connection over the selected candidate pair, on which the secure
// transport above runs. Sends go out on the selected pair or, before selection, on the best pair
// whose check has succeeded; never to an address that has not answered a check. Receives are the
// non-STUN packets that arrived from known remote candidates.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/agent_internal.hpp"
#include "agent/packet_buffer.hpp"
#include "util/async.hpp"

namespace glacis {

class IceConn {
 public:
  IceConn() : receive_buffer(RECEIVE_BUFFER_LIMIT) {}

  PacketBuffer receive_buffer;
  // When set, takes the datagrams that would go into receive_buffer, as they arrive.
  util::HandlerSlot<void(std::span<std::uint8_t>)> packet_sink;
  util::Swappable<CandidatePair> selected_pair;
  std::mutex checklist_m;
  std::vector<PairPtr> checklist;
  std::atomic<bool> closed{false};
  std::atomic<std::uint64_t> bytes_received{0};
  std::atomic<std::uint64_t> bytes_sent{0};
  // Payloads accepted while no usable pair existed: reported, never sent.
  std::atomic<std::uint64_t> bytes_dropped{0};

  // The Succeeded pair of highest priority (earliest on a tie).
  PairPtr best_valid_pair();
  // The not-Failed pair of highest priority (earliest on a tie).
  PairPtr best_available_pair();

  boost::asio::awaitable<IoResult<void>> connect(net::SocketAddr);  // "Not applicable"
  // One packet into `buf`; use at least RECEIVE_MTU bytes so no datagram is cut ("buffer: short").
  boost::asio::awaitable<IoResult<std::size_t>> recv(std::span<std::uint8_t> buf);
  boost::asio::awaitable<IoResult<std::pair<std::size_t, net::SocketAddr>>> recv_from(std::span<std::uint8_t> buf);
  boost::asio::awaitable<IoResult<std::size_t>> send(std::span<const std::uint8_t> data);
  // send() at once on the calling thread; none when the pair's socket would have to wait for it.
  std::optional<IoResult<std::size_t>> try_send(std::span<const std::uint8_t> data);
  boost::asio::awaitable<IoResult<std::size_t>> send_to(std::span<const std::uint8_t>, net::SocketAddr);
  IoResult<net::SocketAddr> local_addr() const;
  std::optional<net::SocketAddr> remote_addr() const;
  boost::asio::awaitable<IoResult<void>> close();  // changes nothing: the agent's close ends it

 private:
  PairPtr pair_for_send(std::size_t bytes);
  void note_sent(const PairPtr& p, std::size_t bytes);
};

// Sends the bytes from the pair's local candidate to its remote candidate.
boost::asio::awaitable<IceResult<std::size_t>> pair_write(PairPtr pair, std::vector<std::uint8_t> bytes);

}  // namespace glacis
