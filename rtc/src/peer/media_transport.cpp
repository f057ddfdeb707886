#include "peer/media_transport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "rtp/packet.hpp"
#include "util/spawn.hpp"

namespace rtc::peer {

namespace asio = boost::asio;

const char* transport_state_name(TransportState s) {
  switch (s) {
    case TransportState::idle: return "idle";
    case TransportState::connecting: return "connecting";
    case TransportState::connected: return "connected";
    case TransportState::failed: return "failed";
    case TransportState::closed: return "closed";
  }
  return "?";
}

std::expected<std::shared_ptr<MediaTransport>, std::string> MediaTransport::create(asio::any_io_executor ex,
                                                                                   Options options) {
  auto cert = dtls::Certificate::generate();
  if (!cert) return std::unexpected(cert.error());
  auto sink = std::make_shared<std::vector<Bytes>>();
  auto d = dtls::DtlsTransport::create(
      [sink](std::span<const std::uint8_t> dg) { sink->emplace_back(dg.begin(), dg.end()); }, *cert,
      std::move(options.dtls));
  if (!d) return std::unexpected(d.error());
  return std::shared_ptr<MediaTransport>(
      new MediaTransport(asio::make_strand(ex), std::move(*d), std::move(sink)));
}

MediaTransport::MediaTransport(asio::any_io_executor ex, std::unique_ptr<dtls::DtlsTransport> dtls,
                               std::shared_ptr<std::vector<Bytes>> dtls_out)
    : ex_(ex),
      dtls_(std::move(dtls)),
      fingerprint_(dtls_->local_fingerprint()),
      out_(ex, glacis::util::UNBOUNDED),
      timer_(ex),
      dtls_out_(std::move(dtls_out)),
      writer_done_(ex, 1) {
  demux_.on_dtls([this](std::span<const std::uint8_t> d) {
    dtls_->receive(d);
    after_dtls_locked();
  });
  demux_.on_rtp([this](std::span<const std::uint8_t> d) {
    if (!srtp_) {
      ++counters_.media_before_keys;
      return;
    }
    // RFC 5761 §4: with rtcp-mux the packet type tells RTCP from RTP. `d` is inbound_, the read
    // loop's buffer, which nothing reads after this step: unprotect there.
    const bool is_rtcp = rtp::is_rtcp(d);
    auto r = is_rtcp ? srtp_->unprotect_rtcp_in_place(inbound_, d.size()) : srtp_->unprotect_rtp_in_place(inbound_, d.size());
    if (!r) return;  // refused and counted by the session, never handed on
    if (is_rtcp)
      pending_->rtcp.emplace_back(inbound_.begin(), inbound_.begin() + static_cast<std::ptrdiff_t>(*r));
    else
      pending_->rtp.emplace(inbound_.data(), *r);
  });
  // STUN never reaches this layer: the ICE connection keeps its checks to itself.
}

MediaTransport::~MediaTransport() {
  out_.close();
  writer_done_.close();
}

void MediaTransport::set_events(Events e) {
  auto shared = std::make_shared<const Events>(std::move(e));
  std::lock_guard lk(m_);
  events_ = std::move(shared);
}

void MediaTransport::start(glacis::Connection conn, dtls::Role role, std::string remote_fingerprint) {
  {
    std::lock_guard lk(m_);
    if (state_ != TransportState::idle) return;
    set_state_locked(TransportState::connecting, {});
    writer_running_ = true;
    conn_ = conn;
    dtls_->start(role, std::move(remote_fingerprint));
    after_dtls_locked();
  }
  // Outside the lock: co_spawn may run a loop at once, and a datagram that is already waiting
  // (the peer's ClientHello, when it is the DTLS client) takes the lock.
  // Datagrams are handed over by the ICE agent as they arrive: a read loop of our own cost a
  // copy into the connection's queue and out again, and a wake-up, for every packet. The read
  // loop takes what was queued before this, and learns of the close.
  conn.set_packet_sink([weak = weak_from_this()](std::span<std::uint8_t> d) {
    if (auto t = weak.lock()) t->on_datagram(d);
  });
  glacis::util::spawn(ex_, write_loop(shared_from_this(), conn), "rtc transport write");
  glacis::util::spawn(ex_, read_loop(shared_from_this(), conn), "rtc transport read");
  // The handshake may have gone on meanwhile on the agent's threads: the states still arrive in
  // their order, connecting first.
  deliver_states();
}

void MediaTransport::queue_locked(Bytes d) {
  ++queued_;
  glacis::util::try_send(out_, std::move(d));
}

void MediaTransport::hand_over(std::unique_lock<std::mutex>& lk, Bytes d) {
  // Media goes out on the sending thread when nothing is waiting for the writer (so packets keep
  // their order) and the socket takes it at once; the writer's hop to the executor cost a wake-up
  // of that thread per packet. A relayed pair or a full socket buffer leaves it to the writer.
  if (queued_ > 0 || !writer_running_ || !conn_) {
    queue_locked(std::move(d));
    return;
  }
  std::function<void(std::span<const std::uint8_t>)> tap;
  if (has_tap_.load(std::memory_order_relaxed)) tap = tap_;
  glacis::Connection* conn = &*conn_;  // set once by start(), never replaced
  lk.unlock();
  auto r = conn->try_send(d);
  if (r && tap) tap(d);
  lk.lock();
  if (!r) {
    // Would have waited: the writer sends (and taps) it, after anything queued meanwhile.
    if (writer_running_) queue_locked(std::move(d));
    return;
  }
  if (*r) {
    ++counters_.datagrams_sent;
    counters_.bytes_sent += **r;
  }
}

void MediaTransport::set_state_locked(TransportState s, std::string why) {
  if (state_ == s) return;
  state_ = s;
  state_events_.emplace_back(s, std::move(why));
}

void MediaTransport::after_dtls_locked() {
  for (auto& d : *dtls_out_) queue_locked(std::move(d));
  dtls_out_->clear();
  if (state_ == TransportState::closed || state_ == TransportState::failed) return;
  switch (dtls_->state()) {
    case dtls::State::connected:
      if (!srtp_) {
        const auto& keys = dtls_->keys();
        if (!keys) {
          set_state_locked(TransportState::failed, "DTLS connected without SRTP keys");
          break;
        }
        // RFC 5764 §4.2 order: client key, server key, client salt, server salt.
        Bytes material;
        for (const auto* part : {&keys->client_key, &keys->server_key, &keys->client_salt, &keys->server_salt})
          material.insert(material.end(), part->begin(), part->end());
        const auto profile = keys->profile == dtls::SrtpProfile::aead_aes_128_gcm ? srtp::Profile::AeadAes128Gcm
                                                                                  : srtp::Profile::AesCm128HmacSha1_80;
        const auto role = dtls_->role() == dtls::Role::client ? srtp::Role::Client : srtp::Role::Server;
        auto s = srtp::SrtpSession::create(profile, material, role);
        std::fill(material.begin(), material.end(), 0);
        if (!s) {
          set_state_locked(TransportState::failed, "SRTP: " + s.error());
          break;
        }
        srtp_.emplace(std::move(*s));
        set_state_locked(TransportState::connected, {});
      }
      break;
    case dtls::State::failed: set_state_locked(TransportState::failed, dtls_->error()); break;
    case dtls::State::closed: set_state_locked(TransportState::closed, "closed by the peer"); break;
    default: break;
  }
  rearm_timer_locked();
}

void MediaTransport::rearm_timer_locked() {
  const auto t = (state_ == TransportState::connecting) ? dtls_->timeout() : std::nullopt;
  if (!t) {
    timer_.cancel();
    return;
  }
  timer_.expires_after(*t);
  std::weak_ptr<MediaTransport> weak = weak_from_this();
  timer_.async_wait([weak](const boost::system::error_code& ec) {
    if (auto self = weak.lock()) self->on_timer(ec);
  });
}

void MediaTransport::on_timer(const boost::system::error_code& ec) {
  if (ec) return;  // re-armed or cancelled
  {
    std::lock_guard lk(m_);
    if (state_ != TransportState::connecting) return;
    if (timer_.expiry() > asio::steady_timer::clock_type::now()) return;  // a later arm superseded this one
    dtls_->handle_timeout();
    after_dtls_locked();
  }
  deliver_states();
}

void MediaTransport::on_datagram(std::span<std::uint8_t> d) {
  Pending p;
  {
    std::lock_guard lk(m_);
    if (state_ == TransportState::closed || state_ == TransportState::failed) return;
    on_datagram_locked(d, p);
  }
  deliver(p);
}

void MediaTransport::on_datagram_locked(std::span<std::uint8_t> d, Pending& out) {
  ++counters_.datagrams_received;
  counters_.bytes_received += d.size();
  pending_ = &out;
  inbound_ = d;
  if (demux_.deliver(d) == PacketKind::dropped) ++counters_.demux_dropped;
  pending_ = nullptr;
  inbound_ = {};
}

void MediaTransport::deliver(Pending& p) {
  deliver_states();
  if (!p.rtp && p.rtcp.empty()) return;
  std::shared_ptr<const Events> ev;
  {
    std::lock_guard lk(m_);
    ev = events_;
  }
  if (p.rtp && ev->rtp) ev->rtp(*p.rtp);
  if (ev->rtcp)
    for (auto& b : p.rtcp) ev->rtcp(std::move(b));
}

void MediaTransport::deliver_states() {
  std::unique_lock lk(m_);
  // Another thread is handing the queue on (or this one, from inside the event): it takes what
  // was queued here too, after what came before it.
  if (delivering_states_) return;
  delivering_states_ = true;
  while (!state_events_.empty()) {
    auto [s, why] = std::move(state_events_.front());
    state_events_.pop_front();
    auto ev = events_;
    lk.unlock();
    if (ev->state) ev->state(s, std::move(why));
    lk.lock();
  }
  delivering_states_ = false;
}

asio::awaitable<void> MediaTransport::read_loop(std::shared_ptr<MediaTransport> self, glacis::Connection conn) {
  std::weak_ptr<MediaTransport> weak = self;
  self.reset();  // the loop must not keep the transport alive on its own
  std::vector<std::uint8_t> buf(glacis::RECEIVE_MTU);
  for (;;) {
    auto n = co_await conn.receive(buf);
    auto t = weak.lock();
    if (!t) co_return;
    Pending p;
    {
      std::lock_guard lk(t->m_);
      if (t->state_ == TransportState::closed || t->state_ == TransportState::failed) co_return;
      if (!n) {
        t->set_state_locked(TransportState::closed, "ICE: " + n.error().text);
        t->timer_.cancel();
      } else {
        t->on_datagram_locked(std::span<std::uint8_t>(buf.data(), *n), p);
      }
    }
    t->deliver(p);
    if (!n) co_return;
  }
}

asio::awaitable<void> MediaTransport::write_loop(std::shared_ptr<MediaTransport> self, glacis::Connection conn) {
  std::weak_ptr<MediaTransport> weak = self;
  self.reset();
  for (;;) {
    auto t = weak.lock();
    if (!t) co_return;
    // The queue outlives this wait only while the transport does; keep it alive across it and
    // the send (a UDP send does not wait).
    // What is queued already is taken without a wait (a burst, or a DTLS flight).
    auto next = glacis::util::try_receive(t->out_);
    if (!next) next = co_await glacis::util::receive(t->out_);
    if (!next || next->empty()) {
      glacis::util::try_send(t->writer_done_, 1);
      co_return;
    }
    if (t->has_tap_.load(std::memory_order_relaxed)) {
      std::function<void(std::span<const std::uint8_t>)> tap;
      {
        std::lock_guard lk(t->m_);
        tap = t->tap_;
      }
      if (tap) tap(*next);
    }
    auto r = co_await conn.send(*next);
    {
      std::lock_guard lk(t->m_);
      --t->queued_;
      if (r) {
        ++t->counters_.datagrams_sent;
        t->counters_.bytes_sent += *r;
      }
    }
  }
}

std::expected<void, std::string> MediaTransport::send_rtp(std::span<const std::uint8_t> plain) {
  std::unique_lock lk(m_);
  if (state_ == TransportState::closed || state_ == TransportState::failed) return std::unexpected(std::string("closed"));
  if (!srtp_) return std::unexpected(std::string("not connected"));
  Bytes out(plain.size() + srtp::MAX_TRAILER);
  auto n = srtp_->protect_rtp(plain, out);
  if (!n) return std::unexpected(std::string("SRTP: ") + srtp::to_string(n.error()));
  out.resize(*n);
  hand_over(lk, std::move(out));
  return {};
}

std::expected<void, std::string> MediaTransport::send_rtp_owned(Bytes packet, std::size_t len) {
  std::unique_lock lk(m_);
  if (state_ == TransportState::closed || state_ == TransportState::failed) return std::unexpected(std::string("closed"));
  if (!srtp_) return std::unexpected(std::string("not connected"));
  auto n = srtp_->protect_rtp_in_place(packet, len);
  if (!n) return std::unexpected(std::string("SRTP: ") + srtp::to_string(n.error()));
  packet.resize(*n);
  hand_over(lk, std::move(packet));
  return {};
}

std::expected<void, std::string> MediaTransport::send_rtcp(std::span<const std::uint8_t> plain) {
  std::unique_lock lk(m_);
  if (state_ == TransportState::closed || state_ == TransportState::failed) return std::unexpected(std::string("closed"));
  if (!srtp_) return std::unexpected(std::string("not connected"));
  Bytes out(plain.size() + srtp::MAX_TRAILER);
  auto n = srtp_->protect_rtcp(plain, out);
  if (!n) return std::unexpected(std::string("SRTCP: ") + srtp::to_string(n.error()));
  out.resize(*n);
  hand_over(lk, std::move(out));
  return {};
}

asio::awaitable<void> MediaTransport::close() {
  bool wait_writer = false;
  {
    std::lock_guard lk(m_);
    if (state_ == TransportState::connected) {
      dtls_->close();  // close_notify (RFC 5246 §7.2.1)
      for (auto& d : *dtls_out_) queue_locked(std::move(d));
      dtls_out_->clear();
    }
    timer_.cancel();
    set_state_locked(TransportState::closed, "closed");
    if (writer_running_) {
      writer_running_ = false;
      wait_writer = true;
      glacis::util::try_send(out_, Bytes{});  // the writer stops after what is queued
    }
  }
  deliver_states();
  if (wait_writer) {
    auto done = co_await glacis::util::receive(writer_done_);
    (void)done;
  }
}

void MediaTransport::set_send_tap(std::function<void(std::span<const std::uint8_t>)> tap) {
  std::lock_guard lk(m_);
  has_tap_ = static_cast<bool>(tap);
  tap_ = std::move(tap);
}

TransportState MediaTransport::state() const {
  std::lock_guard lk(m_);
  return state_;
}

TransportCounters MediaTransport::counters() const {
  std::lock_guard lk(m_);
  TransportCounters c = counters_;
  if (srtp_) c.srtp = srtp_->stats();
  return c;
}

std::optional<dtls::Role> MediaTransport::role() const {
  std::lock_guard lk(m_);
  return dtls_->role();
}

}  // namespace rtc::peer
