/*
 * Answers TURN requests and relays datagrams so that client tests need no real server.
 * serve_control reads the server socket, passes requests to on_request and forwards client data to
 * peers, while one serve_relay per allocation carries peer data back. They share one FakeTurn
 * without a lock, so they and the tests that read or change its fields must not run in parallel.
 * start is the way in: it sets the socket and clock the coroutines depend on.
 */
#pragma once
// Test support: a small TURN server (RFC 8656) for the virtual network. It challenges requests
// without credentials (401 with realm and nonce), checks USERNAME and MESSAGE-INTEGRITY with the
// long-term key, can answer 438 with a fresh nonce, and keeps one allocation per client address,
// each with its own relay socket, permissions and channels. It records every request it receives
// with its fake-clock time, so tests can check what the client sent and when.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "net/net.hpp"
#include "stun/message.hpp"
#include "turn/channel_data.hpp"
#include "util/test_spawn.hpp"

namespace glacis::turn::testing {

namespace asio = boost::asio;

// The client under test must use this name and password; key() derives the expected signing key
// from them and the realm.
inline constexpr const char* kUser = "alice";
inline constexpr const char* kPass = "s3cret-pw";
inline constexpr const char* kRealm = "quillamar.test";

// A request the server saw: its method, its fake time after the server's start.
struct Seen {
  stun::Method method;
  std::chrono::milliseconds at;
  // Tells only that MESSAGE-INTEGRITY was present; it is recorded before the signature is checked.
  bool authenticated;
  // Empty when the request had no LIFETIME; 0 marks a deallocation.
  std::optional<std::uint32_t> lifetime;
  net::SocketAddr from;
};

struct FakeAllocation {
  std::shared_ptr<net::PacketConn> relay;
  net::SocketAddr client;
  // IP texts without ports, so one permission covers every port of a peer. Permissions and
  // channels do not expire here; tests check renewals through seen instead.
  std::set<std::string> permitted;
  std::map<std::uint16_t, net::SocketAddr> channels;
  // Set just before the allocation leaves the map, so a test must take its pointer from first()
  // beforehand to see it.
  bool deallocated = false;
};

struct FakeTurn {
  std::shared_ptr<net::Net> host;
  net::IpAddr relay_ip;
  std::shared_ptr<net::PacketConn> sock;
  std::shared_ptr<net::Clock> clock;
  net::Clock::MonoTime t0;
  std::string nonce = "nonce-1";
  // The lifetime given to Allocate, and the upper limit for Refresh.
  std::uint32_t grant = 600;
  // Requests are still recorded but get no answer, which shows retransmissions and timeouts. Data
  // keeps flowing.
  bool silent = false;
  int stale_next = 0;  // this many authenticated requests are answered 438 with a fresh nonce
  // Rises with each allocation and is not reused after a deallocation.
  std::uint16_t next_relay_port = 50000;
  std::vector<Seen> seen;
  std::map<net::SocketAddr, std::shared_ptr<FakeAllocation>> allocations;
  std::size_t channel_data_in = 0, send_ind_in = 0;

  // The allocation with the lowest client address in map order, not necessarily the oldest.
  std::shared_ptr<FakeAllocation> first() const { return allocations.empty() ? nullptr : allocations.begin()->second; }
  std::array<std::uint8_t, 16> key() const { return stun::long_term_key(kUser, kRealm, kPass); }

  // Success answers are signed and errors are not. The message is taken by value, so its bytes
  // outlive the suspended send.
  asio::awaitable<void> reply(stun::Message m, net::SocketAddr to, bool sign) {
    if (sign) (void)m.add_message_integrity(stun::ByteView(key()));
    const std::span<const std::uint8_t> wire(m.bytes());
    (void)co_await sock->send_to(wire, to);
  }
  // The request's transaction id lets the client match the answer. Realm and nonce go into each
  // error, as 401 needs both and 438 needs at least the nonce.
  stun::Message error(const stun::Message& req, int code, const char* reason) {
    stun::Message e(stun::MessageType(req.type().method, stun::Class::ErrorResponse), req.transaction_id());
    (void)e.add_error_code(code, reason);
    (void)e.add_realm(kRealm);
    (void)e.add_nonce(nonce);
    return e;
  }
  static asio::awaitable<void> serve_relay(std::shared_ptr<FakeTurn> s, std::shared_ptr<FakeAllocation> a);

  asio::awaitable<void> on_request(std::shared_ptr<FakeTurn> self, stun::Message req, net::SocketAddr from) {
    const auto method = static_cast<stun::Method>(req.type().method);
    const bool signed_req = req.contains(stun::attr::MESSAGE_INTEGRITY);
    auto lt = req.lifetime();
    // Recorded before any check, so refused, unanswered and retransmitted requests all appear.
    seen.push_back({method, std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - t0), signed_req,
                    lt ? std::optional<std::uint32_t>(*lt) : std::nullopt, from});
    if (silent) co_return;
    if (!signed_req) {
      co_await reply(error(req, 401, "Unauthorized"), from, false);
      co_return;
    }
    auto user = req.username();
    if (!user || *user != kUser || !req.check_message_integrity(stun::ByteView(key()))) {
      co_await reply(error(req, 401, "Unauthorized"), from, false);
      co_return;
    }
    // With stale_next at 2, a client signing with nonce-1 gets 438 and nonce-1x, then 438 and
    // nonce-1xx, and its third request passes. A test that changes nonce itself also causes one
    // 438.
    if (stale_next > 0 || req.nonce().value_or("") != nonce) {
      if (stale_next > 0) --stale_next;
      nonce += "x";
      co_await reply(error(req, 438, "Stale Nonce"), from, false);
      co_return;
    }
    stun::Message ok(stun::MessageType(req.type().method, stun::Class::SuccessResponse), req.transaction_id());
    auto it = allocations.find(from);
    // Apart from Allocate, a method needs an allocation for exactly this client address and port.
    if (method != stun::Method::Allocate && it == allocations.end()) {
      co_await reply(error(req, 437, "Allocation Mismatch"), from, false);
      co_return;
    }
    switch (method) {
      case stun::Method::Allocate: {
        if (it != allocations.end()) {
          co_await reply(error(req, 437, "Allocation Mismatch"), from, false);
          co_return;
        }
        auto a = std::make_shared<FakeAllocation>();
        a->client = from;
        a->relay = host->bind_udp(net::SocketAddr(relay_ip, next_relay_port++)).value();
        allocations[from] = a;
        // Started before the answer is sent, so the relay is already served when the client learns
        // its address.
        asio::co_spawn(host->executor(), serve_relay(self, a),
                       ::glacis::test_support::fail_on_exception());
        (void)ok.add_xor_address(stun::attr::XOR_RELAYED_ADDRESS, a->relay->local_addr().value());
        (void)ok.add_xor_mapped_address(from);
        (void)ok.add_lifetime(grant);
        break;
      }
      // With grant 600, a request for 300 answers 300 and one for 900 answers 600. Zero removes
      // the allocation and answers 0.
      case stun::Method::Refresh:
        if (lt && *lt == 0) {
          it->second->deallocated = true;
          (void)co_await it->second->relay->close();
          allocations.erase(it);
        }
        (void)ok.add_lifetime(lt ? std::min(*lt, grant) : grant);
        break;
      case stun::Method::CreatePermission:
        // value() throws if the peer address is missing, so such a request surfaces as an
        // exception in the server coroutine.
        it->second->permitted.insert(req.xor_address(stun::attr::XOR_PEER_ADDRESS).value().address().to_string());
        break;
      case stun::Method::ChannelBind: {
        auto peer = req.xor_address(stun::attr::XOR_PEER_ADDRESS).value();
        it->second->channels[req.channel_number().value()] = peer;
        // A channel bind also installs the permission for the peer's IP, as the protocol has it.
        it->second->permitted.insert(peer.address().to_string());
        break;
      }
      default: co_return;
    }
    co_await reply(std::move(ok), from, true);
  }

  static asio::awaitable<void> forward(std::shared_ptr<FakeAllocation> a, std::span<const std::uint8_t> data,
                                       net::SocketAddr peer) {
    // Data for a peer without a permission disappears silently, so a client that sends too early
    // sees loss and no error.
    if (!a->permitted.contains(peer.address().to_string())) co_return;
    (void)co_await a->relay->send_to(data, peer);
  }

  static asio::awaitable<void> serve_control(std::shared_ptr<FakeTurn> s) {
    std::vector<std::uint8_t> buf(2048);
    for (;;) {
      const std::span<std::uint8_t> view(buf);
      auto r = co_await s->sock->recv_from(view);
      if (!r) co_return;
      const std::span<const std::uint8_t> p(buf.data(), r->size);
      auto it = s->allocations.find(r->from);
      // Tested before STUN decoding, because ChannelData has its own framing and is no STUN
      // message.
      if (looks_like_channel_data(p)) {
        auto cd = decode_channel_data(p);
        if (!cd || it == s->allocations.end() || !it->second->channels.contains(cd->channel)) continue;
        // Counted before forward checks the permission, so this means data received on a bound
        // channel, not data delivered.
        ++s->channel_data_in;
        co_await forward(it->second, cd->data, it->second->channels[cd->channel]);
        continue;
      }
      auto m = stun::Message::decode(p);
      if (!m) continue;
      if (m->type() == stun::MessageType(stun::Method::Send, stun::Class::Indication)) {
        if (it == s->allocations.end()) continue;
        ++s->send_ind_in;
        auto peer = m->xor_address(stun::attr::XOR_PEER_ADDRESS).value();
        auto data = m->data().value();
        co_await forward(it->second, data, peer);
        continue;
      }
      // Awaited in place, so requests are handled one at a time and seen keeps their arrival
      // order.
      if (m->type().cls == stun::Class::Request) co_await s->on_request(s, std::move(*m), r->from);
    }
  }

  // Serves on `addr`; relay sockets are bound on the same host and address from port 50000 up.
  static std::shared_ptr<FakeTurn> start(std::shared_ptr<net::Net> host, net::SocketAddr addr) {
    // The coroutine holds its own reference, so the server lives on after the test drops its
    // pointer, until the socket fails.
    auto s = std::make_shared<FakeTurn>();
    s->host = host;
    s->relay_ip = addr.address();
    s->sock = host->bind_udp(addr).value();
    s->clock = host->clock();
    s->t0 = s->clock->now();
    asio::co_spawn(host->executor(), serve_control(s), ::glacis::test_support::fail_on_exception());
    return s;
  }
};

// Peer datagrams towards a relayed address go to its client as ChannelData when a channel is bound
// for the peer, else as a Data indication; only from permitted peers (RFC 8656 §10.3, §12.6).
inline asio::awaitable<void> FakeTurn::serve_relay(std::shared_ptr<FakeTurn> s, std::shared_ptr<FakeAllocation> a) {
  std::vector<std::uint8_t> buf(2048);
  for (;;) {
    const std::span<std::uint8_t> view(buf);
    auto r = co_await a->relay->recv_from(view);
    if (!r) co_return;
    if (!a->permitted.contains(r->from.address().to_string())) continue;
    const std::span<const std::uint8_t> data(buf.data(), r->size);
    std::optional<std::uint16_t> ch;
    // Channels are visited in rising order without stopping, so if a peer has several, the highest
    // number is used.
    for (auto& [n, peer] : a->channels)
      if (peer == r->from) ch = n;
    std::vector<std::uint8_t> wire;
    if (ch) {
      // No padding, since each message travels in its own datagram.
      wire = encode_channel_data(*ch, data, false);
    } else {
      stun::Message ind(stun::MessageType(stun::Method::Data, stun::Class::Indication));
      (void)ind.add_xor_address(stun::attr::XOR_PEER_ADDRESS, r->from);
      (void)ind.add_data(data);
      wire = ind.bytes();
    }
    const std::span<const std::uint8_t> out(wire);
    (void)co_await s->sock->send_to(out, a->client);
  }
}

}  // namespace glacis::turn::testing
