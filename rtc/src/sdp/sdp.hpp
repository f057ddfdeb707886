#pragma once
// Session descriptions for audio calls: the SDP model (RFC 8866), its reader and writer, and the
// JSEP offer/answer rules (RFC 8829) for one BUNDLE group (RFC 8843) of audio sections.
//
// The reader accepts what browsers send, keeps every attribute it does not model (in order, at the
// level it was found) and never throws on input. The writer emits CRLF line ends (RFC 8866 §5).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rtc::sdp {

// RFC 3264 §5.1 directions.
enum class Direction : std::uint8_t { SendRecv, SendOnly, RecvOnly, Inactive };
std::string_view direction_text(Direction d);

// RFC 4145 §4 / RFC 8842 §5 DTLS roles as offered or answered.
enum class Setup : std::uint8_t { ActPass, Active, Passive, HoldConn };
std::string_view setup_text(Setup s);

// An attribute the model does not interpret: "a=key" or "a=key:value".
struct Attribute {
  std::string key;
  std::optional<std::string> value;
  friend bool operator==(const Attribute&, const Attribute&) = default;
};

// One payload format: a=rtpmap, a=fmtp and a=rtcp-fb lines for its payload type.
struct Codec {
  std::uint8_t payload_type = 0;
  std::string name;            // encoding name as written ("opus", "telephone-event", "red")
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 1;  // 1 when the rtpmap has no channel count
  std::string fmtp;            // the parameters after "a=fmtp:PT ", empty when none
  std::vector<std::string> rtcp_fb;  // values after "a=rtcp-fb:PT "
  friend bool operator==(const Codec&, const Codec&) = default;
};

// One a=ssrc line (RFC 5576 §4.1): "a=ssrc:ID name[:value]".
struct SsrcAttribute {
  std::uint32_t ssrc = 0;
  std::string name;
  std::optional<std::string> value;
  friend bool operator==(const SsrcAttribute&, const SsrcAttribute&) = default;
};

struct Fingerprint {
  std::string algorithm;  // "sha-256"
  std::string value;      // upper-case hex pairs joined by ':'
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

struct MediaSection {
  std::string media;         // "audio", "video", "application", …
  std::uint16_t port = 9;    // 0: rejected (RFC 3264 §6)
  std::string proto = "UDP/TLS/RTP/SAVPF";
  std::vector<std::string> formats;  // the m= line's format list as written
  std::string connection = "IN IP4 0.0.0.0";  // value of the c= line, empty when none
  std::optional<std::string> rtcp;   // a=rtcp value, kept as written
  std::string mid;
  std::optional<Direction> direction;
  std::string ice_ufrag;
  std::string ice_pwd;
  std::vector<std::string> ice_options;
  std::optional<Fingerprint> fingerprint;
  std::optional<Setup> setup;
  bool rtcp_mux = false;
  bool rtcp_rsize = false;
  std::vector<std::string> msid;     // a=msid values ("stream-id track-id")
  std::vector<Codec> codecs;         // in m= line order
  std::vector<SsrcAttribute> ssrcs;
  std::vector<std::string> candidates;  // candidate lines without "candidate:", as glacis reads them
  bool end_of_candidates = false;
  std::vector<std::string> other_lines;  // lines other than a= (b=, i=, k=) as "x=value"
  std::vector<Attribute> attributes;     // the rest, in order

  const Codec* find_codec(std::uint8_t pt) const;
  friend bool operator==(const MediaSection&, const MediaSection&) = default;
};

struct Origin {
  std::string username = "-";
  std::string session_id;  // digits; kept as text, browsers send values above 2^63
  std::uint64_t session_version = 0;
  std::string net_type = "IN";
  std::string addr_type = "IP4";
  std::string address = "127.0.0.1";
  friend bool operator==(const Origin&, const Origin&) = default;
};

struct SessionDescription {
  Origin origin;
  std::string session_name = "-";
  std::string timing = "0 0";
  std::vector<std::string> bundle;       // mids of a=group:BUNDLE, first is the tagged one
  std::optional<std::string> msid_semantic;  // value of a=msid-semantic (" WMS" forms kept)
  // Session-level values apply to each section that does not repeat them (RFC 8866 §5.14).
  std::string ice_ufrag;
  std::string ice_pwd;
  std::vector<std::string> ice_options;
  std::optional<Fingerprint> fingerprint;
  std::optional<Setup> setup;
  std::vector<std::string> other_lines;  // session-level lines other than a= (i=, u=, b=, …) as "x=value"
  std::vector<Attribute> attributes;
  std::vector<MediaSection> media;
  friend bool operator==(const SessionDescription&, const SessionDescription&) = default;
};

std::expected<SessionDescription, std::string> parse(std::span<const std::byte> bytes);
std::expected<SessionDescription, std::string> parse(std::string_view text);
std::string write(const SessionDescription& d);

// Section values with the session-level fallback applied.
std::string_view effective_ice_ufrag(const SessionDescription& d, const MediaSection& m);
std::string_view effective_ice_pwd(const SessionDescription& d, const MediaSection& m);
const Fingerprint* effective_fingerprint(const SessionDescription& d, const MediaSection& m);
std::optional<Setup> effective_setup(const SessionDescription& d, const MediaSection& m);

// ---- offer/answer --------------------------------------------------------------------------

// A codec this side can send and receive (its payload type is used only in offers).
struct CodecCapability {
  std::string mime_type = "audio/opus";
  std::uint32_t clock_rate = 48000;
  std::uint16_t channels = 2;
  std::string fmtp = "minptime=10;useinbandfec=1";
  std::vector<std::string> rtcp_fb;
  std::uint8_t payload_type = 111;
};
std::vector<CodecCapability> default_audio_codecs();

// One local audio track to place in a section.
struct LocalTrack {
  std::string stream_id;
  std::string track_id;
  std::uint32_t ssrc = 0;
  std::string cname;
};

struct LocalParameters {
  std::string session_id;           // digits
  std::uint64_t session_version = 2;
  std::string ice_ufrag;
  std::string ice_pwd;
  bool ice_trickle = true;
  Fingerprint fingerprint;          // of this side's DTLS certificate
  std::vector<CodecCapability> codecs = default_audio_codecs();
  std::vector<LocalTrack> tracks;   // one per audio section in an offer, in order
  std::size_t recv_only_sections = 0;  // offer: extra sections without a local track
};

// An offer with one audio section per local track (then the receive-only ones), mids "0", "1", …,
// all in one BUNDLE group, setup actpass (RFC 8842 §5.2).
std::expected<SessionDescription, std::string> create_offer(const LocalParameters& local);

// The answer to a remote offer (RFC 8829 §5.3). Each audio section with a codec in common is
// accepted: the common codecs in the offerer's order with the offerer's payload types, the
// direction intersected with what this side has, setup active for actpass. Other sections are
// rejected with port 0. Error texts: "no audio section in the offer", "no fingerprint for
// audio section {mid}", "no ICE credentials for audio section {mid}", "no common codec in the
// offer's audio sections".
std::expected<SessionDescription, std::string> create_answer(const SessionDescription& offer,
                                                             const LocalParameters& local);

}  // namespace rtc::sdp
