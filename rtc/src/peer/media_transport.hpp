#pragma once
// The secure media transport of one peer connection: the ICE connection's datagrams go through the
// first-byte demultiplexer (RFC 7983) to DTLS or to SRTP/SRTCP. DTLS runs the handshake in the role
// the setup attributes gave (RFC 8842), checks the peer's certificate against the fingerprint of
// the remote description, and its exported keys set up the SRTP session (RFC 5764 §4.2). RTP and
// RTCP share the one connection (RFC 5761, one BUNDLE transport).
//
// Thread-safe: sends may come from any thread while the read loop runs on the executor. Outgoing
// datagrams keep their order: DTLS flights go through one writer task, and protected media goes
// out on the sending thread itself when nothing waits for the writer and the socket takes it at
// once (otherwise it joins the writer's queue).
#include <atomic>
#include <chrono>
#include <deque>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <glacis/connection.hpp>
#include <glacis/util/channel.hpp>

#include "demux/demux.hpp"
#include "dtls/dtls_transport.hpp"
#include "srtp/session.hpp"

namespace rtc::peer {

using Bytes = std::vector<std::uint8_t>;

enum class TransportState { idle, connecting, connected, failed, closed };
const char* transport_state_name(TransportState s);

struct TransportCounters {
  srtp::SrtpStats srtp;             // protect/unprotect counts and refusals (auth, replay)
  std::uint64_t media_before_keys = 0;  // SRTP datagrams that came before the keys, dropped
  std::uint64_t demux_dropped = 0;      // datagrams of no known kind
  std::uint64_t datagrams_sent = 0;
  std::uint64_t datagrams_received = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
};

class MediaTransport : public std::enable_shared_from_this<MediaTransport> {
 public:
  struct Events {
    // A plain RTP packet that passed SRTP, unprotected in the read loop's buffer: valid during the
    // call only.
    std::function<void(std::span<const std::uint8_t>)> rtp;
    std::function<void(Bytes)> rtcp;   // a plain RTCP compound that passed SRTCP
    std::function<void(TransportState, std::string why)> state;
  };
  struct Options {
    dtls::DtlsTransport::Options dtls;
  };

  static std::expected<std::shared_ptr<MediaTransport>, std::string> create(boost::asio::any_io_executor ex,
                                                                            Options options);
  ~MediaTransport();

  // The SHA-256 fingerprint of this transport's certificate, for the local description.
  const std::string& local_fingerprint() const { return fingerprint_; }
  // Before start(); the events run on the executor's threads (the transport's or the ICE
  // agent's), never under the transport's lock.
  void set_events(Events e);

  // Takes the ICE connection and begins the handshake; the read loop, the writer and the
  // retransmission timer run until close().
  void start(glacis::Connection conn, dtls::Role role, std::string remote_fingerprint);

  // Protect and queue one packet. Errors: "not connected" before the keys, "closed", or the
  // SRTP refusal's text.
  std::expected<void, std::string> send_rtp(std::span<const std::uint8_t> plain);
  // The same for a packet built in a buffer of its own: its first `len` bytes are the plain
  // packet, and it has MAX_TRAILER bytes of room after them. It is protected in place and queued
  // as it is, with no copy.
  std::expected<void, std::string> send_rtp_owned(Bytes packet, std::size_t len);
  std::expected<void, std::string> send_rtcp(std::span<const std::uint8_t> plain);

  // close_notify when connected, then everything stops; no event follows but the closed state.
  // Completes once the writer has sent what was queued before the close.
  boost::asio::awaitable<void> close();

  // Sees every datagram as the writer hands it to the ICE connection (captures, tests).
  void set_send_tap(std::function<void(std::span<const std::uint8_t>)> tap);

  TransportState state() const;
  TransportCounters counters() const;
  std::optional<dtls::Role> role() const;

 private:
  MediaTransport(boost::asio::any_io_executor ex, std::unique_ptr<dtls::DtlsTransport> dtls,
                 std::shared_ptr<std::vector<Bytes>> dtls_out);
  static boost::asio::awaitable<void> read_loop(std::shared_ptr<MediaTransport> self, glacis::Connection conn);
  static boost::asio::awaitable<void> write_loop(std::shared_ptr<MediaTransport> self, glacis::Connection conn);

  struct Pending {  // what one step under the lock leaves to do outside it
    std::optional<std::span<const std::uint8_t>> rtp;  // in the read loop's buffer
    std::vector<Bytes> rtcp;
  };
  void on_datagram(std::span<std::uint8_t> d);  // from the ICE connection's sink
  void on_datagram_locked(std::span<std::uint8_t> d, Pending& out);
  void after_dtls_locked();
  void rearm_timer_locked();
  void on_timer(const boost::system::error_code& ec);
  void deliver(Pending& p);
  // Hands the queued state changes to the state event, in the order they happened.
  void deliver_states();
  void set_state_locked(TransportState s, std::string why);
  void queue_locked(Bytes d);
  // Sends a protected datagram directly or queues it for the writer; may unlock `lk` meanwhile.
  void hand_over(std::unique_lock<std::mutex>& lk, Bytes d);

  boost::asio::any_io_executor ex_;
  mutable std::mutex m_;
  std::unique_ptr<dtls::DtlsTransport> dtls_;
  std::string fingerprint_;
  std::optional<srtp::SrtpSession> srtp_;
  Demultiplexer demux_;
  std::shared_ptr<const Events> events_ = std::make_shared<Events>();  // replaced whole, never changed
  std::function<void(std::span<const std::uint8_t>)> tap_;
  std::atomic<bool> has_tap_{false};
  TransportState state_ = TransportState::idle;
  // State changes not yet handed to the event. Changes happen on several threads (the caller of
  // start() and close(), the agent's receive path, the timer); each is queued under the lock as it
  // happens, and one thread at a time hands the queue on, so that a thread that is slow to report
  // an older state never has it arrive after a newer one.
  std::deque<std::pair<TransportState, std::string>> state_events_;
  bool delivering_states_ = false;
  glacis::util::Channel<Bytes> out_;
  boost::asio::steady_timer timer_;
  TransportCounters counters_;
  std::shared_ptr<std::vector<Bytes>> dtls_out_;  // written by the DTLS send callback during one call
  glacis::util::Channel<int> writer_done_;
  bool writer_running_ = false;
  std::optional<glacis::Connection> conn_;  // set by start()
  std::size_t queued_ = 0;  // datagrams handed to the writer and not yet sent by it
  Pending* pending_ = nullptr;  // the step the demultiplexer's handlers report into
  std::span<std::uint8_t> inbound_;  // that step's datagram, writable: SRTP unprotects it in place
};

}  // namespace rtc::peer
