#pragma once
// Small text helpers shared by the command bodies.
#include <string>
#include <string_view>
#include <system_error>

namespace quillamar {

// Removes characters with the Unicode White_Space property from both ends of UTF-8 text.
std::string_view trim_unicode_ws(std::string_view s);

// Removes every trailing "/" (repeatedly); nothing else is touched.
std::string_view trim_trailing_slashes(std::string_view s);

// ASCII-only lower case; other bytes are left as they are.
std::string ascii_lower(std::string_view s);

// "{message} (os error {code})", the form in which operating-system errors reach the page.
std::string os_error_text(const std::error_code& ec);
std::string os_error_text(int errno_value);

// True when `s` is well-formed UTF-8 (no overlongs, surrogates or code points above U+10FFFF).
bool is_valid_utf8(std::string_view s);

}  // namespace quillamar
