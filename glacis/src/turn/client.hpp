#pragma once
// A TURN client (RFC 8656) over one packet connection to the server: a UDP socket, or a framed
// stream connection that carries whole messages.
//
//  - allocate(): an Allocate request for a UDP relay with the long-term credential mechanism
//    (RFC 8489 §9.2): the first request goes without credentials, the 401 answer gives the realm
//    and nonce, the request is sent again with USERNAME, REALM, NONCE and MESSAGE-INTEGRITY; a 438
//    (stale nonce) on any authenticated request is answered by retrying with the new nonce.
//  - The allocation is refreshed before it expires (a minute early, or at half the lifetime when it
//    is short), each permission every 4 minutes (permissions last 5, §9), each channel binding every
//    5 minutes (bindings last 10, §12). Times run on the network facility's clock.
//  - The relayed connection (a PacketConn whose local address is the relayed transport address):
//    send_to installs a permission for the peer's IP before the first datagram to it, sends through
//    a Send indication until a channel is bound for the peer (ChannelBind is started after the
//    permission), then through ChannelData. Data indications and ChannelData from the server are
//    what recv_from answers.
//  - close(): Refresh with lifetime 0 deallocates (§7.2), then the server connection is closed.
//
// Requests are retransmitted on the RFC 8489 §6.2.1 schedule over UDP; over a stream connection
// (reliable: RFC 8489 §6.2.2) they are sent once and wait for the whole schedule's length.
// Error texts never contain the user name or the password.
//
// Who runs what: the read loop and the refresh task run on the network facility's executor; the
// public functions may be called from any task on any thread (state under one mutex, the packets
// for recv_from in a bounded channel that the read loop fills without waiting). Nothing blocks a
// thread; a receive waits for a packet or the end. The client is owned through shared_ptr by its
// users and its own tasks, which end once it is closed and its connection with it.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "candidate/candidate.hpp"
#include "net/net.hpp"
#include "stun/client.hpp"
#include "turn/channel_data.hpp"
#include "stun/message.hpp"
#include "util/async.hpp"

namespace glacis::turn {

struct ClientConfig {
  std::string stun_server_addr;  // unused: no separate STUN server
  std::string turn_server_addr;  // "host:port", an IPv6 literal without brackets
  std::string username;
  std::string password;
  std::string realm;     // empty: learnt from the server's challenge
  std::string software;  // empty: no SOFTWARE attribute
  std::chrono::milliseconds rto{0};  // 0: 500 ms (RFC 8489 default)
  std::shared_ptr<net::PacketConn> conn;
  std::shared_ptr<net::Net> net;
  // Over a stream the messages are already delivered reliably: no retransmissions, and ChannelData
  // is padded to 4 bytes.
  bool reliable = false;
};

// Lifetimes and refresh points.
inline constexpr std::chrono::seconds kPermissionLifetime{300};
inline constexpr std::chrono::seconds kPermissionRefresh{240};
inline constexpr std::chrono::seconds kChannelRefresh{300};
inline constexpr std::uint32_t kRequestedLifetime = 600;
// The allocation is refreshed this long after it was made or last refreshed, for a lifetime in s.
std::chrono::seconds allocation_refresh_after(std::uint32_t lifetime);

class Client;
struct RequestBody;

// Counters of what went to the server, for tests and statistics.
struct ClientStats {
  std::size_t allocates = 0;
  std::size_t refreshes = 0;  // lifetime > 0
  std::size_t permissions = 0;
  std::size_t channel_binds = 0;
  std::size_t send_indications = 0;
  std::size_t channel_data_sent = 0;
};

class Client final : public TurnClientHandle, public std::enable_shared_from_this<Client> {
 public:
  // Resolves the server address through the facility, for the IP version of the connection's local
  // address. Errors: the resolution's text, or what is missing from the configuration.
  static boost::asio::awaitable<net::NetResult<std::shared_ptr<Client>>> create(ClientConfig cfg);
  ~Client() override;

  // Starts reading the server connection. Fails when called twice or after close.
  net::NetResult<void> listen();
  // Allocates a UDP relay. `give_up`: no later than this instant on the facility's clock (besides the
  // retransmission schedule's own end). Answers the relayed connection.
  boost::asio::awaitable<net::NetResult<std::shared_ptr<net::PacketConn>>> allocate(
      std::optional<net::Clock::MonoTime> give_up = std::nullopt);
  // Deallocates (when allocated) and closes the server connection. Idempotent.
  boost::asio::awaitable<void> close() override;

  net::SocketAddr server_addr() const { return server_; }
  std::optional<net::SocketAddr> relayed_addr() const;
  std::optional<net::SocketAddr> mapped_addr() const;
  ClientStats stats() const;
  bool closed() const;

  // ---- used by the relayed connection
  boost::asio::awaitable<net::NetResult<std::size_t>> relay_send(std::vector<std::uint8_t> data, net::SocketAddr peer);
  boost::asio::awaitable<net::NetResult<net::RecvFrom>> relay_recv(std::span<std::uint8_t> buf);

  struct Pending;
  struct Permission;
  struct Binding;

  explicit Client(ClientConfig cfg, net::SocketAddr server);

 private:
  struct Answer;
  boost::asio::awaitable<Answer> transact(stun::Message req, stun::Retransmit policy,
                                          std::optional<net::Clock::MonoTime> give_up);
  // An authenticated request of `method` with `body`'s attributes. After a 401 challenge it is sent
  // again with credentials; after a 438 again with the new nonce (3 retries at most).
  boost::asio::awaitable<net::NetResult<stun::Message>> authed(stun::Method method, RequestBody body,
                                                               stun::Retransmit policy,
                                                               std::optional<net::Clock::MonoTime> give_up);
  boost::asio::awaitable<net::NetResult<void>> ensure_permission(net::IpAddr ip);
  boost::asio::awaitable<net::NetResult<void>> create_permission(net::IpAddr ip);
  boost::asio::awaitable<net::NetResult<void>> bind_channel(net::SocketAddr peer, std::uint16_t channel);
  boost::asio::awaitable<net::NetResult<void>> refresh(std::uint32_t lifetime);
  static boost::asio::awaitable<void> read_loop(std::shared_ptr<Client> self);
  static boost::asio::awaitable<void> maintain(std::shared_ptr<Client> self);
  static boost::asio::awaitable<void> bind_in_background(std::shared_ptr<Client> self, net::SocketAddr peer);
  void deliver(std::vector<std::uint8_t> data, net::SocketAddr from);
  stun::Retransmit policy() const;
  void fail_all();

  const ClientConfig cfg_;
  const net::SocketAddr server_;
  const std::shared_ptr<net::Clock> clock_;

  mutable std::mutex m_;
  util::AsyncCondition cond_{m_};
  bool listening_ = false;
  bool closing_ = false;
  bool closed_ = false;
  bool read_ended_ = false;
  std::string realm_;
  std::string nonce_;
  std::array<std::uint8_t, 16> key_{};
  bool have_key_ = false;
  std::optional<net::SocketAddr> relayed_;
  std::optional<net::SocketAddr> mapped_;
  std::uint32_t lifetime_ = 0;
  net::Clock::MonoTime refreshed_at_{};
  std::map<stun::TransactionId, std::shared_ptr<Pending>> pending_;
  std::map<std::string, std::shared_ptr<Permission>> permissions_;  // by IP text
  std::map<net::SocketAddr, std::shared_ptr<Binding>> bindings_;
  std::map<std::uint16_t, net::SocketAddr> by_channel_;
  std::uint16_t next_channel_ = kMinChannel;
  std::uint64_t schedule_gen_ = 0;  // bumped when a permission or binding joins the refresh schedule
  // Relayed packets not read yet, at most 512 (more are dropped, as a socket buffer would).
  struct Inbound {
    std::vector<std::uint8_t> data;
    net::SocketAddr from;
  };
  static constexpr std::size_t kInboundLimit = 512;
  util::Channel<Inbound> inbound_{util::channel_home(), kInboundLimit};
  ClientStats stats_;
};

// The relayed transport address as a packet connection; closing it closes the client.
class RelayConn final : public net::PacketConn {
 public:
  explicit RelayConn(std::shared_ptr<Client> c, net::SocketAddr relayed) : client_(std::move(c)), relayed_(relayed) {}
  boost::asio::awaitable<net::NetResult<net::RecvFrom>> recv_from(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<net::NetResult<std::size_t>> send_to(std::span<const std::uint8_t> data,
                                                              net::SocketAddr to) override;
  net::NetResult<net::SocketAddr> local_addr() const override { return relayed_; }
  boost::asio::awaitable<net::NetResult<void>> close() override;
  const std::shared_ptr<Client>& client() const { return client_; }

 private:
  std::shared_ptr<Client> client_;
  net::SocketAddr relayed_;
  std::atomic<bool> closed_{false};
};

}  // namespace glacis::turn
