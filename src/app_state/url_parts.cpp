#include "url_parts.hpp"

#include <array>

#include "base/text.hpp"

namespace quillamar {
namespace {

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool forbidden_host_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool valid_ipv6_body(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.')) return false;
  return true;
}

}  // namespace

std::string UrlParts::serialize() const {
  std::string s = scheme + ":";
  if (has_authority) {
    s += "//";
    if (!userinfo.empty()) s += userinfo + "@";
    s += host;
    if (port) s += ":" + std::to_string(*port);
  }
  return s + rest;
}

std::optional<UrlParts> parse_absolute_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces are dropped, tabs and newlines removed anywhere.
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
  std::string in;
  for (char c : text.substr(b, e - b))
    if (c != '\t' && c != '\n' && c != '\r') in += c;

  UrlParts u;
  size_t i = 0;
  if (in.empty() || !is_alpha(in[0])) return std::nullopt;
  while (i < in.size() && (is_alpha(in[i]) || is_digit(in[i]) || in[i] == '+' || in[i] == '-' || in[i] == '.')) ++i;
  if (i >= in.size() || in[i] != ':') return std::nullopt;
  u.scheme = ascii_lower(std::string_view(in).substr(0, i));
  ++i;
  const bool special = is_special(u.scheme);

  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  if (special) {
    while (i < in.size() && is_slash(in[i])) ++i;
    u.has_authority = true;
  } else if (in.compare(i, 2, "//") == 0) {
    i += 2;
    u.has_authority = true;
  }
  if (u.has_authority) {
    size_t end = i;
    while (end < in.size() && !is_slash(in[end]) && in[end] != '?' && in[end] != '#') ++end;
    std::string_view auth = std::string_view(in).substr(i, end - i);
    i = end;
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(auth.substr(0, at));
      auth.remove_prefix(at + 1);
    }
    std::string_view host = auth, port;
    if (!auth.empty() && auth[0] == '[') {
      auto close = auth.find(']');
      if (close == std::string_view::npos || !valid_ipv6_body(auth.substr(1, close - 1))) return std::nullopt;
      host = auth.substr(0, close + 1);
      std::string_view after = auth.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return std::nullopt;
        port = after.substr(1);
      }
    } else if (auto colon = auth.find(':'); colon != std::string_view::npos) {
      host = auth.substr(0, colon);
      port = auth.substr(colon + 1);
    }
    if (!port.empty()) {
      uint32_t p = 0;
      for (char c : port) {
        if (!is_digit(c)) return std::nullopt;
        p = p * 10 + static_cast<uint32_t>(c - '0');
        if (p > 65535) return std::nullopt;
      }
      if (default_port(u.scheme) != std::optional<uint16_t>(static_cast<uint16_t>(p))) u.port = static_cast<uint16_t>(p);
    }
    if (host.empty() && special && u.scheme != "file") return std::nullopt;
    if (host.empty() && (u.port || !u.userinfo.empty())) return std::nullopt;
    if (host.empty() || host[0] != '[')
      for (char c : host)
        if (forbidden_host_char(static_cast<unsigned char>(c))) return std::nullopt;
    u.host = special ? ascii_lower(host) : std::string(host);
    if (u.scheme == "file" && u.host == "localhost") u.host.clear();
  }
  u.rest = in.substr(i);
  if (special) {
    for (size_t k = 0; k < u.rest.size() && u.rest[k] != '?' && u.rest[k] != '#'; ++k)
      if (u.rest[k] == '\\') u.rest[k] = '/';
    if (u.rest.empty() || u.rest[0] != '/') u.rest.insert(0, "/");
  }
  return u;
}

}  // namespace quillamar
