#pragma once
// Turning service answers into JSON values: charset-aware decoding for the proxy, strict UTF-8 for
// the plain fetch and the uploads, and the "ok" marking they share.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quillamar {

// Decodes a body to UTF-8 text. A byte-order mark (UTF-8, UTF-16 LE/BE) wins and is removed;
// otherwise the "charset" parameter of `content_type` names the encoding; unknown or absent means
// UTF-8. Bytes that are not valid in the encoding become U+FFFD.
std::string decode_body_text(std::string_view bytes, const std::optional<std::string>& content_type);

// The body itself when it is a UTF-8 JSON text as it stands (no byte-order mark, a UTF-8 or absent
// charset, valid UTF-8, one JSON value), so that it can be handed on without decoding it; else nullopt.
std::optional<std::string_view> utf8_json_text(std::string_view bytes, const std::optional<std::string>& content_type);

// The value of a strictly UTF-8 body: the UTF-8 error text when it is not valid UTF-8; {} when it
// does not parse as JSON (an empty body included).
Result<Json> strict_body_value(std::string_view bytes);

// An object gets "ok" (true for 200..299), replacing any "ok" it had; other values stay as they are.
Json mark_ok(Json value, long status);

inline bool is_success(long status) { return status >= 200 && status <= 299; }

// Full Unicode upper-casing of UTF-8 text.
std::string unicode_upper(std::string_view text);

}  // namespace quillamar
