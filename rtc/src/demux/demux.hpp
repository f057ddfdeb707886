#pragma once
// The first-byte demultiplexer for one ICE component carrying STUN, DTLS and SRTP/SRTCP together
// (RFC 7983 §7). The ranges do not overlap, so one byte decides; whatever falls outside them
// (ZRTP, TURN channel data, reserved values, empty datagrams) is dropped and counted.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace rtc {

enum class PacketKind { stun, dtls, rtp, dropped };

// Classifies a datagram by its first byte: 0–3 STUN, 20–63 DTLS, 128–191 RTP/RTCP.
PacketKind classify_packet(std::span<const std::uint8_t> datagram);

class Demultiplexer {
 public:
  using Handler = std::function<void(std::span<const std::uint8_t>)>;

  void on_stun(Handler h) { stun_ = std::move(h); }
  void on_dtls(Handler h) { dtls_ = std::move(h); }
  void on_rtp(Handler h) { rtp_ = std::move(h); }

  // Hands the datagram to the handler of its kind; a kind without a handler counts as dropped.
  PacketKind deliver(std::span<const std::uint8_t> datagram);

  std::uint64_t dropped() const { return dropped_; }

 private:
  Handler stun_, dtls_, rtp_;
  std::uint64_t dropped_ = 0;
};

}  // namespace rtc
