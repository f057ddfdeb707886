#pragma once
// A STUN client transaction over a packet connection (RFC 8489 §6.2.1): the request is sent, then
// resent while no answer has come, the wait doubling each time from RTO; after the Rc-th send the
// client waits Rm × RTO more and gives up. Times run on the facility's clock, so the virtual network
// with its fake clock exercises the whole schedule without waiting.
//
// The connection is the caller's and is used by one transaction at a time: every datagram that
// arrives meanwhile is read here. Datagrams from another source, datagrams that are not STUN and STUN
// messages of another transaction are passed over; a datagram from the server that claims to be STUN
// but does not decode ends the transaction with a Decode error. The answer's class is not examined:
// success and error responses both complete the transaction.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/net.hpp"
#include "stun/message.hpp"

namespace glacis::stun {

struct Retransmit {
  // RFC 8489 §6.2.1 defaults: RTO 500 ms, Rc 7, Rm 16 (39.5 s in all).
  std::chrono::milliseconds rto{500};
  unsigned rc = 7;  // number of sends, at least 1
  unsigned rm = 16;  // the wait after the last send, in units of RTO
  // One send and a single wait: no retransmission within `wait`.
  static Retransmit once(std::chrono::milliseconds wait) { return {wait, 1, 1}; }
  // The offset from the first send at which the transaction gives up.
  std::chrono::milliseconds total() const;
};

enum class TransactErrorKind : std::uint8_t { Send, Receive, Timeout, Decode };

struct TransactError {
  TransactErrorKind kind;
  std::string text;  // Timeout: "deadline has elapsed"
};

template <class T>
using TransactResult = std::expected<T, TransactError>;

// Receive buffer for answers; larger datagrams are cut and then do not decode.
inline constexpr std::size_t kAnswerBufferSize = 1280;

boost::asio::awaitable<TransactResult<Message>> transact(std::shared_ptr<net::PacketConn> conn,
                                                         std::shared_ptr<net::Clock> clock, net::SocketAddr server,
                                                         Message request, Retransmit policy);

}  // namespace glacis::stun
