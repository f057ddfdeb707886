/*
 * Checks the classifier at its range boundaries, then drives one demultiplexer through handled,
 * unhandled and unrecognised datagrams, comparing the handlers' record and the drop count.
 */
#include "demux/demux.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace rtc {
namespace {

TEST(Demux, FirstByteRangesFollowRfc7983) {
  struct Case {
    int first;
    PacketKind kind;
  };
  // Each range's edges and the first value on either side of it.
  const Case cases[] = {
      {0, PacketKind::stun},       {3, PacketKind::stun},      {4, PacketKind::dropped},
      {16, PacketKind::dropped},   {19, PacketKind::dropped},  {20, PacketKind::dtls},
      {22, PacketKind::dtls},      {63, PacketKind::dtls},     {64, PacketKind::dropped},
      {79, PacketKind::dropped},   {127, PacketKind::dropped}, {128, PacketKind::rtp},
      {191, PacketKind::rtp},      {192, PacketKind::dropped}, {255, PacketKind::dropped},
  };
  for (const auto& c : cases) {
    // Only the first byte varies; the zeros are filler that must not affect the result.
    const std::uint8_t d[] = {static_cast<std::uint8_t>(c.first), 0, 0, 0};
    EXPECT_EQ(classify_packet(d), c.kind) << "first byte " << c.first;
  }
  // An empty span has no first byte, so the classifier has to return before indexing it.
  EXPECT_EQ(classify_packet({}), PacketKind::dropped);
}

TEST(Demux, DeliversToTheHandlerOfItsKindAndCountsTheRest) {
  Demultiplexer demux;
  std::vector<int> seen;
  // The added hundreds identify which handler ran: 101 is STUN with first byte 1, 222 is DTLS with
  // first byte 22.
  demux.on_stun([&](std::span<const std::uint8_t> d) { seen.push_back(100 + d[0]); });
  demux.on_dtls([&](std::span<const std::uint8_t> d) { seen.push_back(200 + d[0]); });
  // No RTP handler yet: RTP counts as dropped rather than reaching nobody silently.
  const std::uint8_t stun[] = {0x01, 0x01}, dtls[] = {22, 0xfe}, rtp[] = {0x80, 0x6f}, zrtp[] = {16};
  EXPECT_EQ(demux.deliver(stun), PacketKind::stun);
  EXPECT_EQ(demux.deliver(dtls), PacketKind::dtls);
  EXPECT_EQ(demux.deliver(rtp), PacketKind::dropped);
  EXPECT_EQ(demux.deliver(zrtp), PacketKind::dropped);
  EXPECT_EQ(demux.deliver({}), PacketKind::dropped);
  // The three are RTP without a handler, first byte 16, and the empty datagram.
  EXPECT_EQ(demux.dropped(), 3u);
  // Recording the second byte, 0x6f, shows that the handler receives the datagram from its start,
  // with the classifying byte still in place.
  demux.on_rtp([&](std::span<const std::uint8_t> d) { seen.push_back(300 + d[1]); });
  EXPECT_EQ(demux.deliver(rtp), PacketKind::rtp);
  EXPECT_EQ(seen, (std::vector<int>{101, 222, 300 + 0x6f}));
  EXPECT_EQ(demux.dropped(), 3u);
}

}  // namespace
}  // namespace rtc
