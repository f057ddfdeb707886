/*
 * Cleans the text, lets Boost.URL parse it, then edits the parsed copy in order: the scheme first,
 * because the port lookup compares lower-case names, then port, host and path.
 */
#include "url_parts.hpp"

#include <charconv>
#include <cstdint>


#include "base/text.hpp"
#include "base/url.hpp"

namespace quillamar {
namespace {

// An empty result also tells the caller that the scheme has no default port here.
std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

}  // namespace

std::optional<boost::urls::url> parse_absolute_url(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
  std::string in;
  for (char c : text.substr(b, e - b))
    if (c != '\t' && c != '\n' && c != '\r') in += c;

  auto parsed = parse_uri(in);
  if (!parsed) return std::nullopt;
  // Makes an owning copy, since the parse result only refers to the characters of in.
  boost::urls::url u(*parsed);
  u.normalize_scheme();
  const std::string_view scheme = u.scheme();
  const bool special = default_port(scheme) || scheme == "file";

  if (u.has_port()) {
    const std::string_view port = u.port();
    if (port.empty()) {
      u.remove_port();
    } else {
      unsigned p = 0;
      auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
      if (ec != std::errc{} || end != port.data() + port.size() || p > 65535) return std::nullopt;
      // Compares numbers, not text: for https both "443" and "0443" are dropped, while "8443"
      // stays.
      if (default_port(scheme) == std::optional<uint16_t>(static_cast<uint16_t>(p))) u.remove_port();
    }
  }
  const bool no_host = u.encoded_host().empty();
  if (u.has_authority() && no_host && (u.has_port() || u.has_userinfo())) return std::nullopt;
  if (special) {
    if (no_host && scheme != "file") return std::nullopt;
    if (!no_host) u.set_encoded_host(ascii_lower(u.encoded_host()));
    if (scheme == "file" && u.encoded_host() == "localhost") u.set_encoded_host("");
    if (u.encoded_path().empty()) u.set_path_absolute(true);
  }
  return u;
}

}  // namespace quillamar
