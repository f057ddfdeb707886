#pragma once
// URLs are read by Boost.URL (RFC 3986; its implementation is compiled once, in glacis). This is
// its parse_uri without the one leniency of this Boost version: after an authority it takes a
// path that does not begin with "/", so "http://h:80x" would read as port 80 and path "x".
#include <optional>
#include <string_view>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace quillamar {

inline std::optional<boost::urls::url_view> parse_uri(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const std::string_view path = parsed->encoded_path();
  if (parsed->has_authority() && !path.empty() && path.front() != '/') return std::nullopt;
  return *parsed;
}

}  // namespace quillamar
