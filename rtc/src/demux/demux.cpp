/*
 * Routes each datagram by its first byte alone, handing the uncopied span to the matching handler
 * before deliver returns.
 */
#include "demux/demux.hpp"

namespace rtc {

PacketKind classify_packet(std::span<const std::uint8_t> datagram) {
  if (datagram.empty()) return PacketKind::dropped;
  const std::uint8_t b = datagram[0];
  if (b <= 3) return PacketKind::stun;
  if (b >= 20 && b <= 63) return PacketKind::dtls;
  if (b >= 128 && b <= 191) return PacketKind::rtp;
  return PacketKind::dropped;
}

PacketKind Demultiplexer::deliver(std::span<const std::uint8_t> datagram) {
  const PacketKind kind = classify_packet(datagram);
  const Handler* h = nullptr;
  switch (kind) {
    case PacketKind::stun: h = &stun_; break;
    case PacketKind::dtls: h = &dtls_; break;
    case PacketKind::rtp: h = &rtp_; break;
    case PacketKind::dropped: break;
  }
  // Calling an empty std::function would throw, so a recognised kind with no handler, such as 0x80
  // before on_rtp, is also counted and reported as dropped.
  if (h == nullptr || !*h) {
    ++dropped_;
    return PacketKind::dropped;
  }
  (*h)(datagram);
  return kind;
}

}  // namespace rtc
