/*
 * Packs a stored server and its channels into one pasteable code, and turns such a code, a link or
 * a short code back into a stored server. Joining runs in stages: the text is classified without
 * network access, a link or short code is then resolved by one GET to the invite service, and the
 * resulting invite is written to the store. Invite data passes through the same reader whether it
 * came from the text or from the service. A stage that fails ends the join with its error text.
 */
#include "invites.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "api_body.hpp"
#include "lib/chat_store.hpp"
#include "base/codec.hpp"
#include "base/http_client.hpp"
#include "known_folders/known_folders.hpp"

namespace quillamar {

namespace fs = std::filesystem;

namespace {
// ASCII only and independent of the locale, so the bytes of a multi-byte UTF-8 character answer
// false.
bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The result is a view into the caller's text, which must outlive it.
std::string_view trim_whitespace(std::string_view s) {
  auto ws = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

constexpr const char* kBadCode = "Netinkamas pakvietimo kodas";
}  // namespace

// A variable that is set but empty counts as unset.
std::string default_invite_origin() {
  if (const char* v = std::getenv("QUILLAMAR_DEFAULT_INVITE_ORIGIN"); v && *v) return v;
  return std::string(kDefaultInviteOrigin);
}

std::string percent_encode_path_segment(std::string_view segment) {
  // An empty segment is not dots-only and stays empty; ".." becomes "%2E%2E", while the dot in
  // "a.b" is kept.
  const bool only_dots = !segment.empty() && segment.find_first_not_of('.') == std::string_view::npos;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : segment) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (is_alnum(ch) || c == '-' || c == '_' || c == '~' || (c == '.' && !only_dots)) {
      out += ch;
    } else {
      out += '%';
      // High four bits first, then the low four: byte 0xC4 gives "%C4". The unsigned copy keeps
      // the shift from working on a negative value.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string invite_lookup_url(std::string_view origin, std::string_view code) {
  return strip_trailing_slashes(origin) + "/api/invite/" + percent_encode_path_segment(code);
}

Result<std::string> generate_invite(const std::string& server_id) {
  auto servers = get_servers();
  if (!servers) return fail(servers.error());
  auto it = std::find_if(servers->begin(), servers->end(), [&](const Server& s) { return s.id == server_id; });
  if (it == servers->end()) return fail("Serveris nerastas");
  auto channels = get_channels(server_id);
  if (!channels) return fail(channels.error());
  Json invite = Json::object();
  invite["server"] = to_value(*it);
  invite["channels"] = Json::array();
  for (const auto& c : *channels) invite["channels"].push_back(to_value(c));
  // Invalid UTF-8 in a stored name is replaced here; the default handler would throw instead.
  return base64_encode(invite.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Result<ParsedInviteText> parse_invite_text(std::string_view invite_code, const std::optional<std::string>& auth_url) {
  std::string c;
  for (char ch : trim_whitespace(invite_code))
    if (ch != '\n' && ch != ' ') c += ch;
  const std::string fallback_origin = auth_url ? *auth_url : default_invite_origin();

  ParsedInviteText out;
  // Links are tried first because "/" is also a Base64 character: a text containing "/i/" is taken
  // as a link and never reaches the decoder.
  if (const size_t at = c.find("/i/"); at != std::string::npos) {
    std::string link_origin = strip_trailing_slashes(std::string_view(c).substr(0, at));
    size_t start = at + 3, end = start;
    while (end < c.size() && is_alnum(c[end])) ++end;
    if (end == start) return fail(kBadCode);
    // The code ends at the first character that is not alphanumeric, which drops "?utm=1" or "#f".
    // A link without a scheme, such as "host/i/Code", is looked up at the fallback origin.
    out.lookup = InviteLookup{link_origin.starts_with("http") ? link_origin : fallback_origin, c.substr(start, end - start)};
    return out;
  }
  // Up to 12 alphanumeric characters make a short code; a 13th sends the text to the Base64
  // branch.
  if (c.size() <= 12 && std::all_of(c.begin(), c.end(), is_alnum)) {
    out.lookup = InviteLookup{fallback_origin, c};
    return out;
  }
  auto bytes = base64_decode(c);
  if (!bytes) return fail(kBadCode);
  if (auto bad = utf8_error(*bytes)) return fail(*bad);
  auto invite = read_invite_data(*bytes);
  if (!invite) return fail(std::string(kBadCode) + ": " + invite.error());
  out.invite = std::move(*invite);
  return out;
}

namespace {
Result<InviteData> look_up_invite(const InviteLookup& lookup) {
  http::Request req;
  req.method = "GET";
  req.url = invite_lookup_url(lookup.origin, lookup.code);
  req.total_timeout = std::chrono::seconds(10);
  auto resp = http::send(req);
  if (!resp) return fail(resp.error());
  if (resp->status < 200 || resp->status > 299) return fail("Pakvietimas nerastas arba nebegalioja");
  // The body's charset from its Content-Type, else UTF-8.
  auto invite = read_invite_data(decode_body_text(resp->body, resp->header("Content-Type")));
  if (!invite) return fail(kBadCode);
  return invite;
}

Result<Server> add_invite_to_store(const InviteData& invite) {
  auto dir = known_folders::app_data_dir();
  if (!dir) return fail(dir.error());
  const fs::path servers_path = *dir / "servers.json";
  auto servers = load_servers_file(servers_path);
  if (!servers) return fail(servers.error());
  // The duplicate check comes before either file is written, so a refused join leaves both as they
  // were.
  for (const auto& s : servers->doc.servers)
    if (s.id == invite.server.id) return fail("Jau esate šiame serveryje");
  servers->doc.servers.push_back(invite.server);
  if (auto r = save_store_file(servers_path, servers->unparsable, pretty_text(to_ordered(servers->doc))); !r)
    return fail(r.error());

  auto channels_path = store_file_path("channels.json");
  if (!channels_path) return fail(channels_path.error());
  auto channels = load_channels_file(*channels_path);
  if (!channels) return fail(channels.error());
  // Assignment replaces a channel list already stored under this id.
  channels->doc.channels[invite.server.id] = invite.channels;
  if (auto r = save_store_file(*channels_path, channels->unparsable, pretty_text(to_ordered(channels->doc))); !r)
    return fail(r.error());
  return invite.server;
}
}  // namespace

Result<Server> join_server_by_invite(const std::string& invite_code, const std::optional<std::string>& auth_url) {
  auto parsed = parse_invite_text(invite_code, auth_url);
  if (!parsed) return fail(parsed.error());
  InviteData invite;
  if (parsed->lookup) {
    auto found = look_up_invite(*parsed->lookup);
    if (!found) return fail(found.error());
    invite = std::move(*found);
  } else {
    // A successful parse sets exactly one of the two optionals, so without a lookup the invite is
    // present.
    invite = std::move(*parsed->invite);
  }
  return add_invite_to_store(invite);
}

}  // namespace quillamar
