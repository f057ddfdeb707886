#pragma once
// A small absolute-URL reader following the WHATWG URL Standard for what this program needs:
// scheme, credentials, host (domains lower-cased, IPv6 in brackets), port (a scheme's default
// port is dropped) and the rest kept as written. International domain names are not converted.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillamar {

struct UrlParts {
  std::string scheme;    // lower case
  bool has_authority = false;
  std::string userinfo;  // without the "@"
  std::string host;      // empty when there is none
  std::optional<uint16_t> port;
  std::string rest;      // path, query and fragment
  std::string serialize() const;
};

std::optional<UrlParts> parse_absolute_url(std::string_view text);

}  // namespace quillamar
