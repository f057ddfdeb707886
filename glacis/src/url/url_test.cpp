/*
 * Checks the parsing of ICE server URLs and their text form. One table pairs accepted texts with
 * the expected fields and the text written back, the other pairs refused texts with the kind of
 * error. Several faults can meet in one text, so the second table also pins the order in which the
 * parser checks them.
 */
#include "url/url.hpp"

#include <gtest/gtest.h>

namespace glacis {
namespace {

// Without a port, stun and turn get 3478 and the other two 5349; without a transport, they get UDP
// and TCP respectively. The scheme is lower-cased but the host keeps its case, a path is dropped,
// and "%75dp" decodes to "udp".
TEST(IceUrlParse, Accepted) {
  struct Case {
    std::string text;
    SchemeType scheme;
    std::string host;
    std::uint16_t port;
    ProtoType proto;
    // The port is written even when it was a default, IPv6 brackets are put back, and the
    // transport appears only for turn and turns.
    std::string shown;
  } cases[] = {
      {"stun:stun.example.org", SchemeType::Stun, "stun.example.org", 3478, ProtoType::Udp, "stun:stun.example.org:3478"},
      {"stuns:stun.example.org", SchemeType::Stuns, "stun.example.org", 5349, ProtoType::Tcp, "stuns:stun.example.org:5349"},
      {"turn:192.0.2.1", SchemeType::Turn, "192.0.2.1", 3478, ProtoType::Udp, "turn:192.0.2.1:3478?transport=udp"},
      {"turns:turn.example.org", SchemeType::Turns, "turn.example.org", 5349, ProtoType::Tcp, "turns:turn.example.org:5349?transport=tcp"},
      {"turn:turn.example.org:443?transport=tcp", SchemeType::Turn, "turn.example.org", 443, ProtoType::Tcp, "turn:turn.example.org:443?transport=tcp"},
      {"turns:turn.example.org:3478", SchemeType::Turns, "turn.example.org", 3478, ProtoType::Tcp, "turns:turn.example.org:3478?transport=tcp"},
      {"turn:[2001:db8::1]:3478", SchemeType::Turn, "2001:db8::1", 3478, ProtoType::Udp, "turn:[2001:db8::1]:3478?transport=udp"},
      {"STUN:Host.Example", SchemeType::Stun, "Host.Example", 3478, ProtoType::Udp, "stun:Host.Example:3478"},
      {"stun:host?", SchemeType::Stun, "host", 3478, ProtoType::Udp, "stun:host:3478"},
      {"turn:user:secret@host:1?transport=%75dp", SchemeType::Turn, "host", 1, ProtoType::Udp, "turn:host:1?transport=udp"},
      {"stun:host:19302/path", SchemeType::Stun, "host", 19302, ProtoType::Udp, "stun:host:19302"},
  };
  for (const auto& c : cases) {
    auto u = parse_ice_url(c.text);
    ASSERT_TRUE(u) << c.text << ": " << u.error().display();
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->proto, c.proto) << c.text;
    // Holds even for the row with "user:secret@": user information in the text is accepted but not
    // stored.
    EXPECT_TRUE(u->username.empty() && u->password.empty()) << c.text;
    EXPECT_EQ(u->to_string(), c.shown) << c.text;
  }
}

// "http:" is ErrHost because the empty host is tested before the scheme, while "http:host" gets as
// far as the scheme. "//" is searched for in the whole text, so it is refused in a query too.
TEST(IceUrlParse, Refused) {
  struct Case {
    std::string text;
    IceErrorKind kind;
  } cases[] = {
      {"stun://host", IceErrorKind::ErrInvalidUrl},
      {"turn:host?x=//", IceErrorKind::ErrInvalidUrl},
      {"host", IceErrorKind::ErrSchemeType},
      {"http:host", IceErrorKind::ErrSchemeType},
      {"stun:host:65536", IceErrorKind::ParseUrl},
      {"stun:host:x", IceErrorKind::ParseUrl},
      {"1stun:host", IceErrorKind::ParseUrl},
      {"turn:[::1", IceErrorKind::ParseUrl},
      {"stun:", IceErrorKind::ErrHost},
      {"http:", IceErrorKind::ErrHost},
      {"stun:host?transport=udp", IceErrorKind::ErrStunQuery},
      {"stuns:host?a", IceErrorKind::ErrStunQuery},
      {"turn:host?transport=udp&x=1", IceErrorKind::ErrInvalidQuery},
      {"turn:host?proto=udp", IceErrorKind::ErrInvalidQuery},
      {"turn:host?transport=UDP", IceErrorKind::ErrProtoType},
      {"turn:host?transport=sctp", IceErrorKind::ErrProtoType},
  };
  for (const auto& c : cases) {
    auto u = parse_ice_url(c.text);
    ASSERT_FALSE(u) << c.text;
    EXPECT_EQ(u.error().kind(), c.kind) << c.text << ": " << u.error().display();
  }
  // The value built digit by digit passes 65535 at the fifth digit, and the parser's text becomes
  // the error's display.
  EXPECT_EQ(parse_ice_url("stun:host:99999").error().display(), "invalid port number");
}

TEST(IceUrlText, CredentialsNeverShown) {
  auto u = parse_ice_url("turn:host");
  ASSERT_TRUE(u);
  // Credentials are set by the caller after parsing; to_string reads only scheme, host, port and
  // protocol.
  u->username = "alice";
  u->password = "s3cret";
  EXPECT_EQ(u->to_string().find("alice"), std::string::npos);
  EXPECT_EQ(u->to_string().find("s3cret"), std::string::npos);
  // The lookups match exactly, without trimming or folding case. "STUN:" parses above only because
  // the scheme is lower-cased before its lookup.
  EXPECT_EQ(proto_type_from_text(" udp"), ProtoType::Unknown);
  EXPECT_EQ(scheme_type_from_text("Stun"), SchemeType::Unknown);
}

}  // namespace
}  // namespace glacis
