/*
 * Reads SDP text into a SessionDescription, writes one back as text, and makes audio offers and
 * answers. parse goes line by line: attributes before the first m= line go to the session, later
 * ones to a SectionDraft that becomes a finished section at the next m= line or at the end. write
 * uses a fixed field order, so a description can come back with its lines rearranged. create_offer
 * and create_answer fill the same structures from LocalParameters, and the answer reads transport
 * values through the effective_ functions, where a section's own value comes before the session's.
 */
#include "sdp/sdp.hpp"

#include <algorithm>
#include <charconv>
#include <map>

namespace rtc::sdp {
namespace {

using Result = std::expected<SessionDescription, std::string>;

// Runs of spaces count as one separator, and leading or trailing ones give no empty token. The
// results are views into `s`, which must outlive them.
std::vector<std::string_view> split_spaces(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The whole text must be one number that fits T: "12a", "+5" and, for an 8-bit T, "300" all fail.
// On a false result `out` may still have been written, as with "12a", so callers must not rely on
// it.
template <class T>
bool to_number(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && p == s.data() + s.size();
}

// Folds ASCII letters only, independent of the locale. The size check comes first because
// std::equal reads as many characters from `b` as `a` has.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Matches exact lower-case names. An empty result sends the line on to the plain attributes
// instead of failing the parse.
std::optional<Direction> direction_from(std::string_view k) {
  if (k == "sendrecv") return Direction::SendRecv;
  if (k == "sendonly") return Direction::SendOnly;
  if (k == "recvonly") return Direction::RecvOnly;
  if (k == "inactive") return Direction::Inactive;
  return std::nullopt;
}

std::optional<Setup> setup_from(std::string_view v) {
  if (v == "actpass") return Setup::ActPass;
  if (v == "active") return Setup::Active;
  if (v == "passive") return Setup::Passive;
  if (v == "holdconn") return Setup::HoldConn;
  return std::nullopt;
}

// Asks for exactly two tokens, hash name and value; neither is checked further here.
std::optional<Fingerprint> fingerprint_from(std::string_view v) {
  auto parts = split_spaces(v);
  if (parts.size() != 2) return std::nullopt;
  return Fingerprint{std::string(parts[0]), std::string(parts[1])};
}

// Static payload types a browser may list without an rtpmap (RFC 3551 §6).
std::optional<Codec> static_codec(std::uint8_t pt) {
  switch (pt) {
    case 0: return Codec{0, "PCMU", 8000, 1, {}, {}};
    case 8: return Codec{8, "PCMA", 8000, 1, {}, {}};
    // G722 samples at 16 kHz, but its RTP clock rate is fixed at 8000 by RFC 3551.
    case 9: return Codec{9, "G722", 8000, 1, {}, {}};
    case 13: return Codec{13, "CN", 8000, 1, {}, {}};
    default: return std::nullopt;
  }
}

// Per-section state gathered while reading, turned into codecs when the section ends, because
// fmtp and rtcp-fb lines may come before or after their rtpmap.
struct SectionDraft {
  MediaSection m;
  // Keyed by payload type. An entry whose type the m= line does not list yields no codec in
  // finish().
  std::map<std::uint8_t, Codec> rtpmaps;
  std::vector<std::pair<std::uint8_t, std::string>> fmtps;
  std::vector<std::pair<std::uint8_t, std::string>> fbs;
  std::vector<Attribute> pending;  // fmtp/rtcp-fb lines whose payload type has no codec

  // Runs once, when the section is complete. Codecs are made first, in the order of the m= line,
  // which is the order of preference; then the held fmtp and rtcp-fb lines are attached to them. A
  // second run would add the codecs again.
  void finish() {
    std::vector<std::uint8_t> seen;
    for (const auto& f : m.formats) {
      std::uint8_t pt = 0;
      // Formats that are not payload types, such as "webrtc-datachannel", give no codec but stay
      // in m.formats.
      if (!to_number(f, pt) || pt > 127) continue;
      if (std::find(seen.begin(), seen.end(), pt) != seen.end()) continue;
      seen.push_back(pt);
      // An explicit rtpmap comes before the static table, so a section may map type 0 to something
      // other than PCMU.
      if (auto it = rtpmaps.find(pt); it != rtpmaps.end()) {
        m.codecs.push_back(it->second);
      } else if (auto c = static_codec(pt)) {
        m.codecs.push_back(*c);
      }
    }
    // Returns a pointer into m.codecs. That holds because no codec is added after this point.
    auto codec_for = [&](std::uint8_t pt) -> Codec* {
      for (auto& c : m.codecs)
        if (c.payload_type == pt) return &c;
      return nullptr;
    };
    for (auto& [pt, v] : fmtps) {
      Codec* c = codec_for(pt);
      // The first fmtp of a codec is kept as its parameters. A further one, or one with no codec,
      // becomes a plain attribute so that write still puts it out.
      if (c && c->fmtp.empty()) c->fmtp = v;
      else m.attributes.push_back({"fmtp", std::to_string(pt) + " " + v});
    }
    // Unlike fmtp, a codec may have several feedback lines, and they keep their order.
    for (auto& [pt, v] : fbs) {
      if (Codec* c = codec_for(pt)) c->rtcp_fb.push_back(v);
      else m.attributes.push_back({"rtcp-fb", std::to_string(pt) + " " + v});
    }
  }
};

// "PT rest" as in a=rtpmap, a=fmtp, a=rtcp-fb. A "*" payload type (RFC 4585 §4.2) is not split.
bool split_pt(std::string_view v, std::uint8_t& pt, std::string_view& rest) {
  auto sp = v.find(' ');
  if (sp == std::string_view::npos) return false;
  rest = v.substr(sp + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return to_number(v.substr(0, sp), pt) && pt <= 127;
}

// Each branch tests the key together with whether a value is present or readable. A known key in
// an unexpected shape, such as "rtcp-mux:x" or an unknown setup role, thus falls through to the
// last branch and is kept as it stands. Only a malformed rtpmap fails the parse.
std::expected<void, std::string> media_attribute(SectionDraft& d, std::string_view key,
                                                 std::optional<std::string_view> value) {
  MediaSection& m = d.m;
  std::string_view v = value.value_or(std::string_view{});
  if (auto dir = direction_from(key); dir && !value) {
    m.direction = dir;
  } else if (key == "mid" && value) {
    m.mid = std::string(v);
  } else if (key == "ice-ufrag" && value) {
    m.ice_ufrag = std::string(v);
  } else if (key == "ice-pwd" && value) {
    m.ice_pwd = std::string(v);
  } else if (key == "ice-options" && value) {
    // Options of repeated lines add up, whereas a repeated ufrag, password or fingerprint replaces
    // the earlier one.
    for (auto o : split_spaces(v)) m.ice_options.emplace_back(o);
  } else if (key == "fingerprint" && value && fingerprint_from(v)) {
    m.fingerprint = fingerprint_from(v);
  } else if (key == "setup" && value && setup_from(v)) {
    m.setup = setup_from(v);
  } else if (key == "rtcp-mux" && !value) {
    m.rtcp_mux = true;
  } else if (key == "rtcp-rsize" && !value) {
    m.rtcp_rsize = true;
  } else if (key == "rtcp" && value) {
    m.rtcp = std::string(v);
  } else if (key == "msid" && value) {
    m.msid.emplace_back(v);
  } else if (key == "candidate" && value) {
    m.candidates.emplace_back(v);
  } else if (key == "end-of-candidates" && !value) {
    m.end_of_candidates = true;
  } else if (key == "rtpmap" && value) {
    // RFC 8866 §6.6: "PT encoding/clock[/params]".
    std::uint8_t pt = 0;
    std::string_view rest;
    if (!split_pt(v, pt, rest)) return std::unexpected("malformed a=rtpmap line: " + std::string(v));
    auto s1 = rest.find('/');
    if (s1 == std::string_view::npos || s1 == 0)
      return std::unexpected("malformed a=rtpmap line: " + std::string(v));
    Codec c;
    c.payload_type = pt;
    c.name = std::string(rest.substr(0, s1));
    // For "opus/48000/2" the clock is first "48000/2" and is then cut at the second slash into
    // 48000 and 2 channels. Without that slash `channels` stays empty and the codec keeps its
    // default count.
    std::string_view clock = rest.substr(s1 + 1), channels;
    if (auto s2 = clock.find('/'); s2 != std::string_view::npos) {
      channels = clock.substr(s2 + 1);
      clock = clock.substr(0, s2);
    }
    if (!to_number(clock, c.clock_rate) || (!channels.empty() && !to_number(channels, c.channels)))
      return std::unexpected("malformed a=rtpmap line: " + std::string(v));
    // A written count of 0 is stored as 1, so it matches a mono capability and write leaves the
    // suffix out.
    if (c.channels == 0) c.channels = 1;
    d.rtpmaps.emplace(pt, std::move(c));  // a repeated payload type keeps its first mapping
  } else if ((key == "fmtp" || key == "rtcp-fb") && value) {
    std::uint8_t pt = 0;
    std::string_view rest;
    // The line is only held here, since its rtpmap may still follow; finish() finds the codec. A
    // line with no readable payload type, "*" included, is kept as an attribute.
    if (split_pt(v, pt, rest)) {
      (key == "fmtp" ? d.fmtps : d.fbs).emplace_back(pt, std::string(rest));
    } else {
      m.attributes.push_back({std::string(key), std::string(v)});
    }
  } else if (key == "ssrc" && value) {
    // RFC 5576 §4.1: "ssrc-id attribute[:value]".
    auto sp = v.find(' ');
    std::uint32_t id = 0;
    if (sp == std::string_view::npos || !to_number(v.substr(0, sp), id)) {
      m.attributes.push_back({"ssrc", std::string(v)});
    } else {
      std::string_view a = v.substr(sp + 1);
      SsrcAttribute s{id, {}, std::nullopt};
      // Only the first colon separates name and value, so "cname:a:b" has the value "a:b". Without
      // a colon the value stays unset, which differs from an empty one.
      if (auto c = a.find(':'); c != std::string_view::npos) {
        s.name = std::string(a.substr(0, c));
        s.value = std::string(a.substr(c + 1));
      } else {
        s.name = std::string(a);
      }
      m.ssrcs.push_back(std::move(s));
    }
  } else {
    // A flag has no value and "key:" has an empty one; keeping them apart lets write restore the
    // colon exactly.
    m.attributes.push_back({std::string(key), value ? std::optional<std::string>(std::string(v)) : std::nullopt});
  }
  return {};
}

// The session's counterpart of media_attribute. It cannot fail: what it does not recognise is kept
// among the attributes.
void session_attribute(SessionDescription& d, std::string_view key, std::optional<std::string_view> value) {
  std::string_view v = value.value_or(std::string_view{});
  // The size test avoids reading v[6] past the end and keeps a word like "BUNDLED" from matching.
  // Only the first group with members is taken; later ones become attributes.
  if (key == "group" && value && v.starts_with("BUNDLE") && (v.size() == 6 || v[6] == ' ') &&
      d.bundle.empty()) {
    for (auto mid : split_spaces(v.substr(6))) d.bundle.emplace_back(mid);
    // "BUNDLE" without mids leaves the list empty, so the line is kept as text and a later group
    // can still fill the list.
    if (d.bundle.empty()) d.attributes.push_back({"group", std::string(v)});
  } else if (key == "msid-semantic" && value && !d.msid_semantic) {
    d.msid_semantic = std::string(v);
  } else if (key == "ice-ufrag" && value) {
    d.ice_ufrag = std::string(v);
  } else if (key == "ice-pwd" && value) {
    d.ice_pwd = std::string(v);
  } else if (key == "ice-options" && value) {
    for (auto o : split_spaces(v)) d.ice_options.emplace_back(o);
  } else if (key == "fingerprint" && value && fingerprint_from(v)) {
    d.fingerprint = fingerprint_from(v);
  } else if (key == "setup" && value && setup_from(v)) {
    d.setup = setup_from(v);
  } else {
    d.attributes.push_back({std::string(key), value ? std::optional<std::string>(std::string(v)) : std::nullopt});
  }
}

}  // namespace

std::string_view direction_text(Direction d) {
  switch (d) {
    case Direction::SendRecv: return "sendrecv";
    case Direction::SendOnly: return "sendonly";
    case Direction::RecvOnly: return "recvonly";
    case Direction::Inactive: return "inactive";
  }
  // Reached only by a value outside the enumerators; those are all handled in the switch.
  return "inactive";
}

std::string_view setup_text(Setup s) {
  switch (s) {
    case Setup::ActPass: return "actpass";
    case Setup::Active: return "active";
    case Setup::Passive: return "passive";
    case Setup::HoldConn: return "holdconn";
  }
  return "actpass";
}

// Gives nullptr for an unknown payload type. The pointer goes into `codecs` and is invalid once
// that vector changes.
const Codec* MediaSection::find_codec(std::uint8_t pt) const {
  for (const auto& c : codecs)
    if (c.payload_type == pt) return &c;
  return nullptr;
}

// Views the bytes as characters without copying; the description owns its strings, so the buffer
// is needed only during the call.
Result parse(std::span<const std::byte> bytes) {
  return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result parse(std::string_view text) {
  SessionDescription d;
  // Empty until the first m= line. Whether it is set decides if a line belongs to the session or
  // to a section.
  std::optional<SectionDraft> section;
  bool saw_version = false, saw_origin = false;
  std::size_t line_no = 0;
  // Does nothing when no section is open, so it can be called at the first m= line as well.
  // finish() must run before the move, because it fills the section being moved out.
  auto close_section = [&] {
    if (section) {
      section->finish();
      d.media.push_back(std::move(section->m));
      section.reset();
    }
  };
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // Takes both CRLF and bare LF line ends.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Counted before blank lines are skipped, so the number in an error matches the input.
    ++line_no;
    if (line.empty()) continue;  // a trailing blank line, or a bare LF between lines
    if (line.size() < 2 || line[1] != '=')
      return std::unexpected("SDP line " + std::to_string(line_no) + " is not of the form x=value");
    char type = line[0];
    std::string_view value = line.substr(2);
    if (!saw_version) {
      // RFC 8866 §5: the description begins with "v=0".
      if (type != 'v' || value != "0") return std::unexpected(std::string("SDP does not begin with v=0"));
      saw_version = true;
      continue;
    }
    if (type == 'm') {
      // The previous section is stored before the new one is read, which keeps d.media in the
      // order of the m= lines. Later code pairs offer and answer sections by that order.
      close_section();
      auto f = split_spaces(value);
      if (f.size() < 3) return std::unexpected("malformed m= line: " + std::string(value));
      SectionDraft s;
      s.m.media = std::string(f[0]);
      // Drops a port count: "9/2" is read as port 9.
      std::string_view port = f[1].substr(0, f[1].find('/'));
      if (!to_number(port, s.m.port)) return std::unexpected("malformed m= line: " + std::string(value));
      s.m.proto = std::string(f[2]);
      for (std::size_t i = 3; i < f.size(); ++i) s.m.formats.emplace_back(f[i]);
      // An empty connection is how the code below knows that the section has had no c= line yet.
      s.m.connection.clear();
      section = std::move(s);
      continue;
    }
    if (type == 'a') {
      // Splits at the first colon only, so the colons inside a fingerprint or candidate stay in
      // the value. Without a colon the value is unset and the key is the whole text.
      auto colon = value.find(':');
      std::string_view key = value.substr(0, colon);
      std::optional<std::string_view> v;
      if (colon != std::string_view::npos) v = value.substr(colon + 1);
      if (section) {
        auto r = media_attribute(*section, key, v);
        if (!r) return std::unexpected(r.error());
      } else {
        session_attribute(d, key, v);
      }
      continue;
    }
    if (section) {
      // The first c= line fills the field. A repeated one and other types such as b= are kept
      // whole in other_lines.
      if (type == 'c' && section->m.connection.empty()) section->m.connection = std::string(value);
      else section->m.other_lines.push_back(std::string(line));
      continue;
    }
    if (type == 'o' && !saw_origin) {
      // RFC 8866 §5.2: username sess-id sess-version nettype addrtype unicast-address.
      auto f = split_spaces(value);
      // The version is parsed straight into d.origin, and the assignment below reads it back while
      // building the full Origin. All six fields are required.
      if (f.size() != 6 || !to_number(f[2], d.origin.session_version))
        return std::unexpected("malformed o= line: " + std::string(value));
      d.origin = Origin{std::string(f[0]), std::string(f[1]), d.origin.session_version, std::string(f[3]),
                        std::string(f[4]), std::string(f[5])};
      saw_origin = true;
    } else if (type == 's' && d.session_name == "-") {
      d.session_name = std::string(value);
    } else if (type == 't') {
      d.timing = std::string(value);
    } else {
      // Also takes a session-level c= line and a repeated o= line, which write then puts out after
      // t=.
      d.other_lines.push_back(std::string(line));
    }
  }
  // No m= line follows the last section, so without this call it would be lost.
  close_section();
  // Text made only of blank lines also ends here, as no line reached the version check.
  if (!saw_version) return std::unexpected(std::string("SDP is empty"));
  if (!saw_origin) return std::unexpected(std::string("SDP has no o= line"));
  return d;
}

// Does no checking and puts the fields out as they are. Session lines must all come before the
// first m= line, because a reader assigns lines to a section by position.
std::string write(const SessionDescription& d) {
  std::string out;
  auto line = [&](std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    out.append(a).append(b).append(c).append("\r\n");
  };
  auto attr = [&](const Attribute& a) {
    // The colon depends on the value being set, not on it having text, so "a=key:" and "a=key"
    // each come back as read.
    if (a.value) line("a=", a.key, ":" + *a.value);
    else line("a=", a.key);
  };
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s.append(s.empty() ? "" : " ").append(x);
    return s;
  };
  line("v=0");
  const Origin& o = d.origin;
  line("o=", o.username + " " + o.session_id + " " + std::to_string(o.session_version) + " " + o.net_type + " " +
                 o.addr_type + " " + o.address);
  line("s=", d.session_name);
  line("t=", d.timing);
  for (const auto& l : d.other_lines) line(l);
  // Written only when there are members; a bare BUNDLE line that was read is among the attributes.
  if (!d.bundle.empty()) line("a=group:BUNDLE ", join(d.bundle));
  for (const auto& a : d.attributes) attr(a);
  if (d.msid_semantic) line("a=msid-semantic:", *d.msid_semantic);
  if (!d.ice_ufrag.empty()) line("a=ice-ufrag:", d.ice_ufrag);
  if (!d.ice_pwd.empty()) line("a=ice-pwd:", d.ice_pwd);
  if (!d.ice_options.empty()) line("a=ice-options:", join(d.ice_options));
  if (d.fingerprint) line("a=fingerprint:", d.fingerprint->algorithm + " " + d.fingerprint->value);
  if (d.setup) line("a=setup:", setup_text(*d.setup));
  for (const auto& m : d.media) {
    std::string ml = m.media + " " + std::to_string(m.port) + " " + m.proto;
    // The m= line uses `formats` and the rtpmap lines below use `codecs`, so code that changes one
    // list must change the other too.
    for (const auto& f : m.formats) ml.append(" ").append(f);
    line("m=", ml);
    if (!m.connection.empty()) line("c=", m.connection);
    for (const auto& l : m.other_lines) line(l);
    if (m.rtcp) line("a=rtcp:", *m.rtcp);
    for (const auto& c : m.candidates) line("a=candidate:", c);
    if (m.end_of_candidates) line("a=end-of-candidates");
    if (!m.ice_ufrag.empty()) line("a=ice-ufrag:", m.ice_ufrag);
    if (!m.ice_pwd.empty()) line("a=ice-pwd:", m.ice_pwd);
    if (!m.ice_options.empty()) line("a=ice-options:", join(m.ice_options));
    if (m.fingerprint) line("a=fingerprint:", m.fingerprint->algorithm + " " + m.fingerprint->value);
    if (m.setup) line("a=setup:", setup_text(*m.setup));
    if (!m.mid.empty()) line("a=mid:", m.mid);
    // fmtp lines that found no codec come out here, ahead of the rtpmap lines. Reading them again
    // works because finish() does not depend on their order.
    for (const auto& a : m.attributes) attr(a);
    if (m.direction) line("a=", direction_text(*m.direction));
    for (const auto& s : m.msid) line("a=msid:", s);
    if (m.rtcp_mux) line("a=rtcp-mux");
    if (m.rtcp_rsize) line("a=rtcp-rsize");
    // Each codec gets an rtpmap, even a static type read without one: payload type 0 comes out as
    // "0 PCMU/8000".
    for (const auto& c : m.codecs) {
      std::string pt = std::to_string(c.payload_type);
      std::string map = pt + " " + c.name + "/" + std::to_string(c.clock_rate);
      // One channel is the implied count and is left out; stereo Opus gives "111 opus/48000/2".
      if (c.channels > 1) map += "/" + std::to_string(c.channels);
      line("a=rtpmap:", map);
      for (const auto& fb : c.rtcp_fb) line("a=rtcp-fb:", pt + " " + fb);
      if (!c.fmtp.empty()) line("a=fmtp:", pt + " " + c.fmtp);
    }
    for (const auto& s : m.ssrcs) {
      std::string v = std::to_string(s.ssrc) + " " + s.name;
      if (s.value) v += ":" + *s.value;
      line("a=ssrc:", v);
    }
  }
  return out;
}

// Returns a view into `d` or `m`, so both must outlive it. User fragment and password are each
// looked up on their own, and the result is empty when neither level has one.
std::string_view effective_ice_ufrag(const SessionDescription& d, const MediaSection& m) {
  return m.ice_ufrag.empty() ? std::string_view(d.ice_ufrag) : std::string_view(m.ice_ufrag);
}
std::string_view effective_ice_pwd(const SessionDescription& d, const MediaSection& m) {
  return m.ice_pwd.empty() ? std::string_view(d.ice_pwd) : std::string_view(m.ice_pwd);
}
// Points into `m` or `d`; nullptr means neither level has a fingerprint, which create_answer turns
// into an error.
const Fingerprint* effective_fingerprint(const SessionDescription& d, const MediaSection& m) {
  if (m.fingerprint) return &*m.fingerprint;
  return d.fingerprint ? &*d.fingerprint : nullptr;
}
std::optional<Setup> effective_setup(const SessionDescription& d, const MediaSection& m) {
  return m.setup ? m.setup : d.setup;
}

// ---- offer/answer --------------------------------------------------------------------------

std::vector<CodecCapability> default_audio_codecs() { return {CodecCapability{}}; }

namespace {

// "audio/opus" gives "opus", and a name without a slash is taken whole. The view points into
// `mime`.
std::string_view mime_subtype(std::string_view mime) {
  auto s = mime.find('/');
  return s == std::string_view::npos ? mime : mime.substr(s + 1);
}

// Payload types are not compared, since each side numbers its own. Names match in any letter case,
// but clock rate and channels must be equal, so mono and stereo forms of a codec are different.
bool codec_matches(const CodecCapability& cap, const Codec& c) {
  return iequals(mime_subtype(cap.mime_type), c.name) && cap.clock_rate == c.clock_rate &&
         cap.channels == c.channels;
}

// Run first by both create functions, so neither gives out a description without credentials,
// fingerprint or codec.
std::expected<void, std::string> check_local(const LocalParameters& l) {
  if (l.ice_ufrag.empty() || l.ice_pwd.empty()) return std::unexpected(std::string("local ICE credentials are empty"));
  if (l.fingerprint.algorithm.empty() || l.fingerprint.value.empty())
    return std::unexpected(std::string("local certificate fingerprint is empty"));
  if (l.codecs.empty()) return std::unexpected(std::string("no local audio codec"));
  return {};
}

SessionDescription local_session(const LocalParameters& l) {
  SessionDescription d;
  // An empty id would leave the o= line one field short, and parse would refuse it.
  d.origin.session_id = l.session_id.empty() ? "0" : l.session_id;
  d.origin.session_version = l.session_version;
  d.msid_semantic = "WMS *";
  return d;
}

// The transport lines every accepted section carries: with BUNDLE they are the same in each
// (RFC 8843 §7.1.3), and repeating them keeps peers that read only one section working.
void local_transport(MediaSection& m, const LocalParameters& l, Setup setup) {
  // Port 9 and the zero address are placeholders; with ICE the real addresses come from the
  // candidates.
  m.rtcp = "9 IN IP4 0.0.0.0";
  m.ice_ufrag = l.ice_ufrag;
  m.ice_pwd = l.ice_pwd;
  if (l.ice_trickle) m.ice_options = {"trickle"};
  m.fingerprint = l.fingerprint;
  m.setup = setup;
  m.rtcp_mux = true;
}

// Gives the stream and track pair twice, as a=msid and as an attribute of the SSRC, so a reader of
// either finds it. Existing values are replaced.
void local_track(MediaSection& m, const LocalTrack& t) {
  m.msid = {t.stream_id + " " + t.track_id};
  m.ssrcs = {SsrcAttribute{t.ssrc, "cname", t.cname}, SsrcAttribute{t.ssrc, "msid", t.stream_id + " " + t.track_id}};
}

// RFC 8843 §6: a section offered with port 0 and a=bundle-only is live, on the group's transport.
bool offered_live(const SessionDescription& offer, const MediaSection& m) {
  // A nonzero port settles it. With port 0 both conditions must hold: the bundle-only flag is
  // present and the mid is in the offer's group.
  if (m.port != 0) return true;
  bool bundle_only = std::any_of(m.attributes.begin(), m.attributes.end(),
                                 [](const Attribute& a) { return a.key == "bundle-only" && !a.value; });
  return bundle_only && std::find(offer.bundle.begin(), offer.bundle.end(), m.mid) != offer.bundle.end();
}

// These two split a direction into its sending and receiving halves, and make_direction joins two
// halves again.
bool sends(Direction d) { return d == Direction::SendRecv || d == Direction::SendOnly; }
bool receives(Direction d) { return d == Direction::SendRecv || d == Direction::RecvOnly; }
Direction make_direction(bool send, bool recv) {
  if (send && recv) return Direction::SendRecv;
  if (send) return Direction::SendOnly;
  if (recv) return Direction::RecvOnly;
  return Direction::Inactive;
}

}  // namespace

// Makes one section for each local track, followed by the receive-only ones, and puts all of them
// in one BUNDLE group. Two tracks and one receive-only section give mids 0, 1 and 2, the last
// being recvonly.
Result create_offer(const LocalParameters& local) {
  if (auto r = check_local(local); !r) return std::unexpected(r.error());
  std::size_t sections = local.tracks.size() + local.recv_only_sections;
  if (sections == 0) return std::unexpected(std::string("an offer needs at least one audio section"));
  SessionDescription d = local_session(local);
  for (std::size_t i = 0; i < sections; ++i) {
    MediaSection m;
    m.media = "audio";
    m.mid = std::to_string(i);
    local_transport(m, local, Setup::ActPass);  // RFC 8842 §5.2: the offerer leaves the role open
    for (const auto& cap : local.codecs) {
      // Formats and codecs are filled side by side, so the m= line lists exactly the types that
      // get an rtpmap, in local order of preference.
      m.formats.push_back(std::to_string(cap.payload_type));
      m.codecs.push_back(Codec{cap.payload_type, std::string(mime_subtype(cap.mime_type)), cap.clock_rate,
                               cap.channels, cap.fmtp, cap.rtcp_fb});
    }
    if (i < local.tracks.size()) {
      m.direction = Direction::SendRecv;
      local_track(m, local.tracks[i]);
    } else {
      m.direction = Direction::RecvOnly;
    }
    d.bundle.push_back(m.mid);
    d.media.push_back(std::move(m));
  }
  return d;
}

// Gives one answer section for each offered one, in the same order, because the two sides pair
// sections by position. Sections it cannot take are rejected with port 0; the whole answer fails
// only when an otherwise acceptable section lacks a fingerprint or ICE credentials, or when none
// is accepted.
Result create_answer(const SessionDescription& offer, const LocalParameters& local) {
  if (auto r = check_local(local); !r) return std::unexpected(r.error());
  // Checked up front so that an offer without live audio gets its own error instead of the one
  // about codecs.
  bool any_audio = std::any_of(offer.media.begin(), offer.media.end(),
                               [&](const MediaSection& m) { return m.media == "audio" && offered_live(offer, m); });
  if (!any_audio) return std::unexpected(std::string("no audio section in the offer"));

  SessionDescription d = local_session(local);
  std::size_t next_track = 0;
  bool accepted_one = false;
  for (const auto& om : offer.media) {
    MediaSection m;
    m.media = om.media;
    m.proto = om.proto;
    // The offered formats are copied for the case of rejection; an accepted section replaces them
    // with the common ones below.
    m.formats = om.formats;
    m.connection = "IN IP4 0.0.0.0";
    m.mid = om.mid;
    // One transport for every accepted section: with a BUNDLE group only its members share it
    // (RFC 8843 §7.3.1); without one only the first audio section can be taken.
    bool in_group = offer.bundle.empty()
                        ? !accepted_one
                        : std::find(offer.bundle.begin(), offer.bundle.end(), om.mid) != offer.bundle.end();
    // local_transport always declares rtcp-mux, so a section offered without it cannot be
    // accepted.
    bool usable = om.media == "audio" && offered_live(offer, om) && om.rtcp_mux && in_group;
    std::vector<Codec> common;
    if (usable) {
      for (const auto& c : om.codecs) {
        // Walks the offer's codecs in their order and takes the first local capability that fits,
        // so the answer keeps the offerer's preference.
        auto cap = std::find_if(local.codecs.begin(), local.codecs.end(),
                                [&](const CodecCapability& k) { return codec_matches(k, c); });
        if (cap == local.codecs.end()) continue;
        // The offerer's payload type and name stay (RFC 3264 §6.1); the format parameters are
        // this side's receive preferences, the feedback only what both sides know.
        Codec a{c.payload_type, c.name, c.clock_rate, c.channels, cap->fmtp, {}};
        // Feedback is compared as exact text: "nack" does not match "nack pli".
        for (const auto& fb : c.rtcp_fb)
          if (std::find(cap->rtcp_fb.begin(), cap->rtcp_fb.end(), fb) != cap->rtcp_fb.end()) a.rtcp_fb.push_back(fb);
        common.push_back(std::move(a));
      }
    }
    if (!usable || common.empty()) {
      // RFC 3264 §6 / RFC 8829 §5.3.1: a rejected section keeps its formats with port 0.
      m.port = 0;
      d.media.push_back(std::move(m));
      continue;
    }
    // Checked after the rejection above, so a section that is refused anyway needs no fingerprint
    // or credentials.
    if (!effective_fingerprint(offer, om))
      return std::unexpected("no fingerprint for audio section " + (om.mid.empty() ? std::string("without mid") : om.mid));
    if (effective_ice_ufrag(offer, om).empty() || effective_ice_pwd(offer, om).empty())
      return std::unexpected("no ICE credentials for audio section " + (om.mid.empty() ? std::string("without mid") : om.mid));

    // RFC 8842 §5.3: answer active to actpass and to passive, passive to active; an offer
    // without the attribute is taken as active (RFC 4145 §4).
    Setup offered = effective_setup(offer, om).value_or(Setup::Active);
    // Only an offered active role makes this side passive. The usual actpass offer is answered
    // with active, so this side starts the DTLS handshake.
    Setup setup = offered == Setup::Active ? Setup::Passive : Setup::Active;
    local_transport(m, local, setup);
    m.formats.clear();
    for (const auto& c : common) m.formats.push_back(std::to_string(c.payload_type));
    m.codecs = std::move(common);

    // RFC 3264 §6.1: send only what the offerer receives, receive only what it sends.
    Direction od = om.direction.value_or(Direction::SendRecv);
    bool have_track = next_track < local.tracks.size();
    // Example: an offered sendonly section gives send = false and recv = true, so the answer is
    // recvonly. An offered recvonly section with no local track left becomes inactive.
    bool send = have_track && receives(od);
    m.direction = make_direction(send, sends(od));
    if (have_track) {
      if (send) local_track(m, local.tracks[next_track]);
      // Tracks go to accepted sections by position, and one is used up even if the section cannot
      // send it. With sections offered sendonly and then sendrecv, the second sends track 1, not
      // track 0.
      ++next_track;
    }
    // Rejected sections have already left the loop, so the answered group lists accepted mids
    // only. Without a group in the offer none is answered.
    if (!offer.bundle.empty()) d.bundle.push_back(m.mid);
    // For an offer without BUNDLE this makes in_group false for the sections that follow, so they
    // are rejected.
    accepted_one = true;
    d.media.push_back(std::move(m));
  }
  // Reached when each audio section was turned down above, where a missing rtcp-mux or a place
  // outside the group also counts.
  if (!accepted_one) return std::unexpected(std::string("no common codec in the offer's audio sections"));
  return d;
}

}  // namespace rtc::sdp
