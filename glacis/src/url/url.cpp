#include "url/url.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/ip/address_v6.hpp>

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

// The parts of an absolute URL with an authority, read the way the WHATWG URL standard reads a
// non-special scheme: scheme lower-cased, opaque host (IPv6 literal in brackets), explicit port only.
struct ParsedUrl {
  std::string scheme;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> query;
};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::expected<ParsedUrl, std::string> parse_whatwg(std::string_view in) {
  // Leading/trailing C0 controls and spaces are stripped; tabs and newlines removed anywhere.
  while (!in.empty() && static_cast<unsigned char>(in.front()) <= 0x20) in.remove_prefix(1);
  while (!in.empty() && static_cast<unsigned char>(in.back()) <= 0x20) in.remove_suffix(1);
  std::string s;
  for (char c : in)
    if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);

  ParsedUrl u;
  std::size_t i = 0;
  if (s.empty() || !is_alpha(s[0])) return std::unexpected("relative URL without a base");
  while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.'))
    u.scheme.push_back(lower(s[i++]));
  if (i >= s.size() || s[i] != ':') return std::unexpected("relative URL without a base");
  ++i;
  if (s.compare(i, 2, "//") != 0) return u;  // no authority: no host
  i += 2;
  std::size_t auth_end = s.find_first_of("/?#", i);
  if (auth_end == std::string::npos) auth_end = s.size();
  std::string_view auth(s.data() + i, auth_end - i);
  bool had_userinfo = false;
  if (auto at = auth.rfind('@'); at != std::string_view::npos) {  // user info is read past and ignored
    auth.remove_prefix(at + 1);
    had_userinfo = true;
  }

  std::string_view host_part = auth, port_part;
  bool has_port = false;
  if (!auth.empty() && auth[0] == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid IPv6 address");
    host_part = auth.substr(0, close + 1);
    auto rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::unexpected("invalid IPv6 address");
      has_port = true;
      port_part = rest.substr(1);
    }
    boost::system::error_code ec;
    auto inner = std::string(host_part.substr(1, host_part.size() - 2));
    (void)boost::asio::ip::make_address_v6(inner, ec);
    if (ec || inner.find('%') != std::string::npos) return std::unexpected("invalid IPv6 address");
  } else if (auto colon = auth.find(':'); colon != std::string_view::npos) {
    host_part = auth.substr(0, colon);
    has_port = true;
    port_part = auth.substr(colon + 1);
  }
  // Forbidden host code points of an opaque host ('%' is allowed there: percent-encoding).
  if (host_part.empty() || host_part[0] != '[') {
    for (char c : host_part) {
      const auto uc = static_cast<unsigned char>(c);
      if (uc <= 0x20 || uc == 0x7F || c == '#' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
          c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|')
        return std::unexpected("invalid domain character");
    }
  }
  if (has_port && !port_part.empty()) {
    std::uint32_t p = 0;
    for (char c : port_part) {
      if (!is_digit(c)) return std::unexpected("invalid port number");
      p = p * 10 + static_cast<std::uint32_t>(c - '0');
      if (p > 65535) return std::unexpected("invalid port number");
    }
    u.port = static_cast<std::uint16_t>(p);
  }
  // "scheme://:3478" and "scheme://user@" are refused by the parser: a port or credentials need a host.
  if (host_part.empty() && (has_port || had_userinfo)) return std::unexpected("empty host");
  u.host = std::string(host_part);  // may be empty: "scheme://" has an empty host
  const std::size_t q = s.find('?', auth_end);
  const std::size_t hash = s.find('#', auth_end);
  if (q != std::string::npos && (hash == std::string::npos || q < hash))
    u.query = s.substr(q + 1, (hash == std::string::npos ? s.size() : hash) - q - 1);
  return u;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= q.size()) {
    std::size_t amp = q.find('&', start);
    if (amp == std::string_view::npos) amp = q.size();
    std::string_view piece = q.substr(start, amp - start);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      if (eq == std::string_view::npos) out.emplace_back(form_decode(piece), "");
      else out.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
    start = amp + 1;
  }
  return out;
}

bool is_space(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

}  // namespace

IceResult<IceUrl> parse_ice_url(std::string_view text) {
  if (text.find("//") != std::string_view::npos) return ice_fail(IceErrorKind::ErrInvalidUrl);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return ice_fail(IceErrorKind::ErrSchemeType);
  std::string rewritten = std::string(text.substr(0, colon)) + "://" + std::string(text.substr(colon + 1));
  auto parsed = parse_whatwg(rewritten);
  if (!parsed) return ice_fail(IceError::parse_url(parsed.error()));

  IceUrl url;
  url.scheme = scheme_type_from_text(parsed->scheme);
  if (!parsed->host || parsed->host->empty()) return ice_fail(IceErrorKind::ErrHost);
  std::string_view host = *parsed->host;
  while (!host.empty() && is_space(host.front())) host.remove_prefix(1);
  while (!host.empty() && is_space(host.back())) host.remove_suffix(1);
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  url.host = std::string(host);

  if (parsed->port) url.port = *parsed->port;
  else url.port = (url.scheme == SchemeType::Stun || url.scheme == SchemeType::Turn) ? 3478 : 5349;

  const auto pairs = parsed->query ? form_pairs(*parsed->query) : decltype(form_pairs("")){};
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
