/*
 * Holds a UDP relay on a TURN server and carries peer datagrams through it. Requests pass through
 * authed, which adds credentials, into transact, which sends and waits while read_loop files the
 * matching answer in pending_; relayed data goes the other way through inbound_. The coroutines
 * share their state under m_, and they release it before awaiting the network, so that state may
 * change across a co_await. listen has to come before allocate, because answers are filed only by
 * read_loop. A successful allocate starts maintain, which renews the allocation, permissions and
 * channels until the client closes or reading ends.
 */
#include "turn/client.hpp"

#include <algorithm>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/fmt/fmt.h>

#include "turn/channel_data.hpp"
#include "util/log.hpp"
#include "util/spawn.hpp"

namespace glacis::turn {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {
auto log_turn() { return logger("glacis::turn"); }
constexpr std::size_t kReadBuffer = 65536 + 4;
constexpr std::uint8_t kUdp = 17;  // REQUESTED-TRANSPORT (RFC 8656 §14.7)
// A failed refresh is tried again this much later (while the old lifetime lasts).
constexpr auto kRetryAfter = 10s;

const char* method_name(stun::Method m) {
  switch (m) {
    case stun::Method::Allocate: return "Allocate";
    case stun::Method::Refresh: return "Refresh";
    case stun::Method::CreatePermission: return "CreatePermission";
    case stun::Method::ChannelBind: return "ChannelBind";
    default: return "request";
  }
}
}  // namespace

// A lifetime of 600 gives 540 and 120 gives 60; below that it is half, so 119 gives 59. The floor
// of 1 keeps lifetimes of 0 and 1 from making the refresh due at once, which would spin maintain.
std::chrono::seconds allocation_refresh_after(std::uint32_t lifetime) {
  if (lifetime >= 120) return std::chrono::seconds(lifetime - 60);
  return std::chrono::seconds(std::max<std::uint32_t>(lifetime / 2, 1));
}

// The result of one transaction. Callers test msg, not error: transact presets error to the
// timeout text and leaves it there when an answer arrives.
struct Client::Answer {
  std::optional<stun::Message> msg;
  std::string error;
};

// The slot that transact waits on and read_loop fills, under m_. It is filled at most once per
// transaction.
struct Client::Pending {
  std::optional<stun::Message> answer;
};

enum class State : std::uint8_t { Pending, Ok, Failed };

// Filed in permissions_ while Pending or Ok; a refused one leaves the map. due is the next renewal
// time and counts only in state Ok.
struct Client::Permission {
  State state = State::Pending;
  net::Clock::MonoTime due{};
};

// Created Pending by relay_send with its channel number already set. The number does not change
// afterwards, so holders of the record read it without m_; state and due are written under m_.
struct Client::Binding {
  State state = State::Pending;
  std::uint16_t channel = 0;
  net::Clock::MonoTime due{};
};

// The request's own attributes; encoded anew for every transaction id (XOR-PEER-ADDRESS depends on
// it for IPv6).
struct RequestBody {
  bool requested_udp = false;
  // Optional because 0 is a real value here: it asks for deallocation, whereas an empty value
  // leaves the attribute out.
  std::optional<std::uint32_t> lifetime;
  std::optional<net::SocketAddr> peer;
  std::optional<std::uint16_t> channel;
};

Client::Client(ClientConfig cfg, net::SocketAddr server)
    : cfg_(std::move(cfg)), server_(server), clock_(cfg_.net->clock()) {
  // Only a starting value: a realm in the server's challenge replaces it, and a challenge without
  // one falls back on it.
  realm_ = cfg_.realm;
}

Client::~Client() = default;

// The null checks come first because the constructor takes the clock from cfg.net, and the local
// address below is read from cfg.conn.
asio::awaitable<net::NetResult<std::shared_ptr<Client>>> Client::create(ClientConfig cfg) {
  if (!cfg.conn) co_return std::unexpected(net::NetError::msg("TURN: no connection to the server"));
  if (!cfg.net) co_return std::unexpected(net::NetError::msg("TURN: no network facility"));
  if (cfg.turn_server_addr.empty()) co_return std::unexpected(net::NetError::msg("TURN: no server address"));
  auto la = cfg.conn->local_addr();
  if (!la) co_return std::unexpected(la.error());
  // The server is resolved to the same IP version as the local socket, since a v4 socket could not
  // send to a v6 address.
  const auto want = la->address().is_v4() ? net::IpVersion::V4 : net::IpVersion::V6;
  auto net = cfg.net;
  const std::string server_text = cfg.turn_server_addr;
  auto server = co_await net->resolve(server_text, want);
  if (!server) co_return std::unexpected(server.error());
  const net::SocketAddr addr = *server;
  co_return std::make_shared<Client>(std::move(cfg), addr);
}

std::optional<net::SocketAddr> Client::relayed_addr() const {
  std::lock_guard lk(m_);
  return relayed_;
}
std::optional<net::SocketAddr> Client::mapped_addr() const {
  std::lock_guard lk(m_);
  return mapped_;
}
ClientStats Client::stats() const {
  std::lock_guard lk(m_);
  return stats_;
}
bool Client::closed() const {
  std::lock_guard lk(m_);
  return closed_;
}

// An rto of zero or less keeps the default of Retransmit. On a reliable connection the request
// goes out once but still waits for the total length of the normal schedule.
stun::Retransmit Client::policy() const {
  stun::Retransmit p;
  if (cfg_.rto.count() > 0) p.rto = cfg_.rto;
  if (cfg_.reliable) return stun::Retransmit::once(p.total());
  return p;
}

net::NetResult<void> Client::listen() {
  {
    std::lock_guard lk(m_);
    if (closing_ || closed_) return std::unexpected(net::NetError::closed());
    if (listening_) return std::unexpected(net::NetError::msg("TURN: already listening"));
    // Set under the lock before the loop is spawned, so two concurrent calls cannot start two
    // readers competing for the same packets. It is not reset, so a client listens once.
    listening_ = true;
  }
  util::spawn(cfg_.net->executor(), read_loop(shared_from_this()), "turn read loop");
  return {};
}

void Client::deliver(std::vector<std::uint8_t> data, net::SocketAddr from) {
  util::try_send(inbound_, Inbound{std::move(data), from});  // a full queue drops, as a socket buffer would
}

// Owns a reference to the client for as long as it runs. Packets are either relayed data, queued
// for relay_recv, or responses, matched to a waiting transact; other kinds are dropped.
asio::awaitable<void> Client::read_loop(std::shared_ptr<Client> self) {
  std::vector<std::uint8_t> buf(kReadBuffer, 0);
  auto conn = self->cfg_.conn;
  for (;;) {
    const std::span<std::uint8_t> view(buf);
    auto r = co_await conn->recv_from(view);
    // Any receive error ends the loop for good; there is no retry.
    if (!r) break;
    if (r->from != self->server_) continue;
    const std::span<const std::uint8_t> packet(buf.data(), r->size);
    auto got = classify_server_packet(packet);
    if (auto* pd = std::get_if<PeerData>(&got)) {
      std::optional<net::SocketAddr> peer = pd->peer;
      // ChannelData names a channel instead of a peer, so the address comes from by_channel_. Data
      // on a channel not yet recorded there leaves peer empty and is dropped.
      if (pd->channel) {
        std::lock_guard lk(self->m_);
        if (auto it = self->by_channel_.find(*pd->channel); it != self->by_channel_.end()) peer = it->second;
      }
      if (peer) self->deliver(std::vector<std::uint8_t>(pd->data.begin(), pd->data.end()), *peer);
    } else if (auto* resp = std::get_if<Response>(&got)) {
      {
        std::lock_guard lk(self->m_);
        auto it = self->pending_.find(resp->msg.transaction_id());
        // A retransmitted request may be answered twice, and an answer may come after transact
        // gave up. The first answer wins and the rest are ignored.
        if (it == self->pending_.end() || it->second->answer) continue;
        it->second->answer = std::move(resp->msg);
      }
      self->cond_.notify_all();
    }
  }
  {
    std::lock_guard lk(self->m_);
    // Without a reader no answer or data can arrive any more, so this flag ends waits in transact,
    // relay_recv and maintain just as closed_ does.
    self->read_ended_ = true;
  }
  self->cond_.notify_all();
}

// Sends one request up to pol.rc times, doubling the wait, until an answer, the end of the client
// or the deadline. With rto 500 ms, rc 3 and rm 4, sends go out at 0, 500 and 1500 ms, and the
// last wait ends at 3500 ms.
asio::awaitable<Client::Answer> Client::transact(stun::Message req, stun::Retransmit pol,
                                                 std::optional<net::Clock::MonoTime> give_up) {
  auto pending = std::make_shared<Pending>();
  const auto tid = req.transaction_id();
  {
    std::lock_guard lk(m_);
    if (closed_ || read_ended_) co_return Answer{std::nullopt, "TURN: client is closed"};
    // Filed before the first send, so that even an immediate answer finds its slot.
    pending_[tid] = pending;
  }
  const std::span<const std::uint8_t> wire(req.bytes());
  const unsigned sends = std::max(pol.rc, 1u);
  auto wait = pol.rto;
  Answer out{std::nullopt, "deadline has elapsed"};
  for (unsigned i = 1; i <= sends; ++i) {
    auto sent = co_await cfg_.conn->send_to(wire, server_);
    // A failed send ends the transaction at once instead of waiting for the next retransmission.
    if (!sent) {
      out.error = "TURN: send: " + sent.error().message();
      break;
    }
    auto until = clock_->now() + (i == sends ? pol.rto * pol.rm : wait);
    wait *= 2;
    bool last = i == sends;
    // A caller's deadline that falls within this wait shortens it and makes this the last send.
    if (give_up && *give_up <= until) {
      until = *give_up;
      last = true;
    }
    // The combined wait is a named object, which keeps the predicate's shared_ptr out of a
    // temporary inside the co_await expression; ensure_permission explains why that matters.
    auto op = cond_.wait([this, pending] { return pending->answer.has_value() || closed_ || read_ended_; }) ||
              clock_->sleep_until(until);
    auto got = co_await std::move(op);
    std::lock_guard lk(m_);
    // Checked before the closed flags, so an answer that arrived just before the end still counts.
    // The lock belongs to the loop body and is released by break, which lets the erase below take
    // m_ again.
    if (pending->answer) {
      out.msg = std::move(pending->answer);
      break;
    }
    if (closed_ || read_ended_) {
      out.error = "TURN: client is closed";
      break;
    }
    (void)got;
    if (last) break;
  }
  {
    std::lock_guard lk(m_);
    // Reached on each way out of the loop, so an abandoned transaction leaves no entry; a late
    // answer then finds nothing and is ignored.
    pending_.erase(tid);
  }
  co_return out;
}

// Each attempt builds a new message, as the nonce and transaction id differ. A first Allocate
// typically takes two: one without credentials, answered 401, and one signed with the realm and
// nonce just learnt. Later requests reuse the stored key and start out signed.
asio::awaitable<net::NetResult<stun::Message>> Client::authed(stun::Method method, RequestBody body,
                                                              stun::Retransmit pol,
                                                              std::optional<net::Clock::MonoTime> give_up) {
  std::string last_error = "TURN: no answer";
  for (int attempt = 0; attempt < 4; ++attempt) {
    stun::Message req(stun::MessageType(method, stun::Class::Request));
    if (body.requested_udp) (void)req.add_requested_transport(kUdp);
    if (body.channel) (void)req.add_channel_number(*body.channel);
    if (body.peer) (void)req.add_xor_address(stun::attr::XOR_PEER_ADDRESS, *body.peer);
    if (body.lifetime) (void)req.add_lifetime(*body.lifetime);
    if (!cfg_.software.empty()) (void)req.add_software(cfg_.software);
    bool with_credentials = false;
    // A local copy, taken under the same lock as realm and nonce so the three belong together. The
    // answer is checked with this copy even if another request has replaced key_ meanwhile.
    std::array<std::uint8_t, 16> key{};
    {
      std::lock_guard lk(m_);
      if (have_key_) {
        with_credentials = true;
        key = key_;
        (void)req.add_username(cfg_.username);
        (void)req.add_realm(realm_);
        (void)req.add_nonce(nonce_);
      }
    }
    // Added after the other attributes because the integrity value covers only what precedes it in
    // the message.
    if (with_credentials) (void)req.add_message_integrity(stun::ByteView(key));
    auto ans = co_await transact(std::move(req), pol, give_up);
    if (!ans.msg) co_return std::unexpected(net::NetError::msg(ans.error));
    auto& msg = *ans.msg;
    if (msg.type().cls == stun::Class::SuccessResponse) {
      // A server that signs its answers must sign them with our key (RFC 8489 §9.2.5).
      if (with_credentials && msg.contains(stun::attr::MESSAGE_INTEGRITY)) {
        if (auto ok = msg.check_message_integrity(stun::ByteView(key)); !ok) {
          co_return std::unexpected(net::NetError::msg(fmt::format("TURN: {} answer fails its integrity check",
                                                                   method_name(method))));
        }
      }
      co_return std::move(msg);
    }
    auto ec = msg.error_code();
    // An error answer without ERROR-CODE becomes code 0, which matches none of the retry cases and
    // fails the request.
    const int code = ec ? ec->code : 0;
    const std::string reason = ec ? ec->reason : std::string("no ERROR-CODE");
    last_error = fmt::format("TURN: {} error {} {}", method_name(method), code, reason);
    // A 401 to an unsigned request is the expected challenge, not a refusal. It must supply a
    // nonce, while the realm may come from the configuration instead.
    if (code == 401 && !with_credentials) {
      auto realm = msg.realm();
      auto nonce = msg.nonce();
      if (!nonce || (!realm && cfg_.realm.empty())) co_return std::unexpected(net::NetError::msg(last_error));
      std::lock_guard lk(m_);
      if (realm) realm_ = *realm;
      nonce_ = *nonce;
      key_ = stun::long_term_key(cfg_.username, realm_, cfg_.password);
      have_key_ = true;
      continue;
    }
    // The request was signed and still refused, so repeating it with the same credentials would
    // not help.
    if (code == 401) {
      co_return std::unexpected(net::NetError::msg(
          fmt::format("TURN: {} refused the credentials (401 {})", method_name(method), reason)));
    }
    if (code == 438) {  // stale nonce (RFC 8489 §9.2.5): retry with the new one
      auto nonce = msg.nonce();
      if (!nonce) co_return std::unexpected(net::NetError::msg(last_error));
      std::lock_guard lk(m_);
      nonce_ = *nonce;
      if (auto realm = msg.realm()) {
        // The key is derived from user name, realm and password, so a new nonce alone leaves it
        // valid; only a changed realm needs a new derivation.
        if (*realm != realm_) {
          realm_ = *realm;
          key_ = stun::long_term_key(cfg_.username, realm_, cfg_.password);
        }
      }
      continue;
    }
    co_return std::unexpected(net::NetError::msg(last_error));
  }
  // Reached when all four attempts were challenged, for example 401 and then 438 three times. The
  // text is that of the last answer.
  co_return std::unexpected(net::NetError::msg(last_error));
}

asio::awaitable<net::NetResult<std::shared_ptr<net::PacketConn>>> Client::allocate(
    std::optional<net::Clock::MonoTime> give_up) {
  {
    std::lock_guard lk(m_);
    if (!listening_) co_return std::unexpected(net::NetError::msg("TURN: allocate before listen"));
    if (relayed_) co_return std::unexpected(net::NetError::msg("TURN: already allocated"));
    ++stats_.allocates;
  }
  RequestBody body;
  body.requested_udp = true;
  auto r = co_await authed(stun::Method::Allocate, body, policy(), give_up);
  if (!r) co_return std::unexpected(r.error());
  // Without the relayed address the allocation is unusable to callers, so the request counts as
  // failed and relayed_ stays empty.
  auto relayed = r->xor_address(stun::attr::XOR_RELAYED_ADDRESS);
  if (!relayed) co_return std::unexpected(net::NetError::msg("TURN: Allocate answer without XOR-RELAYED-ADDRESS"));
  auto lifetime = r->lifetime();
  auto mapped = r->xor_mapped_address();
  {
    std::lock_guard lk(m_);
    relayed_ = *relayed;
    if (mapped) mapped_ = *mapped;
    // An answer without LIFETIME is taken to grant 600 seconds. The refresh point counts from the
    // arrival of the answer, not from the sending of the request.
    lifetime_ = lifetime ? *lifetime : kRequestedLifetime;
    refreshed_at_ = clock_->now();
  }
  // Started only now, because maintain computes its first wake-up from the lifetime_ and
  // refreshed_at_ just stored.
  util::spawn(cfg_.net->executor(), maintain(shared_from_this()), "turn refresh");
  co_return std::make_shared<RelayConn>(shared_from_this(), *relayed);
}

// Used by maintain with the last granted lifetime, and by close with 0. A zero refresh leaves
// lifetime_ and refreshed_at_ alone and is not counted in the statistics.
asio::awaitable<net::NetResult<void>> Client::refresh(std::uint32_t lifetime) {
  RequestBody body;
  body.lifetime = lifetime;
  auto pol = policy();
  if (lifetime == 0) pol = stun::Retransmit{pol.rto, cfg_.reliable ? 1u : 2u, 4};  // closing: do not linger
  {
    std::lock_guard lk(m_);
    if (lifetime > 0) ++stats_.refreshes;
  }
  auto r = co_await authed(stun::Method::Refresh, body, pol, std::nullopt);
  if (!r) co_return std::unexpected(r.error());
  if (lifetime > 0) {
    auto granted = r->lifetime();
    std::lock_guard lk(m_);
    // The server may grant a different lifetime than was asked for; the next refresh follows the
    // granted one.
    lifetime_ = granted ? *granted : lifetime;
    refreshed_at_ = clock_->now();
  }
  co_return net::NetResult<void>{};
}

asio::awaitable<net::NetResult<void>> Client::create_permission(net::IpAddr ip) {
  RequestBody body;
  // Permissions apply to an IP address whatever the port, so the port is left at 0.
  body.peer = net::SocketAddr(ip, 0);
  {
    std::lock_guard lk(m_);
    ++stats_.permissions;
  }
  auto r = co_await authed(stun::Method::CreatePermission, body, policy(), std::nullopt);
  if (!r) co_return std::unexpected(r.error());
  co_return net::NetResult<void>{};
}

// Serves both the first bind and its renewals: repeating the same peer and channel pair extends
// the binding.
asio::awaitable<net::NetResult<void>> Client::bind_channel(net::SocketAddr peer, std::uint16_t channel) {
  RequestBody body;
  body.peer = peer;
  body.channel = channel;
  {
    std::lock_guard lk(m_);
    ++stats_.channel_binds;
  }
  auto r = co_await authed(stun::Method::ChannelBind, body, policy(), std::nullopt);
  if (!r) co_return std::unexpected(r.error());
  co_return net::NetResult<void>{};
}

// Makes one CreatePermission per IP however many sends arrive together: the first caller files a
// Pending record and does the request, and the others wait for that record to settle.
asio::awaitable<net::NetResult<void>> Client::ensure_permission(net::IpAddr ip) {
  const std::string key = ip.to_string();
  std::shared_ptr<Permission> perm;
  bool mine = false;
  {
    std::lock_guard lk(m_);
    auto it = permissions_.find(key);
    if (it == permissions_.end()) {
      perm = std::make_shared<Permission>();
      permissions_.emplace(key, perm);
      mine = true;
    } else {
      // A record found here is Pending or Ok, because a failed one is erased under the same lock
      // that marks it.
      perm = it->second;
      if (perm->state == State::Ok) co_return net::NetResult<void>{};
    }
  }
  if (!mine) {
    // The predicate holds a plain pointer (`perm` keeps the record alive) and is a named object:
    // GCC 12 destroys a class temporary inside a co_await expression twice, which with a captured
    // shared_ptr released the permission that the map still files.
    Permission* const p = perm.get();
    auto settled = [this, p] { return p->state != State::Pending || closed_; };
    co_await cond_.wait(settled);
    std::lock_guard lk(m_);
    // Read through this waiter's own reference, which still shows the outcome after a failed
    // record has left the map.
    if (perm->state == State::Ok) co_return net::NetResult<void>{};
    co_return std::unexpected(net::NetError::msg("TURN: no permission for " + key));
  }
  auto r = co_await create_permission(ip);
  {
    std::lock_guard lk(m_);
    if (r) {
      perm->state = State::Ok;
      perm->due = clock_->now() + kPermissionRefresh;
      // maintain sleeps against the value it last saw; the change, with the notify below, makes it
      // recompute its wake-up to include this permission.
      ++schedule_gen_;
    } else {
      perm->state = State::Failed;
      permissions_.erase(key);  // a later send asks again
    }
  }
  cond_.notify_all();
  if (!r) co_return std::unexpected(r.error());
  co_return net::NetResult<void>{};
}

asio::awaitable<void> Client::bind_in_background(std::shared_ptr<Client> self, net::SocketAddr peer) {
  std::shared_ptr<Binding> b;
  {
    std::lock_guard lk(self->m_);
    auto it = self->bindings_.find(peer);
    if (it == self->bindings_.end()) co_return;
    b = it->second;
  }
  auto r = co_await self->bind_channel(peer, b->channel);
  std::lock_guard lk(self->m_);
  if (r) {
    b->state = State::Ok;
    b->due = self->clock_->now() + kChannelRefresh;
    // Recorded only after the server accepted the bind; from here on read_loop can name the peer
    // of data arriving on this channel.
    self->by_channel_[b->channel] = peer;
    ++self->schedule_gen_;
  } else {
    // The record stays in bindings_, so later sends to this peer do not start another bind.
    b->state = State::Failed;  // Send indications go on carrying this peer's data
    log_turn()->debug("channel bind to {} failed: {}", peer.address().to_string(), r.error().message());
  }
}

asio::awaitable<net::NetResult<std::size_t>> Client::relay_send(std::vector<std::uint8_t> data, net::SocketAddr peer) {
  {
    std::lock_guard lk(m_);
    if (closing_ || closed_ || read_ended_) co_return std::unexpected(net::NetError::closed());
  }
  // Awaited before anything is sent, since the server discards data for a peer without a
  // permission. The first datagram to an IP therefore costs a round trip, and later ones pass
  // straight through.
  auto perm = co_await ensure_permission(peer.address());
  if (!perm) co_return std::unexpected(perm.error());
  std::optional<std::uint16_t> channel;
  bool start_bind = false;
  {
    std::lock_guard lk(m_);
    auto it = bindings_.find(peer);
    if (it == bindings_.end()) {
      // Channel numbers are handed out in rising order and not reused. Once they run out, further
      // peers get no binding and stay on Send indications.
      if (next_channel_ <= kMaxChannel) {
        auto b = std::make_shared<Binding>();
        b->channel = next_channel_++;
        // Filed as Pending under the lock, so a second send to the same peer finds it and does not
        // start another bind.
        bindings_.emplace(peer, b);
        start_bind = true;
      }
    } else if (it->second->state == State::Ok) {
      channel = it->second->channel;
    }
  }
  // Runs apart from this send, which does not wait for it: the current datagram goes as a Send
  // indication, and ChannelData takes over once the binding is Ok.
  if (start_bind) util::spawn(cfg_.net->executor(), bind_in_background(shared_from_this(), peer), "turn channel bind");
  // Callers are told the payload size, not the larger size of the wrapped message.
  const std::size_t n = data.size();
  if (channel) {
    auto wire = encode_channel_data(*channel, data, cfg_.reliable);
    const std::span<const std::uint8_t> out(wire);
    auto sent = co_await cfg_.conn->send_to(out, server_);
    if (!sent) co_return std::unexpected(sent.error());
    std::lock_guard lk(m_);
    ++stats_.channel_data_sent;
    co_return n;
  }
  // An indication has no answer, so success here means only that the server connection took the
  // message.
  stun::Message ind(stun::MessageType(stun::Method::Send, stun::Class::Indication));
  (void)ind.add_xor_address(stun::attr::XOR_PEER_ADDRESS, peer);
  if (auto ok = ind.add_data(data); !ok) co_return std::unexpected(net::NetError::msg("TURN: " + ok.error().text));
  const std::span<const std::uint8_t> out(ind.bytes());
  auto sent = co_await cfg_.conn->send_to(out, server_);
  if (!sent) co_return std::unexpected(sent.error());
  std::lock_guard lk(m_);
  ++stats_.send_indications;
  co_return n;
}

asio::awaitable<net::NetResult<net::RecvFrom>> Client::relay_recv(std::span<std::uint8_t> buf) {
  // The next packet, or the end: the inbound channel stays open after the client closes or its
  // read loop ends, so that what came before is still read; the end is the client's condition.
  std::optional<Inbound> in = util::try_receive(inbound_);
  if (!in) {
    auto ended = [this] { return closed_ || read_ended_; };
    auto got = co_await (util::receive(inbound_) || cond_.wait(ended));
    if (got.index() == 0) in = std::move(std::get<0>(got));
    // The end can win the wait while a packet is also queued; this last look delivers it before
    // the end is reported.
    if (!in) in = util::try_receive(inbound_);
  }
  if (!in) co_return std::unexpected(net::NetError::closed());
  // A packet longer than the buffer is cut and its rest lost, as with a datagram socket: 150 bytes
  // read into 100 return 100.
  const std::size_t n = std::min(buf.size(), in->data.size());
  std::copy_n(in->data.begin(), n, buf.begin());
  co_return net::RecvFrom{n, in->from};
}

// Sleeps until the earliest due time, renews whatever is due, then recomputes. With a lifetime of
// 600 s, a permission comes up after 240 s, a channel after 300 s and the allocation after 540 s.
asio::awaitable<void> Client::maintain(std::shared_ptr<Client> self) {
  auto clock = self->clock_;
  std::optional<net::Clock::MonoTime> alloc_retry;
  for (;;) {
    net::Clock::MonoTime next;
    std::uint64_t gen;
    {
      std::lock_guard lk(self->m_);
      // Read under the same lock as the due times, so a permission added between unlocking and
      // sleeping already differs from gen and ends the wait at once.
      gen = self->schedule_gen_;
      if (self->closing_ || self->closed_ || self->read_ended_) co_return;
      next = alloc_retry ? *alloc_retry : self->refreshed_at_ + allocation_refresh_after(self->lifetime_);
      for (auto& [ip, p] : self->permissions_)
        if (p->state == State::Ok) next = std::min(next, p->due);
      for (auto& [peer, b] : self->bindings_)
        if (b->state == State::Ok) next = std::min(next, b->due);
    }
    auto op = self->cond_.wait([s = self.get(), gen] {
      return s->closing_ || s->closed_ || s->read_ended_ || s->schedule_gen_ != gen;
    }) || clock->sleep_until(next);
    auto woke = co_await std::move(op);
    if (woke.index() == 0) continue;  // closing (checked above) or a new entry to schedule
    const auto now = clock->now();
    bool alloc_due;
    // Due entries are collected first and renewed after unlocking, as the requests suspend. The
    // shared_ptrs keep the records alive, and the maps may change meanwhile.
    std::vector<std::pair<std::string, std::shared_ptr<Permission>>> perms;
    std::vector<std::pair<net::SocketAddr, std::shared_ptr<Binding>>> binds;
    std::uint32_t lifetime;
    {
      std::lock_guard lk(self->m_);
      lifetime = self->lifetime_;
      alloc_due = alloc_retry ? *alloc_retry <= now : self->refreshed_at_ + allocation_refresh_after(lifetime) <= now;
      for (auto& [ip, p] : self->permissions_)
        if (p->state == State::Ok && p->due <= now) perms.emplace_back(ip, p);
      for (auto& [peer, b] : self->bindings_)
        if (b->state == State::Ok && b->due <= now) binds.emplace_back(peer, b);
    }
    if (alloc_due) {
      auto r = co_await self->refresh(lifetime);
      alloc_retry.reset();
      if (!r) {
        log_turn()->warn("allocation refresh on {} failed: {}", self->server_.address().to_string(), r.error().message());
        // A failed refresh leaves refreshed_at_ in the past, so without this separate time the
        // allocation would be due again immediately. A success clears it and returns to the normal
        // schedule.
        alloc_retry = clock->now() + kRetryAfter;
      }
    }
    for (auto& [ip, p] : perms) {
      // The keys were written by to_string in ensure_permission, so they parse back to the same
      // address.
      const auto addr = asio::ip::make_address(ip);
      auto r = co_await self->create_permission(addr);
      std::lock_guard lk(self->m_);
      // A failed renewal keeps state Ok, so sends go on, and is tried again after 10 s instead of
      // 240.
      p->due = self->clock_->now() + (r ? kPermissionRefresh : std::chrono::duration_cast<std::chrono::seconds>(kRetryAfter));
    }
    for (auto& [peer, b] : binds) {
      auto r = co_await self->bind_channel(peer, b->channel);
      std::lock_guard lk(self->m_);
      b->due = self->clock_->now() + (r ? kChannelRefresh : std::chrono::duration_cast<std::chrono::seconds>(kRetryAfter));
    }
  }
}

// Only wakes the waiters; they see the end through closed_, which must be set before the call.
void Client::fail_all() { cond_.notify_all(); }

asio::awaitable<void> Client::close() {
  bool dealloc = false;
  {
    std::lock_guard lk(m_);
    if (closing_) co_return;
    // closing_ stops new sends and maintain, while transact looks only at closed_. That gap lets
    // the deallocating Refresh below still run. A second caller returns at once, without waiting
    // for the first to finish.
    closing_ = true;
    // Reading must still work, or no answer to the Refresh could arrive.
    dealloc = relayed_.has_value() && listening_ && !read_ended_;
  }
  cond_.notify_all();  // the refresh task stops
  if (dealloc) {
    auto r = co_await refresh(0);
    if (!r) log_turn()->debug("deallocation on {} failed: {}", server_.address().to_string(), r.error().message());
  }
  {
    std::lock_guard lk(m_);
    closed_ = true;
  }
  // Ends pending transactions and receives first; closing the connection afterwards makes the
  // receive in read_loop fail, so that task ends too.
  fail_all();
  (void)co_await cfg_.conn->close();
}

// ------------------------------------------------------------------------------------------------

asio::awaitable<net::NetResult<net::RecvFrom>> RelayConn::recv_from(std::span<std::uint8_t> buf) {
  if (closed_.load()) co_return std::unexpected(net::NetError::closed());
  co_return co_await client_->relay_recv(buf);
}

asio::awaitable<net::NetResult<std::size_t>> RelayConn::send_to(std::span<const std::uint8_t> data, net::SocketAddr to) {
  if (closed_.load()) co_return std::unexpected(net::NetError::closed());
  // relay_send may suspend for a permission before it encodes the data, so it gets its own copy of
  // the bytes.
  std::vector<std::uint8_t> copy(data.begin(), data.end());
  co_return co_await client_->relay_send(std::move(copy), to);
}

asio::awaitable<net::NetResult<void>> RelayConn::close() {
  // The exchange lets exactly one caller through to close the client; later calls get the closed
  // error.
  if (closed_.exchange(true)) co_return std::unexpected(net::NetError::closed());
  co_await client_->close();
  co_return net::NetResult<void>{};
}

}  // namespace glacis::turn
