#pragma once
// Codecs shared by the file, image and invitation commands: strict Base64 (RFC 4648 section 4,
// standard alphabet, canonical "=" padding), UTF-8 validation with a precise error, data URLs
// (RFC 2397, base64 form only).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace quillamar {

// Padded, no line breaks.
std::string base64_encode(std::string_view bytes);

// Strict: only the standard alphabet, length a multiple of four, at most two "=" at the very end,
// no white space, and the unused low bits of the last symbol zero (RFC 4648 section 3.5).
// The error is the decoder's description, e.g. "Invalid symbol 10, offset 4.".
Result<std::string> base64_decode(std::string_view text);

// nullopt when `bytes` is valid UTF-8; otherwise "invalid utf-8 sequence of N bytes from index I"
// or, when the bytes end inside a sequence, "incomplete utf-8 byte sequence from index I".
std::optional<std::string> utf8_error(std::string_view bytes);

// `bytes` with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// "data:" + media type + ";base64," + strict Base64. Gives (media type unchanged, decoded bytes),
// or "Ne data: URL", "Neteisingas data: formatas", "Base64: {decoder's text}".
Result<std::pair<std::string, std::string>> parse_data_url(std::string_view text);

}  // namespace quillamar
