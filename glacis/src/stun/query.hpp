#pragma once
// The server-reflexive address of a socket: one Binding request (RFC 8489 §3) and its
// XOR-MAPPED-ADDRESS.
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "net/net.hpp"
#include "util/ice_error.hpp"

namespace glacis::stun {

// Sends one Binding request to `server` and waits up to `wait` for the answer of that transaction
// (no retransmission within the wait). Errors: Util (send), Other ("deadline has elapsed", or the
// receive error's text), Stun (an answer that does not decode or lacks a valid XOR-MAPPED-ADDRESS;
// a plain MAPPED-ADDRESS does not count).
boost::asio::awaitable<IceResult<net::SocketAddr>> query_mapped_address(std::shared_ptr<net::PacketConn> conn,
                                                                        std::shared_ptr<net::Clock> clock,
                                                                        net::SocketAddr server,
                                                                        std::chrono::milliseconds wait);

}  // namespace glacis::stun
