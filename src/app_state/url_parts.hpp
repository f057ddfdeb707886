#pragma once
// Absolute URLs, read by Boost.URL and brought to the one form this program compares and prints:
// the scheme in lower case; for http, https, ws, wss, ftp and file a host that is required (file
// aside) and lower-cased, a path that is at least "/" and no port equal to the scheme's default.
// An empty port ("h:") is dropped. Leading and trailing C0 controls and spaces are dropped and
// tabs and newlines removed anywhere before the text is read. International domain names are not
// converted.
#include <optional>
#include <string_view>

#include <boost/url/url.hpp>

namespace quillamar {

std::optional<boost::urls::url> parse_absolute_url(std::string_view text);

}  // namespace quillamar
