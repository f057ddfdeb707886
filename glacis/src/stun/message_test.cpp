/*
 * Holds the STUN codec to fixed packets, to its own output and to damaged input. The hex strings
 * become constant packets at program start; the vector tests decode them and compare the typed
 * readers, HMAC and CRC checks with known results. The build tests append attributes to one
 * Message, decode its bytes into a second and read from that, so writer and reader must agree.
 * Tests that need a damaged packet alter a copy, because the constants are shared.
 */
#include "stun/message.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>


namespace glacis::stun {
namespace {

// Joins lowercase hex digits in pairs and skips every other character, so spacing is free but
// uppercase digits vanish too. `hi` holds the first digit of a pair, or -1 when none is pending:
// "2c" gives 2 * 16 + 12 = 44. An unpaired last digit is dropped.
Bytes hex(std::string_view s) {
  Bytes out;
  int hi = -1;
  for (char c : s) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) hi = v;
    else { out.push_back(static_cast<std::uint8_t>(hi * 16 + v)); hi = -1; }
  }
  return out;
}

// RFC 5769 test vectors.
const Bytes kRequest = hex(
    "00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74"
    "00 24 00 04 6e 00 01 ff"
    "80 29 00 08 93 2f f9 b1 51 26 3b 36"
    "00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20"
    "00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2"
    "80 28 00 04 e5 7a 3b cf");
// The port a1 47 xor the cookie's upper half 21 12 is 0x8055 = 32853, and e1 12 a6 43 xor 21 12 a4
// 42 is c0 00 02 01, or 192.0.2.1.
const Bytes kResponseV4 = hex(
    "01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    "00 20 00 08 00 01 a1 47 e1 12 a6 43"
    "00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7"
    "80 28 00 04 c0 7d 4c 96");
// An IPv6 address is xored with the cookie followed by the transaction id. The first word 01 13 a9
// fa gives 20 01 0d b8 from the cookie; the next, a5 d3 f1 79, gives 12 34 56 78 from the id.
const Bytes kResponseV6 = hex(
    "01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    "00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9"
    "00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41"
    "80 28 00 04 c8 fb 0b 4c");
// The 18-byte username and the 11-byte realm are zero-padded to 20 and 12. The packet ends with
// MESSAGE-INTEGRITY and has no FINGERPRINT.
const Bytes kLongTerm = hex(
    "00 01 00 60 21 12 a4 42 78 ad 34 33 c6 ad 72 c0 29 da 41 2e"
    "00 06 00 12 e3 83 9e e3 83 88 e3 83 aa e3 83 83 e3 82 af e3 82 b9 00 00"
    "00 15 00 1c 66 2f 2f 34 39 39 6b 39 35 34 64 36 4f 4c 33 34 6f 4c 39 46 53 54 76 79 36 34 73 41"
    "00 14 00 0b 65 78 61 6d 70 6c 65 2e 6f 72 67 00"
    "00 08 00 14 f6 70 24 65 6d d6 4a 3e 02 b8 e0 71 2e 85 c9 a2 8c a8 96 66");
constexpr std::string_view kShortTermPwd = "VOkJxbRl1RmTxUk/WvJxBt";

TEST(StunVectors, SampleRequest) {
  auto m = Message::decode(kRequest);
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->type(), BINDING_REQUEST);
  EXPECT_EQ(to_hex(m->transaction_id()), "b7e7a701bc34d686fa87dfae");
  EXPECT_EQ(m->software().value(), "STUN test client");
  EXPECT_EQ(m->priority().value(), 0x6e0001ffu);
  EXPECT_EQ(m->ice_controlled().value(), 0x932ff9b151263b36ull);
  EXPECT_EQ(m->username().value(), "evtj:h6vY");
  EXPECT_TRUE(m->check_message_integrity(kShortTermPwd));
  EXPECT_TRUE(m->check_fingerprint());
  // Only the last character of the password differs, and the attribute is present and well formed,
  // so the failure must be a mismatch and not BadValue or AttributeNotFound.
  EXPECT_EQ(m->check_message_integrity(std::string_view("VOkJxbRl1RmTxUk/WvJxBu")).error(), StunErrorKind::IntegrityMismatch);
  EXPECT_TRUE(m->unknown_comprehension_required().empty());
}

TEST(StunVectors, ResponsesCarryTheMappedAddress) {
  struct Case {
    const Bytes* bytes;
    SocketAddr want;
  } cases[] = {
      {&kResponseV4, SocketAddr(boost::asio::ip::make_address("192.0.2.1"), 32853)},
      {&kResponseV6, SocketAddr(boost::asio::ip::make_address("2001:db8:1234:5678:11:2233:4455:6677"), 32853)},
  };
  for (const auto& c : cases) {
    auto m = Message::decode(*c.bytes);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type(), BINDING_SUCCESS);
    EXPECT_EQ(m->software().value(), "test vector");
    EXPECT_EQ(m->xor_mapped_address().value(), c.want);
    EXPECT_TRUE(m->check_message_integrity(kShortTermPwd));
    EXPECT_TRUE(m->check_fingerprint());
  }
}

TEST(StunVectors, LongTermCredential) {
  auto m = Message::decode(kLongTerm);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->username().value(), "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9");
  EXPECT_EQ(m->nonce().value(), "f//499k954d6OL34oL9FSTvy64sA");
  EXPECT_EQ(m->realm().value(), "example.org");
  // The password "The<SOFT HYPHEN>M<FEMININE ORDINAL>tr<ROMAN NUMERAL NINE>" after SASLprep.
  auto key = long_term_key(*m->username(), *m->realm(), "TheMatrIX");
  EXPECT_TRUE(m->check_message_integrity(ByteView(key)));
  EXPECT_EQ(m->check_fingerprint().error(), StunErrorKind::AttributeNotFound);
}

// What the ICE selectors build: decodes to the same values and verifies; any flipped bit is caught.
TEST(StunBuild, BindingRequestRoundTripAndTamperDetection) {
  Message m(BINDING_REQUEST);
  ASSERT_TRUE(m.add_username("remote:local"));
  ASSERT_TRUE(m.add_use_candidate());
  ASSERT_TRUE(m.add_ice_controlling(0x0102030405060708ull));
  ASSERT_TRUE(m.add_priority(2130706431));
  ASSERT_TRUE(m.add_message_integrity(std::string_view("pwd-of-the-remote-side")));
  ASSERT_TRUE(m.add_fingerprint());
  ASSERT_TRUE(is_stun_message(m.bytes()));

  auto d = Message::decode(m.bytes());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->transaction_id(), m.transaction_id());
  EXPECT_EQ(d->username().value(), "remote:local");
  EXPECT_TRUE(d->use_candidate());
  EXPECT_EQ(d->ice_controlling().value(), 0x0102030405060708ull);
  EXPECT_EQ(d->priority().value(), 2130706431u);
  EXPECT_TRUE(d->check_message_integrity(std::string_view("pwd-of-the-remote-side")));
  EXPECT_TRUE(d->check_fingerprint());

  // Flips the lowest bit of one byte at a time, each time in a fresh copy. Where decode still
  // succeeds, at least one of the two checks has to fail.
  for (std::size_t i = 0; i < m.bytes().size(); ++i) {
    Bytes t = m.bytes();
    t[i] ^= 0x01;
    auto td = Message::decode(t);
    if (!td) continue;  // header damage is refused outright
    // Both checks are needed: the HMAC covers only what precedes MESSAGE-INTEGRITY, so a change
    // inside the FINGERPRINT value after it shows up in the CRC alone.
    const bool ok = td->check_message_integrity(std::string_view("pwd-of-the-remote-side")) && td->check_fingerprint();
    EXPECT_FALSE(ok) << "flipped byte " << i << " went unnoticed";
  }
}

TEST(StunBuild, SuccessResponseAddressesAndTurnAttributes) {
  Message m(BINDING_SUCCESS);
  const SocketAddr v6(boost::asio::ip::make_address("fd00::1:2"), 61000);
  const SocketAddr v4(boost::asio::ip::make_address("203.0.113.5"), 3478);
  ASSERT_TRUE(m.add_xor_mapped_address(v6));
  ASSERT_TRUE(m.add_xor_address(attr::XOR_RELAYED_ADDRESS, v4));
  ASSERT_TRUE(m.add_lifetime(600));
  ASSERT_TRUE(m.add_requested_transport(17));
  ASSERT_TRUE(m.add_channel_number(0x4000));
  // Five bytes leave three bytes of padding on the wire; the size check after decoding shows that
  // the padding is not counted as data.
  ASSERT_TRUE(m.add_data(ByteView(reinterpret_cast<const std::uint8_t*>("abcde"), 5)));
  ASSERT_TRUE(m.add_error_code(487, "Role Conflict"));
  auto d = Message::decode(m.bytes());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->xor_mapped_address().value(), v6);
  EXPECT_EQ(d->xor_address(attr::XOR_RELAYED_ADDRESS).value(), v4);
  EXPECT_EQ(d->lifetime().value(), 600u);
  EXPECT_EQ(d->requested_transport().value(), 17);
  EXPECT_EQ(d->channel_number().value(), 0x4000);
  EXPECT_EQ(d->data().value().size(), 5u);
  EXPECT_EQ(d->error_code()->code, 487);
  EXPECT_EQ(d->error_code()->reason, "Role Conflict");
  EXPECT_EQ(d->xor_address(attr::XOR_PEER_ADDRESS).error(), StunErrorKind::AttributeNotFound);
}

// The integrity value equals OpenSSL's reference HMAC-SHA1 over the message as RFC 8489 §14.5 covers
// it, for empty, short, block-sized and longer-than-a-block keys.
TEST(StunBuild, IntegrityMatchesReferenceHmac) {
  // SHA-1 works on 64-byte blocks. HMAC fills shorter keys with zeros and first hashes longer
  // ones, so 64 and 65 sit on either side of that switch.
  for (std::size_t klen : {0u, 16u, 64u, 65u, 100u}) {
    const Bytes key(klen, 0xaa);
    Message m(BINDING_REQUEST);
    ASSERT_TRUE(m.add_username("u:v"));
    ASSERT_TRUE(m.add_message_integrity(ByteView(key)));
    // MESSAGE-INTEGRITY takes 4 + 20 = 24 bytes and is last here, so cutting 24 leaves the covered
    // part. Its header already holds the length the HMAC needs: 8 for the padded username plus 24,
    // or 32.
    Bytes covered(m.bytes().begin(), m.bytes().end() - 24);
    std::uint8_t want[20];
    unsigned int len = 0;
    // data() of an empty vector may be null, so the empty key is passed as a valid pointer with
    // length 0.
    static const std::uint8_t none = 0;
    HMAC(EVP_sha1(), key.empty() ? &none : key.data(), static_cast<int>(key.size()), covered.data(), covered.size(), want, &len);
    EXPECT_EQ(Bytes(m.bytes().end() - 20, m.bytes().end()), Bytes(want, want + 20)) << klen;
    EXPECT_TRUE(m.check_message_integrity(ByteView(key))) << klen;
  }
}

TEST(StunMessageType, EveryValueRoundTrips) {
  EXPECT_EQ(BINDING_REQUEST.value(), 0x0001);
  EXPECT_EQ(BINDING_SUCCESS.value(), 0x0101);
  EXPECT_EQ(BINDING_ERROR.value(), 0x0111);
  EXPECT_EQ(MessageType(Method::Data, Class::Indication).value(), 0x0017);
  EXPECT_EQ(MessageType(Method::Allocate, Class::Request).value(), 0x0003);
  // Twelve method bits and two class bits fill all 14 bits, so each value below 0x4000 is a
  // distinct type and must survive both conversions. The class bits sit at 0x0010 and 0x0100,
  // which is why an error response to method 1 is 0x0111.
  for (std::uint16_t v = 0; v < 0x4000; ++v) ASSERT_EQ(MessageType::from_value(v).value(), v);
}

TEST(StunDecode, RefusesMalformedAndToleratesUnknown) {
  Bytes base = kResponseV4;
  struct Case {
    const char* what;
    Bytes bytes;
    StunErrorKind kind;
  };
  auto with = [&](auto f) { Bytes b = base; f(b); return b; };
  // The expected kind also fixes the order of the checks. Length 0x3d = 61 is both unaligned and
  // one byte more than the 60 present, and must be reported as NotStun. The last case has 23
  // bytes: its length promises 4 after the header, but only 3 follow.
  const Case bad[] = {
      {"empty", {}, StunErrorKind::Truncated},
      {"19 bytes", Bytes(base.begin(), base.begin() + 19), StunErrorKind::Truncated},
      {"cut in an attribute", Bytes(base.begin(), base.end() - 2), StunErrorKind::Truncated},
      {"top bits set", with([](Bytes& b) { b[0] |= 0x80; }), StunErrorKind::NotStun},
      {"bad cookie", with([](Bytes& b) { b[5] ^= 1; }), StunErrorKind::NotStun},
      {"length not /4", with([](Bytes& b) { b[3] = 0x3d; }), StunErrorKind::NotStun},
      {"attribute past end", with([](Bytes& b) { b[20 + 3] = 0xf0; }), StunErrorKind::BadAttribute},
      {"length 4 leaves half a header", hex("00 01 00 04 21 12 a4 42 00 00 00 00 00 00 00 00 00 00 00 00 00 06 00"), StunErrorKind::Truncated},
  };
  for (const auto& c : bad) {
    auto m = Message::decode(c.bytes);
    ASSERT_FALSE(m) << c.what;
    EXPECT_EQ(m.error().kind, c.kind) << c.what << ": " << m.error().text;
  }

  // Both made-up types decode, but only 0x7777 lies below 0x8000 and is reported; 0xC001 is
  // optional and stays silent. USERNAME after them must still be found.
  Message u(BINDING_REQUEST);
  const std::uint8_t four[4] = {1, 2, 3, 4};
  ASSERT_TRUE(u.add(0x7777, four));
  ASSERT_TRUE(u.add(0xC001, four));
  ASSERT_TRUE(u.add_username("a:b"));
  auto d = Message::decode(u.bytes());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->username().value(), "a:b");
  EXPECT_EQ(d->unknown_comprehension_required(), std::vector<std::uint16_t>{0x7777});
  EXPECT_EQ(d->check_message_integrity(std::string_view("k")).error(), StunErrorKind::AttributeNotFound);
}

TEST(StunDecode, BadAttributeValues) {
  Message m(BINDING_SUCCESS);
  // Family 3 is neither IPv4 (1) nor IPv6 (2), while short_v6 claims IPv6 with 4 address bytes
  // where 16 are due.
  const std::uint8_t bad_family[8] = {0, 3, 0, 1, 1, 2, 3, 4};
  const std::uint8_t short_v6[8] = {0, 2, 0, 1, 1, 2, 3, 4};
  const std::uint8_t three[3] = {1, 2, 3};
  ASSERT_TRUE(m.add(attr::XOR_MAPPED_ADDRESS, bad_family));
  ASSERT_TRUE(m.add(attr::XOR_PEER_ADDRESS, short_v6));
  ASSERT_TRUE(m.add(attr::PRIORITY, three));
  ASSERT_TRUE(m.add(attr::MESSAGE_INTEGRITY, three));
  // Decoding succeeds because it checks only that attributes fit the message; the typed readers
  // reject the values.
  auto d = Message::decode(m.bytes());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->xor_mapped_address().error(), StunErrorKind::BadValue);
  EXPECT_EQ(d->xor_address(attr::XOR_PEER_ADDRESS).error(), StunErrorKind::BadValue);
  EXPECT_EQ(d->priority().error(), StunErrorKind::BadValue);
  EXPECT_EQ(d->check_message_integrity(std::string_view("k")).error(), StunErrorKind::BadValue);
  // Each of these goes just past or well past a limit: 509 username bytes, error code 699, and
  // 65535 bytes of attributes.
  EXPECT_EQ(m.add_username(std::string(510, 'x')).error(), StunErrorKind::BadValue);
  EXPECT_EQ(m.add_error_code(700, "x").error(), StunErrorKind::BadValue);
  EXPECT_EQ(m.add(0x1234, Bytes(70000)).error(), StunErrorKind::TooLarge);
}

TEST(StunDecode, FingerprintMustBeLast) {
  Message m(BINDING_REQUEST);
  ASSERT_TRUE(m.add_fingerprint());
  ASSERT_TRUE(m.add_username("a:b"));
  auto d = Message::decode(m.bytes());
  ASSERT_TRUE(d);
  // The misplaced attribute is reported as BadValue, which keeps a wrong position distinct from a
  // wrong CRC.
  EXPECT_EQ(d->check_fingerprint().error(), StunErrorKind::BadValue);
}

TEST(StunDemux, QuickCheck) {
  EXPECT_TRUE(is_stun_message(kRequest));
  Bytes rtp = kRequest;
  rtp[0] = 0x80;  // RTP version 2
  EXPECT_FALSE(is_stun_message(rtp));
  EXPECT_FALSE(is_stun_message(ByteView(kRequest.data(), 19)));
  EXPECT_FALSE(is_stun_message(ByteView(kRequest.data(), kRequest.size() - 4)));
  // The first byte 0x16 has its two top bits clear, as STUN does, so this record has to be refused
  // further on: bytes 4 to 7 are not the magic cookie.
  const Bytes dtls = hex("16 fe fd 00 00 00 00 00 00 00 00 00 2c 01 00 00 20 00 00 00");
  EXPECT_FALSE(is_stun_message(dtls));
}

TEST(StunTransactionId, RandomAndDistinct) {
  auto a = new_transaction_id(), b = new_transaction_id();
  EXPECT_NE(a, b);
  EXPECT_EQ(to_hex(a).size(), 24u);
}

}  // namespace
}  // namespace glacis::stun
