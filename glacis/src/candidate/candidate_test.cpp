/*
 * Checks candidates from construction to printed text: priorities and foundations first, then
 * constructors, equality, the candidate line in both directions, and the initial statistics
 * records. Candidates are built without a connection, so nothing here sends packets or starts a
 * receive loop. Expected priorities, lines and error texts are written out as literals, while the
 * round-trip test compares a candidate with the one parsed from its own line. Table-driven tests
 * stream the row's input or name into the assertion, which identifies the failing row. The tests
 * share no state and can run in any order.
 */
#include "candidate/candidate.hpp"

#include <gtest/gtest.h>

#include "candidate/stats.hpp"

namespace glacis {
namespace {

std::shared_ptr<CandidateBase> host(std::string addr, std::uint16_t port, std::string network = "udp",
                                    std::uint16_t component = 1, TcpType tcp = TcpType::Unspecified) {
  // The nested braces fill CandidateConfig by position: id, network, address, port, component,
  // priority, foundation, connection. Port and component have the same type, so swapping them
  // still compiles. The empty id, priority 0 and empty foundation ask for generated values.
  auto c = make_host_candidate({{"", std::move(network), std::move(addr), port, component, 0, "", nullptr}, tcp});
  // The streamed message is evaluated when the check fails, so error() is not called on a result
  // that holds a candidate.
  EXPECT_TRUE(c) << c.error().display();
  return c ? *c : nullptr;
}

TEST(CandidatePriority, TypeAndTcpPreferences) {
  // For UDP the local preference is 65535: host gives (126 << 24) + (65535 << 8) + 255 =
  // 2130706431. For TCP it is (direction << 13) + 8191, where the direction value depends on the
  // candidate type. An active host has 6, so 49152 + 8191 = 57343; passive has 4 and
  // simultaneous-open 2. For a reflexive candidate simultaneous-open has 6 instead. An unspecified
  // TCP type counts as 0, and so does an unspecified candidate type, even with an active TCP type.
  struct Case {
    CandidateType type;
    NetworkType net;
    TcpType tcp;
    std::uint16_t component;
    std::uint32_t want;
  } cases[] = {
      {CandidateType::Host, NetworkType::Udp4, TcpType::Unspecified, 1, 2130706431},
      {CandidateType::Host, NetworkType::Udp4, TcpType::Unspecified, 2, 2130706430},
      {CandidateType::ServerReflexive, NetworkType::Udp4, TcpType::Unspecified, 1, 1694498815},
      {CandidateType::PeerReflexive, NetworkType::Udp6, TcpType::Unspecified, 1, 1862270975},
      {CandidateType::Relay, NetworkType::Udp4, TcpType::Unspecified, 1, 16777215},
      {CandidateType::Host, NetworkType::Tcp4, TcpType::Active, 1, 2128609279},
      {CandidateType::Host, NetworkType::Tcp4, TcpType::Passive, 1, 2124414975},
      {CandidateType::Host, NetworkType::Tcp4, TcpType::SimultaneousOpen, 1, 2120220671},
      {CandidateType::Host, NetworkType::Tcp6, TcpType::Unspecified, 1, 2116026367},
      {CandidateType::ServerReflexive, NetworkType::Tcp4, TcpType::SimultaneousOpen, 1, 1692401663},
      {CandidateType::Unspecified, NetworkType::Tcp4, TcpType::Active, 1, (8191u << 8) + 255},
      // Component 0 overflows the last term; the sum wraps in 32 bits.
      {CandidateType::Host, NetworkType::Udp4, TcpType::Unspecified, 0, 2130706432},
  };
  // The failure label names just the candidate type, which several rows share; the expected number
  // tells them apart.
  for (const auto& c : cases)
    EXPECT_EQ(compute_priority(c.type, c.net, c.tcp, c.component), c.want) << fmt_candidate_type(c.type);

  // A non-zero configured priority replaces the formula, which would give 16777215 for this relay.
  auto fixed = make_relay_candidate({{"", "udp", "10.0.0.1", 1, 1, 5, "", nullptr}, "", 0, nullptr});
  ASSERT_TRUE(fixed);
  EXPECT_EQ((*fixed)->priority(), 5u);
  // Goes through the constructor to show that the network type derived from "tcp" plus an IPv4
  // address, and the configured TCP type, both reach the formula: same result as the passive row
  // above.
  auto tcp_host = host("10.0.0.1", 9, "tcp", 1, TcpType::Passive);
  EXPECT_EQ(tcp_host->network_type(), NetworkType::Tcp4);
  EXPECT_EQ(tcp_host->priority(), 2124414975u);
}

TEST(CandidateFoundation, CrcOfTypeAddressAndNetwork) {
  // CRC-32C check value (RFC 3720 appendix B.4 polynomial): "123456789" → 0xE3069283.
  const std::string nine = "123456789";
  EXPECT_EQ(crc32c(std::span(reinterpret_cast<const std::uint8_t*>(nine.data()), nine.size())), 0xE3069283u);
  EXPECT_EQ(crc32c({}), 0u);
  // The first two differ in port alone, which is not part of the hashed text, so their foundations
  // match. The third changes both the address and the network text.
  auto a = host("192.0.2.10", 50000), b = host("192.0.2.10", 50001), v6 = host("fd00::1", 50000);
  EXPECT_EQ(a->foundation(), b->foundation());
  EXPECT_NE(a->foundation(), v6->foundation());
  // The hashed text has no separators, and it ends in the long network text "udp4" although the
  // candidate was configured with "udp".
  const std::string in = "host192.0.2.10udp4";
  EXPECT_EQ(a->foundation(), std::to_string(crc32c(std::span(reinterpret_cast<const std::uint8_t*>(in.data()), in.size()))));
  // A configured foundation is returned as given, without hashing.
  auto fixed = make_host_candidate({{"", "udp", "192.0.2.10", 1, 1, 0, "1", nullptr}, TcpType::Unspecified});
  EXPECT_EQ((*fixed)->foundation(), "1");
}

TEST(CandidateConstructors, KindsNetworksAndErrors) {
  auto mdns = host("abc.local", 5000);
  EXPECT_EQ(mdns->network_type(), NetworkType::Udp4);
  EXPECT_EQ(mdns->socket_addr(), net::SocketAddr(boost::asio::ip::address_v4::any(), 0));

  // The suffix match is case-sensitive, so "abc.LOCAL" is treated as an IP text and fails. The
  // name exception belongs to host candidates, hence "x.local" is refused for a reflexive one.
  // "ud" is shorter than the three characters that decide the protocol.
  struct Bad {
    const char* what;
    IceResult<std::shared_ptr<CandidateBase>> r;
    IceErrorKind kind;
  } bad[] = {
      {"host .LOCAL", make_host_candidate({{"", "udp", "abc.LOCAL", 1, 1, 0, "", nullptr}, {}}), IceErrorKind::ParseIp},
      {"host name", make_host_candidate({{"", "udp", "example.org", 1, 1, 0, "", nullptr}, {}}), IceErrorKind::ParseIp},
      {"host sctp", make_host_candidate({{"", "sctp", "10.0.0.1", 1, 1, 0, "", nullptr}, {}}), IceErrorKind::ErrDetermineNetworkType},
      {"srflx name", make_srflx_candidate({{"", "udp", "x.local", 1, 1, 0, "", nullptr}, "", 0}), IceErrorKind::ErrAddressParseFailed},
      {"prflx ud", make_prflx_candidate({{"", "ud", "10.0.0.1", 1, 1, 0, "", nullptr}, "", 0}), IceErrorKind::ErrDetermineNetworkType},
      {"relay bad ip", make_relay_candidate({{"", "udp", "300.1.1.1", 1, 1, 0, "", nullptr}, "", 0, nullptr}), IceErrorKind::ErrAddressParseFailed},
  };
  for (const auto& b : bad) {
    // ASSERT leaves the test on failure, which keeps the next line from reading an error out of a
    // successful result.
    ASSERT_FALSE(b.r) << b.what;
    EXPECT_EQ(b.r.error().kind(), b.kind) << b.what;
  }
  // rfind with position 0 is a prefix test; the rest of the message is left unchecked.
  EXPECT_EQ(bad[0].r.error().display().rfind("parse addr: ", 0), 0u);

  struct Net {
    std::string network, addr;
    NetworkType want;
  } nets[] = {{"UDP", "10.0.0.1", NetworkType::Udp4}, {"udp6", "10.0.0.1", NetworkType::Udp4},
              {"udp4", "fd00::1", NetworkType::Udp6}, {"tcp", "fd00::1", NetworkType::Tcp6}};
  for (const auto& n : nets) {
    auto p = make_prflx_candidate({{"", n.network, n.addr, 7, 1, 0, "", nullptr}, "", 0});
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)->network_type(), n.want) << n.network;
    EXPECT_EQ((*p)->socket_addr(), net::SocketAddr(boost::asio::ip::make_address(n.addr), 7));
  }

  auto s = make_srflx_candidate({{"", "udp", "203.0.113.5", 61000, 1, 0, "", nullptr}, "", 0});
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->related_address(), (RelatedAddress{"", 0}));
  // The 42 characters are the 10 of "candidate:" plus 32 generated ones.
  EXPECT_EQ((*s)->id().size(), 42u);
  EXPECT_EQ((*s)->id().rfind("candidate:", 0), 0u);
  EXPECT_NE((*s)->id(), host("10.0.0.1", 1)->id());
}

TEST(CandidateEquality, SameAsAndResolve) {
  // These two differ in id, component, priority and foundation, none of which takes part in
  // equality.
  auto a = make_host_candidate({{"id-a", "udp", "10.0.0.1", 9, 1, 0, "", nullptr}, {}});
  auto b = make_host_candidate({{"id-b", "udp", "10.0.0.1", 9, 2, 77, "f", nullptr}, {}});
  EXPECT_TRUE((*a)->same_as(**b));
  // Only the related port differs here, and that is enough to make the candidates unequal.
  auto s1 = make_srflx_candidate({{"", "udp", "10.0.0.1", 9, 1, 0, "", nullptr}, "1.2.3.4", 5});
  auto s2 = make_srflx_candidate({{"", "udp", "10.0.0.1", 9, 1, 0, "", nullptr}, "1.2.3.4", 6});
  EXPECT_FALSE((*s1)->same_as(**s2));
  EXPECT_FALSE((*a)->same_as(**s1));
  EXPECT_FALSE(host("10.0.0.1", 9)->same_as(*host("10.0.0.1", 10)));

  auto m = host("peer.local", 4000);
  // Resolving to an IPv6 address moves the network type from the provisional udp4 to udp6 and
  // combines the new IP with the stored port 4000. The address text keeps the name, so equality
  // and the printed line do not change with the resolved IP.
  ASSERT_TRUE(m->set_resolved_ip(boost::asio::ip::make_address("fd00::7")));
  EXPECT_EQ(m->network_type(), NetworkType::Udp6);
  EXPECT_EQ(m->socket_addr(), net::SocketAddr(boost::asio::ip::make_address("fd00::7"), 4000));
  EXPECT_EQ(m->address(), "peer.local");
  // Reflexive candidates keep no network text to derive a type from, so the call fails and must
  // leave the socket address as it was.
  EXPECT_EQ((*s1)->set_resolved_ip(boost::asio::ip::make_address("10.9.9.9")).error(), IceErrorKind::ErrDetermineNetworkType);
  EXPECT_EQ((*s1)->socket_addr().address().to_string(), "10.0.0.1");
}

TEST(CandidateLine, FormatAndDisplay) {
  auto h = host("192.0.2.10", 50000);
  EXPECT_EQ(h->format_candidate_line(), h->foundation() + " 1 udp 2130706431 192.0.2.10 50000 typ host");
  EXPECT_EQ(h->display(), "udp4 host 192.0.2.10:50000");
  auto s = make_srflx_candidate({{"", "udp", "203.0.113.5", 61000, 1, 0, "", nullptr}, "192.0.2.10", 50000});
  EXPECT_EQ((*s)->display(), "udp4 srflx 203.0.113.5:61000 related 192.0.2.10:50000");
  EXPECT_TRUE((*s)->format_candidate_line().ends_with(" typ srflx raddr 192.0.2.10 rport 50000"));
  auto bare = make_srflx_candidate({{"", "udp", "203.0.113.5", 1, 1, 0, "", nullptr}, "", 0});
  // No related address text: no extension, which parses back to the same empty related address.
  EXPECT_TRUE((*bare)->format_candidate_line().ends_with(" 203.0.113.5 1 typ srflx"));
  EXPECT_TRUE(host("10.0.0.1", 9, "tcp", 1, TcpType::SimultaneousOpen)->format_candidate_line().ends_with("typ host tcptype so"));
}

TEST(CandidateLine, ParsesBrowserLines) {
  // Fields may be separated by tabs or runs of spaces, a leading "+" is accepted in the port, and
  // the words in the "typ" and "rport" positions are not compared, as "xyz" and "x" show. A
  // related address on a host and a TCP type on a relay are dropped, and unknown trailing
  // attributes are skipped. Priority 0 in the line means computed, which gives 2130706431 for that
  // host.
  struct Case {
    std::string line;
    CandidateType type;
    NetworkType net;
    std::string address;
    std::uint16_t port;
    std::uint32_t priority;
    std::optional<RelatedAddress> related;
    TcpType tcp;
  } cases[] = {
      {"842163049 1 udp 1677729535 203.0.113.7 46154 typ srflx raddr 10.0.0.2 rport 46154 generation 0 ufrag EsAw network-cost 999",
       CandidateType::ServerReflexive, NetworkType::Udp4, "203.0.113.7", 46154, 1677729535, RelatedAddress{"10.0.0.2", 46154}, TcpType::Unspecified},
      {"3320407187 1 udp 2122260223 4b0f1c3e-8d2a-4c5e-9f61-2b7d8e0a1c33.local 58209 typ host generation 0 ufrag EsAw network-id 1",
       CandidateType::Host, NetworkType::Udp4, "4b0f1c3e-8d2a-4c5e-9f61-2b7d8e0a1c33.local", 58209, 2122260223, std::nullopt, TcpType::Unspecified},
      {"1052353102 1 tcp 1518280447 192.168.1.4 9 typ host tcptype active generation 0 network-id 1",
       CandidateType::Host, NetworkType::Tcp4, "192.168.1.4", 9, 1518280447, std::nullopt, TcpType::Active},
      {"2 1 UDP 41885439 fd00::5 3478 typ relay raddr 203.0.113.7 rport 53001",
       CandidateType::Relay, NetworkType::Udp6, "fd00::5", 3478, 41885439, RelatedAddress{"203.0.113.7", 53001}, TcpType::Unspecified},
      {"f\t1  udp   5 10.0.0.1 +9 xyz prflx", CandidateType::PeerReflexive, NetworkType::Udp4, "10.0.0.1", 9, 5,
       RelatedAddress{"", 0}, TcpType::Unspecified},
      {"f 1 udp 0 10.0.0.1 9 typ host raddr 1.2.3.4 x 5", CandidateType::Host, NetworkType::Udp4, "10.0.0.1", 9,
       2130706431, std::nullopt, TcpType::Unspecified},
      {"f 1 udp 1 10.0.0.1 9 typ relay tcptype active", CandidateType::Relay, NetworkType::Udp4, "10.0.0.1", 9, 1,
       RelatedAddress{"", 0}, TcpType::Unspecified},
      {"f 1 tcp 1 10.0.0.1 9 typ host tcptype bogus", CandidateType::Host, NetworkType::Tcp4, "10.0.0.1", 9, 1,
       std::nullopt, TcpType::Unspecified},
  };
  for (const auto& c : cases) {
    auto r = parse_candidate_line(c.line);
    ASSERT_TRUE(r) << c.line << ": " << r.error().display();
    const auto& p = **r;
    EXPECT_EQ(p.candidate_type(), c.type) << c.line;
    EXPECT_EQ(p.network_type(), c.net) << c.line;
    EXPECT_EQ(p.address(), c.address) << c.line;
    EXPECT_EQ(p.port(), c.port) << c.line;
    EXPECT_EQ(p.priority(), c.priority) << c.line;
    EXPECT_EQ(p.related_address(), c.related) << c.line;
    EXPECT_EQ(p.tcp_type(), c.tcp) << c.line;
    // The first field becomes the foundation unchanged; it is not recomputed from type and
    // address.
    EXPECT_EQ(p.foundation(), c.line.substr(0, c.line.find_first_of(" \t"))) << c.line;
    EXPECT_FALSE(p.conn());
  }
}

TEST(CandidateLine, ErrorTexts) {
  // Several rows fix the order of checks. Eight fields are needed before anything is parsed. With
  // both a bad component and an unknown type, the integer error is reported; an incomplete "raddr"
  // also comes before the unknown type. A minus sign counts as an invalid digit, whereas 65536 and
  // 4294967296 are one past the 16-bit and 32-bit limits.
  struct Case {
    std::string line;
    std::string text;
  } cases[] = {
      {"", "ErrAttributeTooShortIceCandidate (0)"},
      {"1 1 udp 1 10.0.0.1 9 typ", "ErrAttributeTooShortIceCandidate (7)"},
      {"1 -1 udp 1 10.0.0.1 9 typ host", "parse int: invalid digit found in string"},
      {"1 65536 udp 1 10.0.0.1 9 typ host", "parse int: number too large to fit in target type"},
      {"1 1 udp 4294967296 10.0.0.1 9 typ host", "parse int: number too large to fit in target type"},
      {"1 1 udp 1 10.0.0.1 x9 typ host", "parse int: invalid digit found in string"},
      {"1 1 udp 1 10.0.0.1 9 typ srflx raddr 1.2.3.4 rport", "ErrParseRelatedAddr: incorrect length"},
      {"1 1 udp 1 10.0.0.1 9 typ srflx raddr 1.2.3.4 rport x", "parse int: invalid digit found in string"},
      {"1 1 tcp 1 10.0.0.1 9 typ host tcptype", "ErrParseType: incorrect length"},
      {"1 1 udp 1 10.0.0.1 9 typ HOST", "ErrUnknownCandidateType (HOST)"},
      {"1 x udp 1 10.0.0.1 9 typ foo", "parse int: invalid digit found in string"},
      {"1 1 udp 1 10.0.0.1 9 typ foo raddr", "ErrParseRelatedAddr: incorrect length"},
      {"1 1 sctp 1 10.0.0.1 9 typ host", "unable to determine networkType"},
      {"1 1 udp 1 nowhere 9 typ srflx", "failed to parse address"},
  };
  for (const auto& c : cases) {
    auto r = parse_candidate_line(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().display(), c.text) << c.line;
  }
  // The same bad address gives a different error kind for a host than for a reflexive candidate,
  // because the error comes from each constructor.
  EXPECT_EQ(parse_candidate_line("1 1 udp 1 nowhere 9 typ host").error().kind(), IceErrorKind::ParseIp);
  EXPECT_EQ(parse_candidate_line("1 1 udp 1 10.0.0.1 9 typ HOST").error().kind(), IceErrorKind::Other);
}

TEST(CandidateLine, RoundTripKeepsFoundationAndPriority) {
  std::vector<std::shared_ptr<CandidateBase>> cs = {
      host("192.0.2.10", 50000), host("fd00::1", 1, "udp", 2), host("10.0.0.1", 9, "tcp", 1, TcpType::Passive),
      *make_srflx_candidate({{"", "udp", "203.0.113.5", 61000, 1, 0, "", nullptr}, "192.0.2.10", 50000}),
      *make_prflx_candidate({{"", "udp6", "fd00::9", 2, 1, 0, "", nullptr}, "", 0}),
      *make_relay_candidate({{"", "udp", "198.51.100.1", 3, 1, 0, "", nullptr}, "203.0.113.5", 4, nullptr}),
  };
  // The originals compute foundation and priority, while the parsed copies carry them as fixed
  // values read from the line. Ids are not compared, since the line does not contain them.
  for (const auto& c : cs) {
    auto p = parse_candidate_line(c->format_candidate_line());
    ASSERT_TRUE(p) << c->format_candidate_line();
    EXPECT_TRUE((*p)->same_as(*c)) << c->format_candidate_line();
    EXPECT_EQ((*p)->foundation(), c->foundation());
    EXPECT_EQ((*p)->priority(), c->priority());
    EXPECT_EQ((*p)->format_candidate_line(), c->format_candidate_line());
  }
}

TEST(CandidateTexts, EnumTexts) {
  EXPECT_EQ(fmt_candidate_type(CandidateType::Unspecified), "Unknown candidate type");
  EXPECT_EQ(network_type_text(NetworkType::Unspecified), "unspecified");
  EXPECT_EQ(network_type_short(NetworkType::Unspecified), "Unspecified");
  // Matching is case-sensitive and unknown text yields Unspecified instead of an error, which is
  // why a line with "tcptype bogus" still parses.
  EXPECT_EQ(tcp_type_from_text("unspecified"), TcpType::Unspecified);
  EXPECT_EQ(tcp_type_from_text("Active"), TcpType::Unspecified);
  EXPECT_EQ(tcp_type_text(TcpType::SimultaneousOpen), "so");
}

TEST(CandidateStatsRecords, InitialValues) {
  // Both records are created between two readings of the steady clock, which does not go
  // backwards, so each initial time stamp must fall within that range. The bounds are inclusive
  // because consecutive readings can be equal.
  const auto before = std::chrono::steady_clock::now();
  auto p = new_pair_stats();
  auto c = new_candidate_stats();
  const auto after = std::chrono::steady_clock::now();
  for (auto t : {p.timestamp, p.last_packet_sent_timestamp, p.consent_request_sent_timestamp, c.timestamp}) {
    EXPECT_LE(before, t);
    EXPECT_LE(t, after);
  }
  EXPECT_LE(p.timestamp, p.consent_request_sent_timestamp);
  EXPECT_EQ(p.state, CandidatePairState::Unspecified);
  EXPECT_FALSE(p.nominated);
  EXPECT_EQ(c.network_type, NetworkType::Unspecified);
  EXPECT_EQ(c.candidate_type, CandidateType::Unspecified);
  EXPECT_TRUE(c.id.empty());
}

}  // namespace
}  // namespace glacis
