#include "url/url.hpp"

#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace glacis {

SchemeType scheme_type_from_text(std::string_view s) {
  if (s == "stun") return SchemeType::Stun;
  if (s == "stuns") return SchemeType::Stuns;
  if (s == "turn") return SchemeType::Turn;
  if (s == "turns") return SchemeType::Turns;
  return SchemeType::Unknown;
}

ProtoType proto_type_from_text(std::string_view s) {
  if (s == "udp") return ProtoType::Udp;
  if (s == "tcp") return ProtoType::Tcp;
  return ProtoType::Unknown;
}

std::string_view scheme_type_text(SchemeType s) {
  switch (s) {
    case SchemeType::Stun: return "stun";
    case SchemeType::Stuns: return "stuns";
    case SchemeType::Turn: return "turn";
    case SchemeType::Turns: return "turns";
    default: return "unknown";
  }
}

std::string_view proto_type_text(ProtoType p) {
  switch (p) {
    case ProtoType::Udp: return "udp";
    case ProtoType::Tcp: return "tcp";
    default: return "unknown";
  }
}

std::string IceUrl::to_string() const {
  std::string h = host.find("::") != std::string::npos ? "[" + host + "]" : host;
  std::string s = std::string(scheme_type_text(scheme)) + ":" + h + ":" + std::to_string(port);
  if (scheme == SchemeType::Turn || scheme == SchemeType::Turns) s += "?transport=" + std::string(proto_type_text(proto));
  return s;
}

namespace {

// The parts of a server URL that matter here: scheme lower-cased, host as written (IPv6 literal
// without its brackets), explicit port only, and the query's key/value pairs.
struct ParsedUrl {
  std::string scheme;
  std::string host;  // may be empty: "scheme://" has an empty host
  std::optional<std::uint16_t> port;
  std::vector<std::pair<std::string, std::string>> params;
};

std::expected<ParsedUrl, std::string> parse_authority_url(std::string_view in) {
  // Leading/trailing C0 controls and spaces are stripped; tabs and newlines removed anywhere.
  while (!in.empty() && static_cast<unsigned char>(in.front()) <= 0x20) in.remove_prefix(1);
  while (!in.empty() && static_cast<unsigned char>(in.back()) <= 0x20) in.remove_suffix(1);
  std::string s;
  for (char c : in)
    if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);

  auto r = boost::urls::parse_uri(s);
  if (!r) {
    // Name the part that failed the way a reader of the configuration would look for it.
    const auto auth_begin = s.find("//");
    if (auth_begin == std::string::npos || !std::isalpha(static_cast<unsigned char>(s[0]))) return std::unexpected("relative URL without a base");
    std::string_view auth = std::string_view(s).substr(auth_begin + 2);
    auth = auth.substr(0, auth.find_first_of("/?#"));
    if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
    if (!auth.empty() && auth.front() == '[') return std::unexpected("invalid IPv6 address");
    if (auto colon = auth.find(':'); colon != std::string_view::npos) return std::unexpected("invalid port number");
    return std::unexpected("invalid domain character");
  }
  const boost::urls::url_view& u = *r;
  // After an authority the path is empty or begins with '/' (RFC 3986 §3.3); this Boost.URL reads
  // "host:x" as an empty port and the path "x", which is a port that is not a number.
  if (const auto path = u.encoded_path(); !path.empty() && path.front() != '/')
    return std::unexpected(u.has_port() ? "invalid port number" : "invalid domain character");
  ParsedUrl out;
  for (char c : u.scheme()) out.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (u.host_type() == boost::urls::host_type::ipvfuture) return std::unexpected("invalid IPv6 address");
  std::string_view host = u.encoded_host();
  if (u.host_type() == boost::urls::host_type::ipv6) host = host.substr(1, host.size() - 2);
  out.host = std::string(host);
  if (u.has_port() && !u.port().empty()) {
    std::uint32_t p = 0;  // digits only (the grammar's), any number of them
    for (char c : u.port()) {
      p = p * 10 + static_cast<std::uint32_t>(c - '0');
      if (p > 65535) return std::unexpected("invalid port number");
    }
    out.port = static_cast<std::uint16_t>(p);
  }
  // "scheme://:3478" and "scheme://user@" are refused: a port or credentials need a host.
  if (out.host.empty() && (u.has_port() || u.has_userinfo())) return std::unexpected("empty host");
  if (u.has_query()) {
    for (auto p : u.params()) {  // form-decoded ('+' is a space); empty pieces ("a&&b") are skipped
      if (p.key.empty() && !p.has_value) continue;
      out.params.emplace_back(std::move(p.key), std::move(p.value));
    }
  }
  return out;
}

}  // namespace

IceResult<IceUrl> parse_ice_url(std::string_view text) {
  if (text.find("//") != std::string_view::npos) return ice_fail(IceErrorKind::ErrInvalidUrl);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return ice_fail(IceErrorKind::ErrSchemeType);
  std::string rewritten = std::string(text.substr(0, colon)) + "://" + std::string(text.substr(colon + 1));
  auto parsed = parse_authority_url(rewritten);
  if (!parsed) return ice_fail(IceError::parse_url(parsed.error()));

  IceUrl url;
  url.scheme = scheme_type_from_text(parsed->scheme);
  if (parsed->host.empty()) return ice_fail(IceErrorKind::ErrHost);
  url.host = parsed->host;

  if (parsed->port) url.port = *parsed->port;
  else url.port = (url.scheme == SchemeType::Stun || url.scheme == SchemeType::Turn) ? 3478 : 5349;

  const auto& pairs = parsed->params;
  switch (url.scheme) {
    case SchemeType::Stun:
    case SchemeType::Stuns:
      if (!pairs.empty()) return ice_fail(IceErrorKind::ErrStunQuery);
      url.proto = url.scheme == SchemeType::Stun ? ProtoType::Udp : ProtoType::Tcp;
      break;
    case SchemeType::Turn:
    case SchemeType::Turns:
      if (pairs.size() >= 2) return ice_fail(IceErrorKind::ErrInvalidQuery);
      if (pairs.empty()) {
        url.proto = url.scheme == SchemeType::Turn ? ProtoType::Udp : ProtoType::Tcp;
      } else {
        if (pairs[0].first != "transport") return ice_fail(IceErrorKind::ErrInvalidQuery);
        url.proto = proto_type_from_text(pairs[0].second);
        if (url.proto == ProtoType::Unknown) return ice_fail(IceErrorKind::ErrProtoType);
      }
      break;
    default:
      return ice_fail(IceErrorKind::ErrSchemeType);
  }
  return url;
}

}  // namespace glacis
