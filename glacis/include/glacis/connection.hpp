#pragma once
// Connection: the agent's packet connection over its selected candidate pair, on which the secure
// transport above runs. A handle: copies share the agent's one connection.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <glacis/state.hpp>

namespace glacis {

class IceConn;
class AgentState;
namespace detail {
struct FaceAccess;
}

enum class IoErrorKind : std::uint8_t { Other, AddrNotAvailable };
struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string text;
  friend bool operator==(const IoError&, const IoError&) = default;
};
template <class T>
using IoResult = std::expected<T, IoError>;

// Each local candidate reads datagrams into a buffer of this size; a receive buffer at least this
// large never cuts one.
inline constexpr std::size_t RECEIVE_MTU = 8192;

class Connection {
 public:
  // One datagram out on the selected pair or, before selection, on the best pair whose check has
  // succeeded; never to an address that has not answered a check (RFC 7675 §5.1). With no such pair
  // the payload is counted as dropped and 0 is returned. A STUN message is refused
  // ("ErrIceWriteStunMessage"): only the agent's own checks send STUN.
  boost::asio::awaitable<IoResult<std::size_t>> send(std::span<const std::uint8_t> data);
  // send() done at once on the calling thread, from any thread, when the pair's socket can take
  // the datagram without waiting (a UDP socket with room); none when it cannot (a full socket
  // buffer, a relayed or TCP pair): send() it then.
  std::optional<IoResult<std::size_t>> try_send(std::span<const std::uint8_t> data);
  // The next non-STUN datagram from a known remote candidate; waits for one. "buffer: short" when
  // `buf` is smaller than the datagram (use RECEIVE_MTU), "Conn is closed" once the agent closed.
  boost::asio::awaitable<IoResult<std::size_t>> receive(std::span<std::uint8_t> buf);
  // From now on each datagram that receive() would have given is handed to `sink` as it arrives,
  // on the agent's executor, instead of being queued: the span is the datagram in the agent's own
  // receive buffer, writable, valid during the call only. receive() then gives only what was
  // queued before, and reports the close. An empty function queues them again.
  void set_packet_sink(std::function<void(std::span<std::uint8_t>)> sink);
  // The state of the agent the connection belongs to (Closed once that agent is gone).
  ConnectionState state() const;
  // Changes nothing: the connection ends when its agent is closed.
  boost::asio::awaitable<IoResult<void>> close();

 private:
  friend struct detail::FaceAccess;
  Connection(std::shared_ptr<IceConn> conn, std::weak_ptr<const AgentState> agent);
  std::shared_ptr<IceConn> conn_;
  std::weak_ptr<const AgentState> agent_;
};

}  // namespace glacis
