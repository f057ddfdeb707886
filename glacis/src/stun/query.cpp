/*
 * Asks a STUN server how it sees a socket's address. A Binding request goes through one
 * transaction, whose failures are translated into IceError values, and the address is then read
 * from the answer.
 */
#include "stun/query.hpp"

#include "stun/client.hpp"

namespace glacis::stun {

boost::asio::awaitable<IceResult<net::SocketAddr>> query_mapped_address(std::shared_ptr<net::PacketConn> conn,
                                                                        std::shared_ptr<net::Clock> clock,
                                                                        net::SocketAddr server,
                                                                        std::chrono::milliseconds wait) {
  stun::Message req(stun::BINDING_REQUEST);
  const auto policy = stun::Retransmit::once(wait);
  auto r = co_await stun::transact(std::move(conn), std::move(clock), server, std::move(req), policy);
  if (!r) {
    // Timeouts and receive errors share the default branch, so callers can tell them apart only by
    // text.
    switch (r.error().kind) {
      case stun::TransactErrorKind::Send: co_return ice_fail(IceError::util(r.error().text));
      case stun::TransactErrorKind::Decode: co_return ice_fail(IceError::stun(r.error().text));
      default: co_return ice_fail(IceError::other(r.error().text));
    }
  }
  // The answer's class is not tested here; a Binding error without the attribute therefore ends as
  // a Stun error.
  auto mapped = r->xor_mapped_address();
  if (!mapped) co_return ice_fail(IceError::stun(mapped.error().text));
  co_return *mapped;
}

}  // namespace glacis::stun
