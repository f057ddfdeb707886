/*
 * Exercises the RTCP reader and writer with fixed byte strings and with round trips. The fixed
 * strings pin down field positions, which a round trip alone would not, since reader and writer
 * could agree on a wrong layout. The remaining tests cover limits: clamped loss counts, padding,
 * malformed input that must be refused, and values too large to write.
 */
#include "rtcp/packet.hpp"

#include <gtest/gtest.h>

namespace rtc::rtcp {
namespace {

// Spaces are removed before pairing, so digits may be grouped in any width. A lone last digit is
// dropped.
Bytes hex(std::string_view h) {
  Bytes b;
  std::string digits;
  for (char c : h)
    if (c != ' ') digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return b;
}

// An SR with one block, an SDES CNAME, a transport feedback packet (205) and a BYE with a reason,
// laid out by hand from RFC 3550 §6.4.1, §6.5, §6.6.
const char* const COMPOUND =
    "81 c8 000c  11223344  e1234567 89abcdef  00015f90  0000000a  00000640"
    "            55667788  05 fffffe  0001ffff  00000020  12345678  00010000"
    "81 ca 0003  11223344  01 05 616c696365 00"
    "81 cd 0002  11223344  55667788"
    "81 cb 0002  11223344  03 627965";

TEST(RtcpCompound, ReadsSrSdesUnknownAndBye) {
  const auto wire = hex(COMPOUND);
  auto pk = parse_compound(wire);
  // This must be an ASSERT, because the lines below dereference the result; the size check
  // likewise guards the indexing.
  ASSERT_TRUE(pk) << pk.error();
  ASSERT_EQ(pk->size(), 4u);
  const auto& sr = std::get<SenderReport>((*pk)[0]);
  EXPECT_EQ(sr.ssrc, 0x11223344u);
  EXPECT_EQ(sr.ntp_timestamp, 0xe123456789abcdefull);
  // 0x00015f90 is 90000, and 0x640 below is 1600.
  EXPECT_EQ(sr.rtp_timestamp, 90000u);
  EXPECT_EQ(sr.packet_count, 10u);
  EXPECT_EQ(sr.octet_count, 1600u);
  ASSERT_EQ(sr.reports.size(), 1u);
  // The loss field fffffe checks the sign extension: it must come out as -2, with the neighbouring
  // 05 left as the fraction.
  EXPECT_EQ(sr.reports[0], (ReportBlock{0x55667788, 5, -2, 0x1ffff, 32, 0x12345678, 0x10000}));
  const auto& sdes = std::get<Sdes>((*pk)[1]);
  EXPECT_EQ(sdes.chunks, (std::vector<SdesChunk>{{0x11223344, "alice"}}));
  const auto& fb = std::get<Unknown>((*pk)[2]);
  EXPECT_EQ(fb.type, 205);
  EXPECT_EQ(fb.raw.size(), 12u);
  const auto& bye = std::get<Bye>((*pk)[3]);
  EXPECT_EQ(bye.ssrcs, (std::vector<std::uint32_t>{0x11223344}));
  EXPECT_EQ(bye.reason, "bye");
  auto again = build_compound(*pk);
  ASSERT_TRUE(again) << again.error();
  // Byte equality holds because the sample has no padded packet and no SDES item other than CNAME,
  // neither of which would be rebuilt the same.
  EXPECT_EQ(*again, wire);
}

TEST(RtcpCompound, SkipsSdesItemsOtherThanCname) {
  // NAME (2) before CNAME, TOOL (6) after; a second chunk with no CNAME.
  const auto wire = hex("82 ca 0006  00000001  02 01 78  01 02 6869  06 00 00 00 00  00000002 03 01 7a 00");
  auto pk = parse_compound(wire);
  ASSERT_TRUE(pk) << pk.error();
  // The first chunk's end marker is at body offset 13, after the empty TOOL item, so its padding
  // runs to 16, where SSRC 2 must be found. The second chunk needs no padding beyond its marker.
  EXPECT_EQ(std::get<Sdes>((*pk)[0]).chunks, (std::vector<SdesChunk>{{1, "hi"}, {2, ""}}));
}

TEST(RtcpCompound, RoundTripsWhatItBuilds) {
  // The two blocks hold the largest and smallest loss that fit in 24 signed bits, so both must
  // return unclamped.
  ReportBlock a{7, 255, 0x7FFFFF, 65536 * 3 + 5, 1000, 0xabcdef01, 65536};
  ReportBlock b{8, 0, -0x800000, 0, 0, 0, 0};
  const std::vector<Packet> cases[] = {
      {ReceiverReport{42, {}}, Sdes{{{42, "x"}}}},
      {ReceiverReport{42, {a, b}}, Sdes{{{42, std::string(255, 'c')}, {43, "abc"}}}, Bye{{42, 43}, ""}},
      {SenderReport{1, 0x0102030405060708ull, 3, 4, 5, {a}}, Sdes{{{1, "abcd"}}}, Bye{{}, "gone"}},
  };
  // The cases also cover a report without blocks, a CNAME of the full 255 bytes followed by
  // another chunk, and a BYE with a reason but no SSRCs.
  for (const auto& packets : cases) {
    auto wire = build_compound(packets);
    ASSERT_TRUE(wire) << wire.error();
    EXPECT_EQ(wire->size() % 4, 0u);
    auto back = parse_compound(*wire);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, packets);
  }
}

TEST(RtcpCompound, ClampsCumulativeLossToTwentyFourBits) {
  // Both values exceed 24 bits. If they were cut instead of clamped, they would read back as -1
  // and 1.
  auto wire = build_compound({ReceiverReport{1, {ReportBlock{2, 0, 0x7FFFFFFF}, ReportBlock{3, 0, -0x7FFFFFFF}}}});
  ASSERT_TRUE(wire);
  auto back = parse_compound(*wire);
  ASSERT_TRUE(back);
  const auto& rr = std::get<ReceiverReport>((*back)[0]);
  EXPECT_EQ(rr.reports[0].cumulative_lost, 0x7FFFFF);
  EXPECT_EQ(rr.reports[1].cumulative_lost, -0x800000);
}

TEST(RtcpCompound, ReadsPaddingOnTheLastPacket) {
  // An RR whose last word is padding (P=1, count 4).
  auto pk = parse_compound(hex("80 c9 0001 00000009 a0 c9 0002 00000001 00000004"));
  ASSERT_TRUE(pk) << pk.error();
  ASSERT_EQ(pk->size(), 2u);
  // The padded report has an 8-byte body whose last byte is 4, so only the SSRC remains. It comes
  // second because padding is accepted only at the end of the compound.
  EXPECT_EQ(std::get<ReceiverReport>((*pk)[1]).ssrc, 1u);
}

TEST(RtcpCompound, RefusesMalformedPackets) {
  const struct {
    const char* name;
    const char* wire;
  } cases[] = {
      {"empty", ""},
      {"header cut", "80 c9 00"},
      {"version 1", "40 c9 0001 00000001"},
      {"length past end", "80 c9 0002 00000001"},
      {"trailing bytes", "80 c9 0001 00000001 80"},
      {"RR without SSRC", "80 c9 0000"},
      {"RR block count past packet", "81 c9 0001 00000001"},
      {"SR without sender info", "80 c8 0002 00000001 00000000"},
      {"SR block count past packet", "81 c8 0006 00000001 00000000 00000000 00000000 00000000 00000000"},
      {"SDES chunk count past packet", "82 ca 0002 00000001 01 01 61 00"},
      {"SDES item past packet", "81 ca 0002 00000001 01 09 61 62"},
      {"SDES without end", "81 ca 0002 00000001 02 02 6162"},
      {"BYE SSRCs past packet", "82 cb 0001 00000001"},
      {"BYE reason past packet", "81 cb 0002 00000001 09 616263"},
      {"padding not on last", "a0 c9 0001 00000001 80 c9 0001 00000002"},
      {"padding count zero", "a0 c9 0002 00000001 00000000"},
      {"padding count past packet", "a0 c9 0001 00000001"},  // count byte 01... reads the SSRC's last byte
  };
  // EXPECT lets the loop go on after a failure, and the name tells which input was accepted.
  for (const auto& c : cases) EXPECT_FALSE(parse_compound(hex(c.wire))) << c.name;
}

TEST(RtcpCompound, BuildRefusesWhatTheWireCannotHold) {
  // The count field has five bits, so 32 blocks is the first number refused. The 256-byte strings
  // below are likewise one past what a length byte can hold.
  EXPECT_FALSE(build_compound({ReceiverReport{1, std::vector<ReportBlock>(32)}}));
  EXPECT_FALSE(build_compound({Sdes{{{1, std::string(256, 'a')}}}}));
  EXPECT_FALSE(build_compound({Bye{{}, std::string(256, 'a')}}));
  // Three bytes are less than a header and not a whole word.
  EXPECT_FALSE(build_compound({Unknown{205, hex("81cd00")}}));
}

}  // namespace
}  // namespace rtc::rtcp
