/*
 * Checks the SDP reader, the writer and the offer/answer functions against browser-shaped offers
 * and small hand-built cases. The shared offers pass through crlf() once and stay const; tests
 * parse them, vary them either as text with replace() or as a copied model, and compare the
 * resulting fields. ours() builds the local side afresh on each call, so a test can change its
 * copy without affecting another. Several tests write a description and parse it again before
 * looking at it, so their expectations cover the writer as well as the answer rules.
 */
#include "sdp/sdp.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <glacis/candidate.hpp>

namespace rtc::sdp {
namespace {

// Turns each LF into CRLF, so "v=0\n" (4 bytes) becomes "v=0\r\n" (5 bytes). The input must hold
// bare LFs: an existing CR is copied through and would end up doubled. The raw strings below close
// on a line of their own, which gives their last SDP line an ending too.
std::string crlf(std::string_view lf) {
  std::string out;
  for (char c : lf) {
    if (c == '\n') out += "\r\n";
    else out += c;
  }
  return out;
}

// An audio-only offer in the shape Chromium emits: BUNDLE, extmaps, Opus beside red, G722, PCMU/A,
// CN and telephone-event, an ssrc with cname and msid, and trickled candidates appended.
const std::string kChromiumOffer = crlf(R"(v=0
o=- 4611731400430051336 2 IN IP4 127.0.0.1
s=-
t=0 0
a=group:BUNDLE 0
a=extmap-allow-mixed
a=msid-semantic: WMS 4f1a7c2e-stream
m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126
c=IN IP4 0.0.0.0
a=rtcp:9 IN IP4 0.0.0.0
a=candidate:3320407187 1 udp 2122260223 4b0f1c3e-8d2a-4c5e-9f61-2b7d8e0a1c33.local 58209 typ host generation 0 network-id 1
a=candidate:842163049 1 udp 1677729535 203.0.113.7 46154 typ srflx raddr 0.0.0.0 rport 0 generation 0 network-id 1
a=ice-ufrag:EsAw
a=ice-pwd:bP+XJMM09aR8AiX1jdukzR6Y
a=ice-options:trickle
a=fingerprint:sha-256 0F:74:31:25:CB:A2:13:EC:28:6F:6D:2C:61:FF:5D:C2:BC:B9:DB:3D:98:14:8D:1A:BB:EA:33:0C:A4:60:A8:8E
a=setup:actpass
a=mid:0
a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level
a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time
a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01
a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid
a=sendrecv
a=msid:4f1a7c2e-stream 9a0d3b1c-track
a=rtcp-mux
a=rtcp-rsize
a=rtpmap:111 opus/48000/2
a=rtcp-fb:111 transport-cc
a=fmtp:111 minptime=10;useinbandfec=1
a=rtpmap:63 red/48000/2
a=fmtp:63 111/111
a=rtpmap:9 G722/8000
a=rtpmap:0 PCMU/8000
a=rtpmap:8 PCMA/8000
a=rtpmap:13 CN/8000
a=rtpmap:110 telephone-event/48000
a=rtpmap:126 telephone-event/8000
a=ssrc:3735928559 cname:Zr7qQ3x9kLmN2pVw
a=ssrc:3735928559 msid:4f1a7c2e-stream 9a0d3b1c-track
)");

// Firefox's shape: session-level fingerprint, LF-free CRLF, codecs before ICE lines, no a=rtcp,
// end-of-candidates, and Opus's fmtp with more parameters.
const std::string kFirefoxOffer = crlf(R"(v=0
o=mozilla...THIS_IS_SDPARTA-99.0 5913702536826343029 0 IN IP4 0.0.0.0
s=-
t=0 0
a=fingerprint:sha-256 7A:1F:9C:40:6B:52:0E:AA:31:CD:88:19:74:E2:05:6F:BB:4D:90:13:C8:27:FE:61:3A:5B:DE:02:91:47:8C:E6
a=group:BUNDLE 0 1
a=ice-options:trickle
a=msid-semantic:WMS *
m=audio 9 UDP/TLS/RTP/SAVPF 109 9 0 8 101
c=IN IP4 0.0.0.0
a=sendrecv
a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level
a=fmtp:109 maxplaybackrate=48000;stereo=1;useinbandfec=1
a=fmtp:101 0-15
a=ice-pwd:3c1b2f8e9d0a7c6b5e4f3a2b1c0d9e8f
a=ice-ufrag:6a8c1f2e
a=mid:0
a=msid:{d6a0e5b1-77c2-4f3e-9d51-0c4b2a8e1f37} {1b9c3d2e-4f5a-6b7c-8d9e-0f1a2b3c4d5e}
a=rtcp-mux
a=rtpmap:109 opus/48000/2
a=rtpmap:9 G722/8000/1
a=rtpmap:0 PCMU/8000
a=rtpmap:8 PCMA/8000
a=rtpmap:101 telephone-event/8000
a=setup:actpass
a=ssrc:2204891432 cname:{f00dcafe-1234-4a5b-8c9d-0e1f2a3b4c5d}
a=candidate:0 1 UDP 2122252543 192.0.2.20 51234 typ host
a=end-of-candidates
m=application 9 UDP/DTLS/SCTP webrtc-datachannel
c=IN IP4 0.0.0.0
a=sendrecv
a=ice-pwd:3c1b2f8e9d0a7c6b5e4f3a2b1c0d9e8f
a=ice-ufrag:6a8c1f2e
a=mid:1
a=setup:actpass
a=sctp-port:5000
a=max-message-size:1073741823
)");

// An offer Chromium 156 made in headless mode for one audio transceiver, byte for byte (CRLF,
// before any candidate was gathered).
const std::string kChromiumHeadlessOffer = crlf(R"(v=0
o=- 7291254115807289351 2 IN IP4 127.0.0.1
s=-
t=0 0
a=group:BUNDLE 0
a=extmap-allow-mixed
a=msid-semantic: WMS
m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126
c=IN IP4 0.0.0.0
a=rtcp:9 IN IP4 0.0.0.0
a=ice-ufrag:jtYa
a=ice-pwd:SGF0hOKtyzvt2EacbDnbtddo
a=ice-options:trickle
a=fingerprint:sha-256 7A:97:2F:DE:DE:D3:71:93:12:63:D6:03:4B:40:29:66:45:18:24:C2:25:78:73:60:A6:C0:17:DE:12:01:F9:DF
a=setup:actpass
a=mid:0
a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level
a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time
a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01
a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid
a=sendrecv
a=msid:- 10ce7e91-6373-4bd0-bcf0-eb3f4ae128d7
a=rtcp-mux
a=rtcp-rsize
a=rtcp-xr:rcvr-rtt=all
a=rtpmap:111 opus/48000/2
a=rtcp-fb:111 transport-cc
a=fmtp:111 minptime=10;useinbandfec=1
a=rtpmap:63 red/48000/2
a=fmtp:63 111/111
a=rtpmap:9 G722/8000
a=rtpmap:0 PCMU/8000
a=rtpmap:8 PCMA/8000
a=rtpmap:13 CN/8000
a=rtpmap:110 telephone-event/48000
a=rtpmap:126 telephone-event/8000
a=ssrc:4121433657 cname:xA8cL0YzJqT98maD
a=ssrc:4121433657 msid:- 10ce7e91-6373-4bd0-bcf0-eb3f4ae128d7
)");

// Local side for both offers and answers. The codec list, trickle flag and receive-only count keep
// their defaults, and the single track means that only one section of an offer or answer can send.
// The fingerprint has 32 hex pairs, the length of a SHA-256 digest.
LocalParameters ours() {
  LocalParameters l;
  l.session_id = "1234567890123456789";
  l.ice_ufrag = "QmUf";
  l.ice_pwd = "localpasswordlocalpassword";
  l.fingerprint = {"sha-256", "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99"};
  // The ssrc is 16909060 in the decimal form that a=ssrc lines use.
  l.tracks = {LocalTrack{"call-stream", "call-audio", 0x01020304, "quillamar"}};
  return l;
}

TEST(SdpParse, ReadsChromiumOffer) {
  auto d = parse(kChromiumOffer);
  // A fatal assertion is needed here, because reading the value of a failed result below would be
  // undefined. The error text is only evaluated when the check fails.
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->origin.session_id, "4611731400430051336");
  EXPECT_EQ(d->origin.session_version, 2u);
  EXPECT_EQ(d->bundle, std::vector<std::string>{"0"});
  // The value starts right after the colon, so the space Chromium puts there is part of it.
  // Trimming it would lose the difference from Firefox's "WMS *".
  EXPECT_EQ(d->msid_semantic, " WMS 4f1a7c2e-stream");
  ASSERT_EQ(d->media.size(), 1u);
  const MediaSection& m = d->media[0];
  EXPECT_EQ(m.media, "audio");
  EXPECT_EQ(m.mid, "0");
  EXPECT_EQ(m.direction, Direction::SendRecv);
  EXPECT_EQ(m.ice_ufrag, "EsAw");
  EXPECT_EQ(m.ice_pwd, "bP+XJMM09aR8AiX1jdukzR6Y");
  EXPECT_EQ(m.ice_options, std::vector<std::string>{"trickle"});
  ASSERT_TRUE(m.fingerprint);
  EXPECT_EQ(m.fingerprint->algorithm, "sha-256");
  EXPECT_EQ(m.setup, Setup::ActPass);
  EXPECT_TRUE(m.rtcp_mux);
  EXPECT_TRUE(m.rtcp_rsize);
  EXPECT_EQ(m.msid, std::vector<std::string>{"4f1a7c2e-stream 9a0d3b1c-track"});
  ASSERT_EQ(m.codecs.size(), 8u);  // every format, in m= order, even those never chosen
  // Three separate lines, rtpmap, rtcp-fb and fmtp, are joined into one codec by their payload
  // type 111.
  EXPECT_EQ(m.codecs[0], (Codec{111, "opus", 48000, 2, "minptime=10;useinbandfec=1", {"transport-cc"}}));
  EXPECT_EQ(m.codecs[1], (Codec{63, "red", 48000, 2, "111/111", {}}));
  EXPECT_EQ(m.codecs[6].name, "telephone-event");
  EXPECT_EQ(m.codecs[6].channels, 1);
  // Two lines for the same ssrc stay two entries; they are not merged by id.
  ASSERT_EQ(m.ssrcs.size(), 2u);
  // This id is above 2147483647, so it fits only an unsigned 32-bit field.
  EXPECT_EQ(m.ssrcs[0], (SsrcAttribute{3735928559u, "cname", "Zr7qQ3x9kLmN2pVw"}));
  // extmaps are not modelled and are kept in order
  ASSERT_EQ(m.attributes.size(), 4u);
  // Only the first colon separates key from value; the colons inside the URN belong to the value.
  EXPECT_EQ(m.attributes[0], (Attribute{"extmap", "1 urn:ietf:params:rtp-hdrext:ssrc-audio-level"}));
  // A flag without a colon has no value at all, which differs from an empty one. It stands before
  // the m= line and therefore belongs to the session, not to the section.
  EXPECT_EQ(d->attributes, std::vector<Attribute>{(Attribute{"extmap-allow-mixed", std::nullopt})});
  // Candidate lines are exactly what glacis reads.
  ASSERT_EQ(m.candidates.size(), 2u);
  // The first candidate carries a .local host name instead of an IP address, and glacis has to
  // take that form too.
  for (const auto& c : m.candidates) {
    auto parsed = glacis::parse_candidate(c);
    ASSERT_TRUE(parsed) << c;
  }
  EXPECT_FALSE(m.end_of_candidates);
}

TEST(SdpParse, ReadsAndAnswersRealChromiumOffer) {
  auto d = parse(kChromiumHeadlessOffer);
  ASSERT_TRUE(d) << d.error();
  ASSERT_EQ(d->media.size(), 1u);
  const MediaSection& m = d->media[0];
  // The "-" in the stream position is kept as written, so the value still has its two parts.
  EXPECT_EQ(m.msid, std::vector<std::string>{"- 10ce7e91-6373-4bd0-bcf0-eb3f4ae128d7"});
  EXPECT_EQ(m.codecs.size(), 8u);
  // The line sits between modelled ones in the offer, so it is searched for by content rather than
  // by a fixed index.
  EXPECT_NE(std::find(m.attributes.begin(), m.attributes.end(), Attribute{"rtcp-xr", "rcvr-rtt=all"}),
            m.attributes.end());
  auto again = parse(write(*d));
  ASSERT_TRUE(again);
  // The comparison covers every field, including unmodelled attributes and their order, so a line
  // dropped or moved between levels by the writer fails here.
  EXPECT_EQ(*again, *d);
  auto a = create_answer(*d, ours());
  ASSERT_TRUE(a) << a.error();
  // red has the same clock rate and channel count as opus but is still left out, so those two
  // numbers alone do not make a codec common.
  EXPECT_EQ(a->media[0].formats, std::vector<std::string>{"111"});
  EXPECT_EQ(a->media[0].setup, Setup::Active);
}

TEST(SdpParse, ReadsFirefoxOfferWithSessionLevelValues) {
  auto d = parse(kFirefoxOffer);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->bundle, (std::vector<std::string>{"0", "1"}));
  ASSERT_EQ(d->media.size(), 2u);
  const MediaSection& a = d->media[0];
  // The reader leaves a session-level fingerprint where it was found and does not copy it into the
  // section. Code that needs the value in force has to ask effective_fingerprint(), which falls
  // back to the session.
  EXPECT_FALSE(a.fingerprint);
  ASSERT_NE(effective_fingerprint(*d, a), nullptr);
  EXPECT_EQ(effective_fingerprint(*d, a)->value.substr(0, 5), "7A:1F");
  // In this offer a=fmtp:109 comes before a=rtpmap:109, so the reader has to join them by payload
  // type whatever their order.
  EXPECT_EQ(a.codecs[0].fmtp, "maxplaybackrate=48000;stereo=1;useinbandfec=1");
  // An explicit "/1" reads the same as a missing channel count; the model does not record which
  // spelling was used.
  EXPECT_EQ(a.codecs[1], (Codec{9, "G722", 8000, 1, {}, {}}));
  EXPECT_EQ(a.codecs[4].fmtp, "0-15");
  EXPECT_TRUE(a.end_of_candidates);
  ASSERT_TRUE(glacis::parse_candidate(a.candidates.at(0)));
  EXPECT_EQ(d->media[1].media, "application");
  // Formats are text because a data channel section lists a name here, not payload type numbers.
  EXPECT_EQ(d->media[1].formats, std::vector<std::string>{"webrtc-datachannel"});
}

TEST(SdpParse, WriteThenParseKeepsEverything) {
  for (const std::string* text : {&kChromiumOffer, &kFirefoxOffer}) {
    auto d = parse(*text);
    ASSERT_TRUE(d) << d.error();
    std::string w = write(*d);
    // every line ends in CRLF and no bare LF is left
    for (std::size_t i = 0; i < w.size(); ++i)
      if (w[i] == '\n') ASSERT_TRUE(i > 0 && w[i - 1] == '\r') << "bare LF at " << i;
    auto again = parse(w);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *d);
    // Writing must settle after one pass: the second text equals the first byte for byte. The
    // first text is not compared with the browser's own, so the writer may order lines
    // differently.
    EXPECT_EQ(write(*again), w);
  }
}

TEST(SdpParse, AcceptsLfOnly) {
  std::string lf;
  // Dropping each CR gives the same lines ended by LF alone, and the models must come out equal.
  for (char c : kChromiumOffer)
    if (c != '\r') lf += c;
  auto a = parse(lf);
  auto b = parse(kChromiumOffer);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

TEST(SdpParse, RefusesMalformedInput) {
  struct Case {
    std::string text;
    std::string error_start;
  };
  const Case cases[] = {
      {"", "SDP is empty"},
      {"o=- 1 2 IN IP4 0.0.0.0\r\n", "SDP does not begin with v=0"},
      {"v=1\r\n", "SDP does not begin with v=0"},
      {"v=0\r\ns=-\r\n", "SDP has no o= line"},
      {"v=0\r\no=- 1 x IN IP4 0.0.0.0\r\n", "malformed o= line"},
      {"v=0\r\no=- 1 2 IN IP4\r\n", "malformed o= line"},
      {"v=0\r\nhello\r\n", "SDP line 2 is not of the form x=value"},
      {"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\nm=audio\r\n", "malformed m= line"},
      {"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\nm=audio 70000 RTP/AVP 0\r\n", "malformed m= line"},
      {"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\nm=audio 9 RTP/AVP 111\r\na=rtpmap:111 opus\r\n", "malformed a=rtpmap"},
      {"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\nm=audio 9 RTP/AVP 111\r\na=rtpmap:300 opus/48000\r\n", "malformed a=rtpmap"},
      {"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\nm=audio 9 RTP/AVP 111\r\na=rtpmap:111 opus/x/2\r\n", "malformed a=rtpmap"},
  };
  for (const auto& c : cases) {
    auto d = parse(c.text);
    ASSERT_FALSE(d) << c.text;
    // Only the start is compared, so a message may go on with details of the offending line.
    EXPECT_TRUE(d.error().starts_with(c.error_start)) << c.text << " -> " << d.error();
  }
}

TEST(SdpOffer, CreatesBundledAudioOffer) {
  LocalParameters l = ours();
  // One track plus one receive-only section gives two sections, with mids "0" and "1".
  l.recv_only_sections = 1;
  auto o = create_offer(l);
  ASSERT_TRUE(o) << o.error();
  std::string text = write(*o);
  auto d = parse(text);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->bundle, (std::vector<std::string>{"0", "1"}));
  ASSERT_EQ(d->media.size(), 2u);
  for (const auto& m : d->media) {
    EXPECT_EQ(m.setup, Setup::ActPass);
    EXPECT_EQ(m.ice_options, std::vector<std::string>{"trickle"});
    EXPECT_TRUE(m.rtcp_mux);
    EXPECT_EQ(m.formats, std::vector<std::string>{"111"});
    EXPECT_EQ(m.codecs, std::vector<Codec>{(Codec{111, "opus", 48000, 2, "minptime=10;useinbandfec=1", {}})});
  }
  EXPECT_EQ(d->media[0].direction, Direction::SendRecv);
  EXPECT_EQ(d->media[0].msid, std::vector<std::string>{"call-stream call-audio"});
  EXPECT_EQ(d->media[0].ssrcs.at(0), (SsrcAttribute{0x01020304, "cname", "quillamar"}));
  EXPECT_EQ(d->media[1].direction, Direction::RecvOnly);
  // A section without a local track has nothing to send, so it announces no ssrc.
  EXPECT_TRUE(d->media[1].ssrcs.empty());
  // Checked on the raw text, because the reader accepts fmtp and rtpmap in either order and the
  // parsed model would not show a change.
  EXPECT_NE(text.find("a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n"), std::string::npos);
}

TEST(SdpAnswer, AnswersChromiumOffer) {
  auto offer = parse(kChromiumOffer);
  ASSERT_TRUE(offer);
  auto a = create_answer(*offer, ours());
  ASSERT_TRUE(a) << a.error();
  auto d = parse(write(*a));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->bundle, std::vector<std::string>{"0"});
  const MediaSection& m = d->media.at(0);
  // A port other than 0 marks the section as accepted.
  EXPECT_EQ(m.port, 9);
  EXPECT_EQ(m.mid, "0");
  EXPECT_EQ(m.setup, Setup::Active);
  EXPECT_EQ(m.direction, Direction::SendRecv);
  EXPECT_EQ(m.formats, std::vector<std::string>{"111"});  // red, G722, telephone-event: read, not chosen
  // The answer carries this side's credentials and fingerprint, not an echo of the offerer's.
  EXPECT_EQ(m.ice_ufrag, "QmUf");
  EXPECT_EQ(m.fingerprint->value.substr(0, 5), "AA:BB");
  EXPECT_EQ(m.msid, std::vector<std::string>{"call-stream call-audio"});
}

TEST(SdpAnswer, KeepsOfferersPayloadTypeAndRejectsOtherSections) {
  auto offer = parse(kFirefoxOffer);
  ASSERT_TRUE(offer);
  auto a = create_answer(*offer, ours());
  ASSERT_TRUE(a) << a.error();
  ASSERT_EQ(a->media.size(), 2u);
  // The local capability uses 111, but the answer has to use the offerer's number, here 109.
  EXPECT_EQ(a->media[0].codecs.at(0).payload_type, 109);
  // The number comes from the offer but the parameters are ours; the offer's maxplaybackrate and
  // stereo are not copied.
  EXPECT_EQ(a->media[0].codecs.at(0).fmtp, "minptime=10;useinbandfec=1");
  // A rejected section keeps its place, mid and formats, so answer sections still match offer
  // sections by index.
  EXPECT_EQ(a->media[1].port, 0);
  EXPECT_EQ(a->media[1].mid, "1");
  EXPECT_EQ(a->media[1].formats, std::vector<std::string>{"webrtc-datachannel"});
  // The offer grouped "0 1", but a rejected section leaves the group.
  EXPECT_EQ(a->bundle, std::vector<std::string>{"0"});
}

// Replaces the first match only. A missing pattern fails the test, so a case cannot quietly run on
// an unchanged offer. EXPECT is used because ASSERT needs a function returning void, and the
// position is therefore tested again before use.
std::string replace(std::string s, std::string_view from, std::string_view to) {
  auto p = s.find(from);
  EXPECT_NE(p, std::string::npos) << from;
  if (p != std::string::npos) s.replace(p, from.size(), to);
  return s;
}

TEST(SdpAnswer, DirectionAndSetupRules) {
  struct Case {
    std::string_view offer_dir, offer_setup;
    bool have_track;
    Direction want_dir;
    // The qualification is needed: gtest's Test class has a member function named Setup, which an
    // unqualified name would find inside a test body. Uses such as Setup::Active are unaffected,
    // since lookup before "::" ignores functions.
    sdp::Setup want_setup;
    bool want_ssrc;
  };
  // The answer mirrors the offer and then drops what this side lacks. An offered sendonly leaves
  // only receiving even with a track, and recvonly without a track leaves inactive. An ssrc is
  // expected exactly where the wanted direction includes sending. For setup, active is answered
  // with passive; passive and actpass are answered with active.
  const Case cases[] = {
      {"sendrecv", "actpass", true, Direction::SendRecv, Setup::Active, true},
      {"sendrecv", "actpass", false, Direction::RecvOnly, Setup::Active, false},
      {"sendonly", "passive", true, Direction::RecvOnly, Setup::Active, false},
      {"recvonly", "active", true, Direction::SendOnly, Setup::Passive, true},
      {"recvonly", "actpass", false, Direction::Inactive, Setup::Active, false},
      {"inactive", "actpass", true, Direction::Inactive, Setup::Active, false},
  };
  for (const auto& c : cases) {
    std::string text = replace(kChromiumOffer, "a=sendrecv", "a=" + std::string(c.offer_dir));
    text = replace(text, "a=setup:actpass", "a=setup:" + std::string(c.offer_setup));
    auto offer = parse(text);
    ASSERT_TRUE(offer);
    LocalParameters l = ours();
    if (!c.have_track) l.tracks.clear();
    auto a = create_answer(*offer, l);
    ASSERT_TRUE(a) << a.error();
    const MediaSection& m = a->media.at(0);
    EXPECT_EQ(m.direction, c.want_dir) << c.offer_dir << " track " << c.have_track;
    EXPECT_EQ(m.setup, c.want_setup) << c.offer_setup;
    EXPECT_EQ(!m.ssrcs.empty(), c.want_ssrc) << c.offer_dir;
  }
}

TEST(SdpAnswer, ClearErrors) {
  // The whole line goes, CRLF included, so no empty line is left in the text.
  std::string no_fp = replace(kChromiumOffer,
                              "a=fingerprint:sha-256 0F:74:31:25:CB:A2:13:EC:28:6F:6D:2C:61:FF:5D:C2:BC:B9:DB:3D:98:14:8D:1A:BB:EA:33:0C:A4:60:A8:8E\r\n",
                              "");
  std::string video_only = replace(kChromiumOffer, "m=audio", "m=video");
  // Same name and channels at another clock rate, so the match has to include the rate.
  std::string no_opus = replace(kChromiumOffer, "a=rtpmap:111 opus/48000/2", "a=rtpmap:111 opus/16000/2");
  // The ufrag stays in place; half of the credentials must count as none.
  std::string no_ice = replace(kChromiumOffer, "a=ice-pwd:bP+XJMM09aR8AiX1jdukzR6Y\r\n", "");
  struct Case {
    const std::string* text;
    std::string error;
  };
  const Case cases[] = {
      {&no_fp, "no fingerprint for audio section 0"},
      {&video_only, "no audio section in the offer"},
      {&no_opus, "no common codec in the offer's audio sections"},
      {&no_ice, "no ICE credentials for audio section 0"},
  };
  for (const auto& c : cases) {
    auto offer = parse(*c.text);
    // All four texts are still valid SDP. The failure has to come from create_answer(), not from
    // the reader.
    ASSERT_TRUE(offer) << offer.error();
    auto a = create_answer(*offer, ours());
    ASSERT_FALSE(a) << c.error;
    EXPECT_EQ(a.error(), c.error);
    // Error texts must not carry the offer's ICE password, which is present in every case but
    // no_ice.
    EXPECT_EQ(a.error().find("bP+XJMM09"), std::string::npos);
  }
}

TEST(SdpAnswer, OurOfferAnsweredByOurselves) {
  LocalParameters caller = ours();
  // The second track gives the offer a second section, while the callee below still has one.
  caller.tracks.push_back(LocalTrack{"s2", "t2", 77, "c2"});
  auto o = create_offer(caller);
  ASSERT_TRUE(o);
  auto offer = parse(write(*o));
  ASSERT_TRUE(offer);
  LocalParameters callee = ours();
  callee.ice_ufrag = "Other";
  auto a = create_answer(*offer, callee);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->bundle, (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(a->media.at(0).direction, Direction::SendRecv);
  EXPECT_EQ(a->media.at(1).direction, Direction::RecvOnly);  // one local track for two sections
  // Having no track left does not reject a section: it is accepted for receiving only.
  EXPECT_EQ(a->media.at(1).port, 9);
}

TEST(SdpAnswer, BundleOnlySectionIsAcceptedOnTheGroupsTransport) {
  auto one = parse(kChromiumOffer);
  ASSERT_TRUE(one);
  SessionDescription offer = *one;
  // Pushing a copy of an element of the same vector is allowed even if the vector has to grow.
  offer.media.push_back(offer.media[0]);
  offer.media[1].mid = "1";
  // Port 0 normally means rejected. Together with bundle-only and membership of the group it means
  // the section shares the group's transport, so it can be accepted.
  offer.media[1].port = 0;
  offer.media[1].attributes.push_back({"bundle-only", std::nullopt});
  // Copied after the edits above, so this section has port 0 and bundle-only as well and differs
  // from the second only in its mid.
  offer.media.push_back(offer.media[1]);
  offer.media[2].mid = "2";  // bundle-only but outside the group: stays rejected
  offer.bundle = {"0", "1"};
  auto a = create_answer(offer, ours());
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->bundle, (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(a->media.at(1).port, 9);
  EXPECT_EQ(a->media.at(2).port, 0);
}

TEST(SdpAnswer, WithoutBundleOnlyFirstAudioSectionIsTaken) {
  std::string text = replace(kChromiumOffer, "a=group:BUNDLE 0\r\n", "");
  auto one = parse(text);
  ASSERT_TRUE(one);
  SessionDescription offer = *one;
  // The second section is a copy with the same codecs and credentials, so its rejection can only
  // come from the missing group.
  offer.media.push_back(offer.media[0]);
  offer.media[1].mid = "1";
  auto a = create_answer(offer, ours());
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(a->bundle.empty());
  EXPECT_EQ(a->media.at(0).port, 9);
  EXPECT_EQ(a->media.at(1).port, 0);
}

TEST(SdpCandidates, GlacisLineRoundTrips) {
  const std::string line = "1052353102 1 tcp 1518280447 192.0.2.4 9 typ host tcptype active";
  auto c = glacis::parse_candidate(line);
  ASSERT_TRUE(c);
  auto d = parse(kChromiumOffer);
  ASSERT_TRUE(d);
  // Replaces both candidates from the offer, so the new line is the last one before the end
  // marker.
  d->media[0].candidates = {(*c)->format_candidate_line()};
  d->media[0].end_of_candidates = true;
  std::string w = write(*d);
  // The end marker must directly follow the last candidate.
  EXPECT_NE(w.find("a=candidate:" + (*c)->format_candidate_line() + "\r\na=end-of-candidates\r\n"), std::string::npos);
  auto back = parse(w);
  ASSERT_TRUE(back);
  auto again = glacis::parse_candidate(back->media[0].candidates.at(0));
  ASSERT_TRUE(again);
  // Both sides are compared in glacis's own formatting, so the test does not depend on that
  // matching the literal above.
  EXPECT_EQ((*again)->format_candidate_line(), (*c)->format_candidate_line());
}

}  // namespace
}  // namespace rtc::sdp
