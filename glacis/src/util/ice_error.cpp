/*
 * Turns an IceErrorKind, and the text an IceError may carry, into strings for users, for debug
 * output and for the underlying cause. The fixed wording comes from one table indexed by the
 * numeric value of the kind. The IceError methods look up that row and then ask wraps() whether
 * the carried text belongs in the result. Nothing here changes the error.
 */
#include "util/ice_error.hpp"

#include <array>

namespace glacis {
namespace {

// Both views point at string literals, so they stay valid for the whole run and ice_error_name can
// hand one out without a copy.
struct Entry {
  std::string_view name;
  std::string_view text;
};

// The position of a row is its only key, so the rows must stay in the order of the IceErrorKind
// values. A row added, removed or moved on one side alone gives wrong texts to the kinds after it.
// The size must follow too: with too few rows the remainder is silently filled with empty views,
// while too many do not compile. For kinds that wrap, text is a prefix to the carried text, and an
// empty one lets that text stand alone.
constexpr std::array<Entry, 65> kEntries{{
    {"ErrUnknownType", "Unknown type"},
    {"ErrSchemeType", "unknown scheme type"},
    {"ErrStunQuery", "queries not supported in stun address"},
    {"ErrInvalidQuery", "invalid query"},
    {"ErrHost", "invalid hostname"},
    {"ErrPort", "invalid port number"},
    {"ErrLocalUfragInsufficientBits", "local username fragment is less than 24 bits long"},
    {"ErrLocalPwdInsufficientBits", "local password is less than 128 bits long"},
    {"ErrProtoType", "invalid transport protocol type"},
    {"ErrClosed", "the agent is closed"},
    {"ErrNoCandidatePairs", "no candidate pairs available"},
    {"ErrCanceledByCaller", "connecting canceled by caller"},
    {"ErrMultipleStart", "attempted to start agent twice"},
    {"ErrRemoteUfragEmpty", "remote ufrag is empty"},
    {"ErrRemotePwdEmpty", "remote pwd is empty"},
    {"ErrNoOnCandidateHandler", "no on_candidate provided"},
    {"ErrMultipleGatherAttempted", "attempting to gather candidates during gathering state"},
    {"ErrUsernameEmpty", "username is empty"},
    {"ErrPasswordEmpty", "password is empty"},
    {"ErrAddressParseFailed", "failed to parse address"},
    {"ErrLiteUsingNonHostCandidates", "lite agents must only use host candidates"},
    {"ErrUselessUrlsProvided", "agent does not need URL with selected candidate types"},
    {"ErrUnsupportedNat1to1IpCandidateType", "unsupported 1:1 NAT IP candidate type"},
    {"ErrInvalidNat1to1IpMapping", "invalid 1:1 NAT IP mapping"},
    {"ErrExternalMappedIpNotFound", "external mapped IP not found"},
    {"ErrMulticastDnsWithNat1to1IpMapping", "mDNS gathering cannot be used with 1:1 NAT IP mapping for host candidate"},
    {"ErrIneffectiveNat1to1IpMappingHost", "1:1 NAT IP mapping for host candidate ineffective"},
    {"ErrIneffectiveNat1to1IpMappingSrflx", "1:1 NAT IP mapping for srflx candidate ineffective"},
    {"ErrInvalidMulticastDnshostName", "invalid mDNS host name, must end with .local and can only contain a single '.'"},
    {"ErrRestartWhenGathering", "ICE Agent can not be restarted when gathering"},
    {"ErrRunCanceled", "run was canceled by done"},
    {"ErrTcpMuxNotInitialized", "TCP multiplexer is not initialized"},
    {"ErrTcpRemoteAddrAlreadyExists", "conn with same remote addr already exists"},
    {"ErrSendPacket", "failed to send packet"},
    {"ErrAttributeTooShortIceCandidate", "attribute not long enough to be ICE candidate"},
    {"ErrParseComponent", "could not parse component"},
    {"ErrParsePriority", "could not parse priority"},
    {"ErrParsePort", "could not parse port"},
    {"ErrParseRelatedAddr", "could not parse related addresses"},
    {"ErrParseType", "could not parse type"},
    {"ErrUnknownCandidateType", "unknown candidate type"},
    {"ErrGetXorMappedAddrResponse", "failed to get XOR-MAPPED-ADDRESS response"},
    {"ErrConnectionAddrAlreadyExist", "connection with same remote address already exists"},
    {"ErrReadingStreamingPacket", "error reading streaming packet"},
    {"ErrWriting", "error writing to"},
    {"ErrClosingConnection", "error closing connection"},
    {"ErrDetermineNetworkType", "unable to determine networkType"},
    {"ErrMissingProtocolScheme", "missing protocol scheme"},
    {"ErrTooManyColonsAddr", "too many colons in address"},
    {"ErrRead", "unexpected error trying to read"},
    {"ErrUnknownRole", "unknown role"},
    {"ErrMismatchUsername", "username mismatch"},
    {"ErrIceWriteStunMessage", "the ICE conn can't write STUN messages"},
    {"ErrInvalidUrl", "invalid url"},
    {"ErrUrlParse", "relative URL without a base"},
    {"ErrCandidateIpNotFound", "Candidate IP could not be found"},
    {"ParseInt", "parse int: "},
    {"ParseIp", "parse addr: "},
    {"Io", "io error: "},
    {"Util", ""},
    {"Stun", ""},
    {"ParseUrl", ""},
    {"Mdns", ""},
    {"Turn", ""},
    {"Other", ""},
}};

// at() checks the range, so a kind value past the last row throws std::out_of_range instead of
// reading beyond the table.
const Entry& entry(IceErrorKind k) { return kEntries.at(static_cast<std::size_t>(k)); }

// Debug form of a carried text: quoted with escapes, the way a text value is shown in debug output.
std::string quoted(const std::string& s) {
  // The closing quote is added on return, so an empty text comes out as a pair of quotes.
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      // The backslash is escaped as well, so a real newline, shown as \n, stays distinct from a
      // backslash followed by the letter n, shown as \\n.
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Works byte by byte, so UTF-8 sequences pass through whole, and so do control characters
      // not listed above.
      default: out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string_view ice_error_name(IceErrorKind kind) { return entry(kind).name; }

// For Io carrying "timed out" the result is "io error: timed out"; for Other, whose table text is
// empty, it is "timed out" alone.
std::string IceError::display() const {
  const Entry& e = entry(kind_);
  if (!wraps()) return std::string(e.text);
  return std::string(e.text) + carried_;
}

// Uses the name rather than the message: Io carrying "timed out" gives Io("timed out"), and a kind
// that does not wrap gives its bare name.
std::string IceError::debug() const {
  const Entry& e = entry(kind_);
  if (!wraps()) return std::string(e.name);
  return std::string(e.name) + "(" + quoted(carried_) + ")";
}

std::optional<std::string> IceError::cause() const {
  // Other carries a text but reports no cause; the text is still there in display() and debug().
  if (!wraps() || kind_ == IceErrorKind::Other) return std::nullopt;
  // Io keeps its prefix, so its cause reads the same as display(); the literal repeats the table
  // text and must change with it. The remaining wrapping kinds give the carried text alone, so
  // ParseInt loses the "parse int: " that display() shows.
  return kind_ == IceErrorKind::Io ? "io error: " + carried_ : carried_;
}

}  // namespace glacis
