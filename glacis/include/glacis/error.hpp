#pragma once
// IceError: the one error type of the ICE agent, its candidates, server URLs and gathering.
// A closed set of 65 variants in a fixed order. Variants up to ErrCandidateIpNotFound carry nothing;
// the wrapping variants from ParseInt on carry the text of the error they wrap (for Other: the text).
// display() gives the user-facing text, debug() the variant name form used in log lines.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace glacis {

enum class IceErrorKind : std::uint8_t {
  ErrUnknownType, ErrSchemeType, ErrStunQuery, ErrInvalidQuery, ErrHost, ErrPort,
  ErrLocalUfragInsufficientBits, ErrLocalPwdInsufficientBits, ErrProtoType, ErrClosed,
  ErrNoCandidatePairs, ErrCanceledByCaller, ErrMultipleStart, ErrRemoteUfragEmpty, ErrRemotePwdEmpty,
  ErrNoOnCandidateHandler, ErrMultipleGatherAttempted, ErrUsernameEmpty, ErrPasswordEmpty,
  ErrAddressParseFailed, ErrLiteUsingNonHostCandidates, ErrUselessUrlsProvided,
  ErrUnsupportedNat1to1IpCandidateType, ErrInvalidNat1to1IpMapping, ErrExternalMappedIpNotFound,
  ErrMulticastDnsWithNat1to1IpMapping, ErrIneffectiveNat1to1IpMappingHost,
  ErrIneffectiveNat1to1IpMappingSrflx, ErrInvalidMulticastDnshostName, ErrRestartWhenGathering,
  ErrRunCanceled, ErrTcpMuxNotInitialized, ErrTcpRemoteAddrAlreadyExists, ErrSendPacket,
  ErrAttributeTooShortIceCandidate, ErrParseComponent, ErrParsePriority, ErrParsePort,
  ErrParseRelatedAddr, ErrParseType, ErrUnknownCandidateType, ErrGetXorMappedAddrResponse,
  ErrConnectionAddrAlreadyExist, ErrReadingStreamingPacket, ErrWriting, ErrClosingConnection,
  ErrDetermineNetworkType, ErrMissingProtocolScheme, ErrTooManyColonsAddr, ErrRead, ErrUnknownRole,
  ErrMismatchUsername, ErrIceWriteStunMessage, ErrInvalidUrl, ErrUrlParse, ErrCandidateIpNotFound,
  // Wrapping variants: carry one error (as its text) each.
  ParseInt, ParseIp, Io, Util, Stun, ParseUrl, Mdns, Turn, Other,
};

class IceError {
 public:
  // A variant without a value. Passing a wrapping variant gives it an empty text.
  IceError(IceErrorKind kind) : kind_(kind) {}  // NOLINT: implicit on purpose (`return IceErrorKind::ErrClosed;`)
  IceError(IceErrorKind kind, std::string carried) : kind_(kind), carried_(std::move(carried)) {}

  static IceError parse_int(std::string m) { return {IceErrorKind::ParseInt, std::move(m)}; }
  static IceError parse_ip(std::string m) { return {IceErrorKind::ParseIp, std::move(m)}; }
  // `m` is the I/O error's own text; display() adds "io error: ".
  static IceError io(std::string m) { return {IceErrorKind::Io, std::move(m)}; }
  static IceError util(std::string m) { return {IceErrorKind::Util, std::move(m)}; }
  static IceError stun(std::string m) { return {IceErrorKind::Stun, std::move(m)}; }
  static IceError parse_url(std::string m) { return {IceErrorKind::ParseUrl, std::move(m)}; }
  static IceError mdns(std::string m) { return {IceErrorKind::Mdns, std::move(m)}; }
  static IceError turn(std::string m) { return {IceErrorKind::Turn, std::move(m)}; }
  static IceError other(std::string m) { return {IceErrorKind::Other, std::move(m)}; }

  IceErrorKind kind() const { return kind_; }
  bool wraps() const { return kind_ >= IceErrorKind::ParseInt; }
  // The carried error's text (empty for variants without a value).
  const std::string& carried() const { return carried_; }

  // "invalid url", "parse int: invalid digit found in string", "io error: …", the text of Other …
  std::string display() const;
  // The variant name; wrapping variants: Name(debug of the carried value), e.g. Other("x").
  std::string debug() const;
  // The wrapped error's text for ParseInt..Turn; none for Other and the plain variants.
  std::optional<std::string> cause() const;

  friend bool operator==(const IceError& a, const IceError& b) = default;
  friend bool operator==(const IceError& a, IceErrorKind k) { return a.kind_ == k; }

 private:
  IceErrorKind kind_;
  std::string carried_;
};

// The variant's name, e.g. "ErrAttributeTooShortIceCandidate" (some texts are composed from names).
std::string_view ice_error_name(IceErrorKind kind);

template <class T>
using IceResult = std::expected<T, IceError>;

inline std::unexpected<IceError> ice_fail(IceError e) { return std::unexpected(std::move(e)); }

}  // namespace glacis
