#pragma once
// Invitations: a self-contained invite code (Base64 of the compact invite JSON) for a local server,
// and joining a server from a link, a short code resolved by the invite service, or such a code.
#include <string>
#include <string_view>
#include <optional>

#include "lib/chat_records.hpp"
#include "base/result.hpp"

namespace quillamar {

// The invite service used when neither the link nor the caller names one. The setting comes from
// QUILLAMAR_DEFAULT_INVITE_ORIGIN, else this value.
inline constexpr std::string_view kDefaultInviteOrigin = "http://127.0.0.1:8767";
std::string default_invite_origin();

Result<std::string> generate_invite(const std::string& server_id);
Result<Server> join_server_by_invite(const std::string& invite_code, const std::optional<std::string>& auth_url);

// What an invite text asks for: a lookup of `code` at `origin`, or an invite carried in the text.
struct InviteLookup {
  std::string origin;
  std::string code;
};
struct ParsedInviteText {
  std::optional<InviteLookup> lookup;  // set for links and short codes
  std::optional<InviteData> invite;    // set for self-contained codes
};
Result<ParsedInviteText> parse_invite_text(std::string_view invite_code, const std::optional<std::string>& auth_url);

// The lookup address: origin without trailing "/", "/api/invite/", the code as one path segment.
std::string invite_lookup_url(std::string_view origin, std::string_view code);

// RFC 3986 section 3.3: everything but unreserved characters percent-encoded; a segment of
// only dots is encoded too so that it cannot act as "." or "..".
std::string percent_encode_path_segment(std::string_view segment);

}  // namespace quillamar
