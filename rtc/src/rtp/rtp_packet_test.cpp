/*
 * Checks the RTP reader and writer against wire bytes spelled out in hex. Some tests parse a
 * datagram, compare the fields and build it again to get the same bytes; others start from a
 * filled packet and look at the form build() picks or at what it refuses. Tables of malformed
 * datagrams and of second bytes cover the error paths and the RTCP split. The tests share no
 * state, only the hex() helper.
 */
#include "rtp/packet.hpp"

#include <gtest/gtest.h>

namespace rtc::rtp {
namespace {

// Spaces only group the digits for the reader. A lone last digit is dropped, and a pair such as
// "zz" makes std::stoi throw.
Bytes hex(std::string_view h) {
  Bytes b;
  std::string digits;
  for (char c : h)
    if (c != ' ') digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return b;
}

TEST(RtpPacket, ReadsEveryHeaderField) {
  // V=2 P=0 X=0 CC=2, M=1 PT=111, seq 0x1234, ts 0xdeadbeef, ssrc 0x01020304, two CSRCs, payload.
  const auto wire = hex("82 ef 1234 deadbeef 01020304 0a0b0c0d 11121314 cafe");
  auto p = RtpPacket::parse(wire);
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE(p->marker);
  // The second byte 0xEF is the marker bit 0x80 plus 0x6F, which is 111.
  EXPECT_EQ(p->payload_type, 111);
  EXPECT_EQ(p->sequence, 0x1234);
  EXPECT_EQ(p->timestamp, 0xdeadbeefu);
  EXPECT_EQ(p->ssrc, 0x01020304u);
  EXPECT_EQ(p->csrcs, (std::vector<std::uint32_t>{0x0a0b0c0d, 0x11121314}));
  EXPECT_FALSE(p->has_extension);
  EXPECT_EQ(p->payload, hex("cafe"));
  auto again = p->build();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, wire);
}

TEST(RtpPacket, StripsPadding) {
  // P=1, payload "aa bb", then 3 bytes of padding whose last byte counts them.
  const auto wire = hex("a0 6f 0001 00000002 00000003 aabb 0000 03");
  auto p = RtpPacket::parse(wire);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->payload, hex("aabb"));
  EXPECT_EQ(p->padding, 3);
  EXPECT_FALSE(p->marker);
  // The bytes come back equal because the padding filler is zero, which is what build() writes;
  // the filler itself is not stored.
  EXPECT_EQ(*p->build(), wire);
}

TEST(RtpPacket, ReadsOneByteExtensions) {
  // RFC 8285 §4.2: id 1 len 1 (audio level), a padding byte, id 3 len 3, padded to a word.
  const auto wire = hex("90 6f 0001 00000002 00000003 bede 0002 10 ff 00 32 aabbcc 00 77");
  auto p = RtpPacket::parse(wire);
  ASSERT_TRUE(p) << p.error();
  // The eight block bytes are 10 ff, the padding byte 00, 32 aa bb cc and a closing 00. The zeros
  // must not show up as elements.
  ASSERT_EQ(p->extensions.size(), 2u);
  EXPECT_EQ(p->extensions[0], (HeaderExtension{1, hex("ff")}));
  EXPECT_EQ(p->extensions[1], (HeaderExtension{3, hex("aabbcc")}));
  ASSERT_NE(p->extension(3), nullptr);
  EXPECT_EQ(p->extension(2), nullptr);
  // The payload starts after the whole two-word block, wherever its last element ended.
  EXPECT_EQ(p->payload, hex("77"));
}

TEST(RtpPacket, OneByteIdFifteenEndsTheBlock) {
  const auto wire = hex("90 6f 0001 00000002 00000003 bede 0001 10 ff f0 99 77");
  auto p = RtpPacket::parse(wire);
  ASSERT_TRUE(p) << p.error();
  // Read as an ordinary element, f0 would take 99 as its one data byte and the count would be 2.
  ASSERT_EQ(p->extensions.size(), 1u);
  EXPECT_EQ(p->payload, hex("77"));
}

TEST(RtpPacket, ReadsTwoByteExtensions) {
  // RFC 8285 §4.3: profile 0x100X; id 20 with 0 bytes, id 5 with 2 bytes.
  const auto wire = hex("90 6f 0001 00000002 00000003 1000 0002 14 00 05 02 abcd 000000 77");
  auto p = RtpPacket::parse(wire);
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(p->extensions.size(), 2u);
  // 0x14 is id 20, and its length byte of 0 makes a valid empty element, which the one-byte form
  // has no way to write.
  EXPECT_EQ(p->extensions[0], (HeaderExtension{20, {}}));
  EXPECT_EQ(p->extensions[1], (HeaderExtension{5, hex("abcd")}));
}

TEST(RtpPacket, KeepsAnExtensionOfAnotherProfileRaw) {
  const auto wire = hex("90 6f 0001 00000002 00000003 abcd 0001 01020304 77");
  auto p = RtpPacket::parse(wire);
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE(p->extensions.empty());
  EXPECT_EQ(p->extension_profile, 0xabcd);
  EXPECT_EQ(p->extension_data, hex("01020304"));
  // With `extensions` empty, build() writes the raw profile and words, so a block of unknown form
  // survives unchanged.
  EXPECT_EQ(*p->build(), wire);
}

// The first case sits on both limits of the one-byte form, id 14 and 16 bytes; each of the others
// breaks one condition and must switch the block to the two-byte form.
TEST(RtpPacket, BuildsExtensionsInTheFormTheyFit) {
  struct Case {
    std::vector<HeaderExtension> ext;
    std::uint16_t profile;
  };
  const Case cases[] = {
      {{{1, hex("ff")}, {14, Bytes(16, 7)}}, ONE_BYTE_PROFILE},
      {{{15, hex("01")}}, TWO_BYTE_PROFILE},      // id 15 is reserved in the one-byte form
      {{{2, Bytes(17, 1)}}, TWO_BYTE_PROFILE},    // longer than 16 bytes
      {{{3, {}}}, TWO_BYTE_PROFILE},              // empty element
      {{{200, hex("0102")}}, TWO_BYTE_PROFILE},
  };
  for (const auto& c : cases) {
    RtpPacket p;
    p.payload_type = 111;
    p.sequence = 9;
    // has_extension stays false here, so this also shows that elements alone make build() write a
    // block.
    p.extensions = c.ext;
    p.payload = hex("0102030405");
    auto wire = p.build();
    ASSERT_TRUE(wire) << wire.error();
    auto back = RtpPacket::parse(*wire);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->extension_profile, c.profile);
    // Equal elements after reading back also show that the zeros added to fill the last word are
    // not taken for elements. The first case encodes to 19 bytes and gets one.
    EXPECT_EQ(back->extensions, c.ext);
    EXPECT_EQ(back->payload, p.payload);
    EXPECT_EQ(back->extension_data.size() % 4, 0u);
  }
}

// Each datagram breaks one length or version rule. In "two-byte header cut" three zeros pass as
// padding and 05 is left without a length byte. In "padding with no payload byte" the last byte is
// the 03 of the SSRC, and no bytes remain after the header for it to count.
TEST(RtpPacket, RefusesWhatRunsPastTheBuffer) {
  const struct {
    const char* name;
    const char* wire;
  } cases[] = {
      {"empty", ""},
      {"short header", "80 6f 0001 00000002 000000"},
      {"version 1", "40 6f 0001 00000002 00000003"},
      {"version 0", "00 6f 0001 00000002 00000003"},
      {"CSRC count past end", "83 6f 0001 00000002 00000003 00000001 00000002"},
      {"extension header past end", "90 6f 0001 00000002 00000003 bede"},
      {"extension words past end", "90 6f 0001 00000002 00000003 bede 0002 10ff0000"},
      {"one-byte element past block", "90 6f 0001 00000002 00000003 bede 0001 13 ff ff ff 77"},
      {"two-byte length past block", "90 6f 0001 00000002 00000003 1000 0001 05 09 aabb"},
      {"two-byte header cut", "90 6f 0001 00000002 00000003 1000 0001 00 00 00 05"},
      {"padding count zero", "a0 6f 0001 00000002 00000003 aabb 00"},
      {"padding count larger than payload", "a0 6f 0001 00000002 00000003 aa 05"},
      {"padding with no payload byte", "a0 6f 0001 00000002 00000003"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(RtpPacket::parse(hex(c.wire))) << c.name;
    // Both readers get the same input, since a datagram refused by one must be refused by the
    // other.
    EXPECT_FALSE(RtpView::parse(hex(c.wire))) << c.name;
  }
}

// The copy-free reading the receive path uses sees what the full parse sees, and the header the
// send path writes reads back as the packet it stands for.
TEST(RtpView, ReadsWhatParseReadsAndWriteHeaderRoundTrips) {
  // The third datagram has an extension and padding together: its count of 3 takes bb 00 03 and
  // leaves aa as payload. The fourth has an unread profile and ends with its extension, so the
  // payload is empty.
  const char* wires[] = {
      "80 6f 0001 00000002 00000003 aabbcc",
      "82 ef ffff 89abcdef 01020304 00000011 00000022 dd",
      "b0 6f 0001 00000002 00000003 bede 0001 10ff0000 aabb 00 03",
      "90 00 0001 00000002 00000003 1234 0001 01020304",
  };
  for (const char* w : wires) {
    // The bytes need a named variable, because the view's spans point into it for the rest of the
    // loop body.
    const auto wire = hex(w);
    auto full = RtpPacket::parse(wire);
    auto view = RtpView::parse(wire);
    ASSERT_TRUE(full && view) << w;
    EXPECT_EQ(view->marker, full->marker) << w;
    EXPECT_EQ(view->payload_type, full->payload_type) << w;
    EXPECT_EQ(view->sequence, full->sequence) << w;
    EXPECT_EQ(view->timestamp, full->timestamp) << w;
    EXPECT_EQ(view->ssrc, full->ssrc) << w;
    // The view counts CSRC bytes and the packet counts entries, hence the factor of four.
    EXPECT_EQ(view->csrcs.size(), full->csrcs.size() * 4) << w;
    EXPECT_EQ(Bytes(view->extension_data.begin(), view->extension_data.end()), full->extension_data) << w;
    EXPECT_EQ(Bytes(view->payload.begin(), view->payload.end()), full->payload) << w;
    EXPECT_EQ(view->padding, full->padding) << w;
  }
  RtpPacket p;
  p.marker = true;
  p.payload_type = 111;
  p.sequence = 0xfedc;
  p.timestamp = 0x89abcdef;
  p.ssrc = 0x01234567;
  p.payload = {1, 2, 3};
  Bytes wire(FIXED_HEADER_SIZE + 3);
  ASSERT_EQ(write_header(wire, p.marker, p.payload_type, p.sequence, p.timestamp, p.ssrc), FIXED_HEADER_SIZE);
  std::copy(p.payload.begin(), p.payload.end(), wire.begin() + FIXED_HEADER_SIZE);
  // The packet has no CSRCs, extension or padding, the one shape write_header can produce, so both
  // paths must give identical bytes.
  EXPECT_EQ(wire, *p.build());
  Bytes short_buf(FIXED_HEADER_SIZE - 1);
  EXPECT_EQ(write_header(short_buf, false, 0, 0, 0, 0), 0u);
}

// Each packet breaks one limit: 16 CSRCs overflow the four-bit count, type 128 would land on the
// marker bit, three bytes are not a whole word, and id 0 is reserved.
TEST(RtpPacket, BuildRefusesWhatTheWireCannotHold) {
  RtpPacket p;
  p.csrcs.assign(16, 1);
  EXPECT_FALSE(p.build());
  RtpPacket q;
  q.payload_type = 128;
  EXPECT_FALSE(q.build());
  RtpPacket r;
  r.has_extension = true;
  r.extension_data = hex("010203");
  EXPECT_FALSE(r.build());
  RtpPacket s;
  s.extensions = {{0, hex("01")}};
  EXPECT_FALSE(s.build());
}

TEST(RtpRtcpMux, TellsRtcpFromRtpBySecondByte) {
  const struct {
    std::uint8_t b1;
    // 191 and 224 sit just outside the RTCP range, 192 and 223 on its ends. 0xEF is type 111 with
    // the marker set.
    bool rtcp;
  } cases[] = {{111, false}, {0xef, false}, {0, false}, {191, false}, {192, true}, {200, true},
               {201, true}, {206, true}, {223, true}, {224, false}, {255, false}};
  for (const auto& c : cases) {
    const std::uint8_t pkt[2] = {0x80, c.b1};
    EXPECT_EQ(is_rtcp(pkt), c.rtcp) << int(c.b1);
  }
  EXPECT_FALSE(is_rtcp(ByteView{}));
}

}  // namespace
}  // namespace rtc::rtp
