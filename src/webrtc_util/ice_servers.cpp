/*
 * Builds the ICE server list for a call. fetch_ice_servers() returns a plain STUN pair when asked
 * for STUN only; otherwise it takes a list fetched ahead from the cache, and without one it sends
 * a request to the auth service itself. The answer is decoded to UTF-8, parsed, judged by its
 * status, and its URLs are ranked and then trimmed, in that order, because trimming keeps the
 * first non-STUN entries it meets. Failures travel as error texts up to fetch_ice_servers(), which
 * logs them and falls back to STUN. The environment settings are read anew on each use, so nothing
 * here remembers them.
 */
#include "webrtc_util/ice_servers.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include <iconv.h>

#include "app_state/runtime_config.hpp"
#include "base/http_client.hpp"
#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "session_state/auth_session.hpp"
#include "webrtc_util/ice_server_cache.hpp"
#include "webrtc_util/webrtc_util.hpp"

namespace quillamar::webrtc_util {
namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(15);
constexpr auto kTotalTimeout = std::chrono::seconds(45);
// Counted in code points, while kLoggedUrlBytes below counts bytes.
constexpr std::size_t kUsernameLogChars = 40;
constexpr std::size_t kLoggedUrls = 8;
constexpr std::size_t kLoggedUrlBytes = 96;

auto log() { return logger(kLogTarget); }

const char* flag(bool b) { return b ? "true" : "false"; }

rtc::RtcIceTransportPolicy policy_for(bool relay_only) {
  return relay_only ? rtc::RtcIceTransportPolicy::Relay : rtc::RtcIceTransportPolicy::All;
}

// The environment value when set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  // Copied at once: a later setenv() may overwrite or free the text getenv() pointed to.
  return std::string(v);
}

// Continuation bytes have the form 10xxxxxx. In "ą" (C4 85) the second byte matches, as 85 & C0 is
// 80, and the first does not.
bool is_utf8_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The first `n` code points of UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    // One pass takes a lead byte and the continuation bytes after it: for "ąb" and n = 1 it ends
    // at i = 2. Text shorter than n comes back whole.
    ++i;
    while (i < s.size() && is_utf8_continuation(static_cast<unsigned char>(s[i]))) ++i;
  }
  return std::string(s.substr(0, i));
}

// At most `max` bytes, cut on a character boundary and marked with "…" when cut.
std::string cut_bytes(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  // s[max] exists because the text is longer than max. If that byte continues a character, the cut
  // moves back to the character's start: with max 96 and a two-byte character at 95 and 96, the
  // cut falls at 95. The three bytes of the mark come on top of max.
  std::size_t end = max;
  while (end > 0 && is_utf8_continuation(static_cast<unsigned char>(s[end]))) --end;
  return std::string(s.substr(0, end)) + "…";
}

// ["a", "b"] of the first eight URLs, each cut for the log.
std::string url_list_for_log(const std::vector<std::string>& urls) {
  std::string out = "[";
  for (std::size_t i = 0; i < urls.size() && i < kLoggedUrls; ++i) {
    if (i > 0) out += ", ";
    out += '"';
    out += cut_bytes(urls[i], kLoggedUrlBytes);
    out += '"';
  }
  return out + "]";
}

// Expects lower-cased text, like the two functions below. "stuns:" does not match, so
// trim_turn_urls() counts such a URL against the limit.
bool is_stun(std::string_view lower) { return lower.starts_with("stun:"); }
// "turns:" does not match, so switching TURN over TCP off leaves those URLs in the list.
bool is_turn_tcp(std::string_view lower) {
  return lower.starts_with("turn:") && lower.find("transport=tcp") != std::string_view::npos;
}

int rank_of(std::string_view lower) {
  const bool p443 = lower.find(":443") != std::string_view::npos;
  const bool p3478 = lower.find(":3478") != std::string_view::npos;
  // ":443" is looked at before ":3478". For example turn:h:3478 gets 5, turn:h:443?transport=tcp
  // gets 6, and turn:h:5349 gets 12, behind the TCP entries, which end at 8.
  auto by_port = [&](int a, int b, int c) { return p443 ? a : p3478 ? b : c; };
  if (lower.starts_with("stun:")) return by_port(0, 1, 2);
  if (lower.starts_with("turn:")) {
    return lower.find("transport=tcp") == std::string_view::npos ? by_port(4, 5, 12) : by_port(6, 7, 8);
  }
  if (lower.starts_with("turns:")) return 20;
  return 30;
}

// Two distinct hosts from the setting, none when it is set to nothing but blanks (a machine, or a
// test, that must reach no outside server), else the defaults.
std::optional<std::pair<std::string, std::string>> fallback_stun_hosts() {
  if (auto v = env_text("QUILLAMAR_FALLBACK_STUN_HOSTS")) {
    std::vector<std::string> hosts;
    std::string cur;
    // The added comma closes the last host. For "a, b" the pieces are "a", an empty one between
    // comma and blank, and "b"; empty pieces are dropped.
    for (char c : *v + ",") {
      if (c == ',' || c == ' ' || c == '\t' || c == '\n') {
        if (!cur.empty()) hosts.push_back(std::move(cur));
        // After the move above the string's content is unspecified, so it has to be cleared before
        // the next host is gathered.
        cur.clear();
      } else {
        cur += c;
      }
    }
    // Has to come before the check for two hosts: blanks mean "no server", whereas one host, three
    // hosts or two equal ones lead to the warning and the defaults.
    if (hosts.empty()) return std::nullopt;
    if (hosts.size() == 2 && hosts[0] != hosts[1]) return std::pair{hosts[0], hosts[1]};
    log()->warn("[TURN] QUILLAMAR_FALLBACK_STUN_HOSTS needs two different hosts; using the defaults");
  }
  return std::pair<std::string, std::string>{kDefaultFallbackStunHosts[0], kDefaultFallbackStunHosts[1]};
}

// UTF-8 with each ill-formed sequence (a bad lead byte and the continuation bytes after it)
// replaced by U+FFFD.
std::string utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The length the lead byte announces; 0 for a byte that cannot start a character. It is only a
    // candidate: below, the piece must also fit into the rest of the text and pass
    // is_valid_utf8().
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    std::size_t good = 0;
    if (len != 0 && i + len <= s.size() && is_valid_utf8(s.substr(i, len))) good = len;
    if (good) {
      out.append(s.substr(i, good));
      i += good;
      continue;
    }
    // One mark stands for the bad byte together with the continuation bytes after it: "a", FF, BF,
    // "b" becomes "a", U+FFFD, "b".
    out += "\xEF\xBF\xBD";
    ++i;
    while (i < s.size() && is_utf8_continuation(static_cast<unsigned char>(s[i]))) ++i;
  }
  return out;
}

// The "charset" parameter of a Content-Type, lower-cased and unquoted; empty when none.
std::string charset_of(std::string_view content_type) {
  std::string lower = ascii_lower(content_type);
  auto at = lower.find("charset=");
  if (at == std::string::npos) return {};
  // 8 is the length of "charset=". From `application/json; charset="windows-1257"` this leaves the
  // quoted name, and the quotes are erased below.
  std::string cs = lower.substr(at + 8);
  if (auto semi = cs.find(';'); semi != std::string::npos) cs.resize(semi);
  std::erase(cs, '"');
  return std::string(trim_unicode_ws(cs));
}

// The body as UTF-8 text, decoded by the response's charset (UTF-8 when none is given or the
// name is unknown).
std::string body_text(const http::Response& r) {
  std::string cs = charset_of(r.header("content-type").value_or(""));
  if (cs.empty() || cs == "utf-8" || cs == "utf8") return utf8_lossy(r.body);
  iconv_t cd = ::iconv_open("UTF-8", cs.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return utf8_lossy(r.body);
  // Four bytes, the longest UTF-8 form of a character, for each input byte, and a little to spare.
  std::string out(r.body.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(r.body.data());
  std::size_t in_left = r.body.size();
  char* dst = out.data();
  std::size_t out_left = out.size();
  while (in_left > 0) {
    // iconv moves all four positions forward as it goes. Success means the input is used up. After
    // an invalid or incomplete sequence `in` points at its first byte, so the loop can write a
    // mark, skip that byte and carry on; other errors end the decoding with what is there.
    if (::iconv(cd, &in, &in_left, &dst, &out_left) != static_cast<std::size_t>(-1)) break;
    if (errno != EILSEQ && errno != EINVAL) break;
    // An undecodable byte becomes U+FFFD, as the lossy UTF-8 path does.
    if (out_left < 3) break;
    std::memcpy(dst, "\xEF\xBF\xBD", 3);
    dst += 3;
    out_left -= 3;
    ++in;
    --in_left;
  }
  ::iconv_close(cd);
  // out_left is the part of the buffer not written, so this cuts the zero bytes at the end.
  out.resize(out.size() - out_left);
  return out;
}

// A missing key, a value of another type and a body that is no object all give nullopt, so
// {"error":5} leads to the caller's default message.
std::optional<std::string> text_field(const Json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

bool turn_tcp_enabled() {
  if (auto v = env_text("QUILLAMAR_ICE_TURN_TCP")) {
    std::string s = ascii_lower(trim_unicode_ws(*v));
    if (s == "0" || s == "no" || s == "off" || s == "false") return false;
    // Any other value, such as "on", an empty text or "2", decides nothing and leaves it to the
    // flag below.
    if (s == "1" || s == "yes" || s == "true") return true;
  }
  return ice_turn_tcp_flag().load();
}

// How many non-STUN URLs to keep. 0 means no limit, as trim_turn_urls() reads it; unset or
// unusable values give 1.
uint64_t max_turn_urls_from_env() {
  auto v = env_text("QUILLAMAR_ICE_MAX_TURN_URLS");
  if (!v) return 1;
  std::string_view s = trim_unicode_ws(*v);
  // from_chars accepts no plus sign, so one is taken off by hand; "++2" still fails.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return 1;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The error code catches text that is no number and values beyond 64 bits; the end check catches
  // leftovers, as in "7x" or "1.5".
  if (ec != std::errc() || end != s.data() + s.size()) return 1;
  return n;
}

std::vector<std::string> collect_turn_urls(const Json& urls) {
  std::vector<std::string> out;
  if (!urls.is_array()) return out;
  for (const auto& u : urls) {
    if (!u.is_string()) continue;
    std::string_view t = trim_unicode_ws(u.get_ref<const std::string&>());
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::vector<std::string> rank_ice_urls(const std::vector<std::string>& urls) {
  // Read once, so one setting applies to the whole list even if the flag changes meanwhile.
  const bool tcp_on = turn_tcp_enabled();
  std::vector<std::pair<int, std::string>> ranked;
  for (const auto& raw : urls) {
    std::string_view t = trim_unicode_ws(raw);
    if (t.empty()) continue;
    // Lower case serves the matching only; the URL goes into the list trimmed but in its own
    // spelling.
    std::string lower = ascii_lower(t);
    if (!tcp_on && is_turn_tcp(lower)) {
      log()->debug("[TURN] Praleidžiame TURN TCP (įjunk build ICE_TURN_TCP arba pašalink QUILLAMAR_ICE_TURN_TCP=0): {}",
                   t);
      continue;
    }
    ranked.emplace_back(rank_of(lower), std::string(t));
  }
  // Stable, so URLs of equal rank keep the order the service gave them.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(ranked.size());
  for (auto& [r, u] : ranked) out.push_back(std::move(u));
  return out;
}

std::vector<std::string> trim_turn_urls(std::vector<std::string> urls, uint64_t max) {
  // No limit leaves the order alone as well. Otherwise STUN moves to the front: {turn:a, stun:b,
  // turns:c} with max 1 becomes {stun:b, turn:a}.
  if (max == 0) return urls;
  std::vector<std::string> stun, others;
  for (auto& u : urls) {
    (is_stun(ascii_lower(trim_unicode_ws(u))) ? stun : others).push_back(std::move(u));
  }
  if (others.size() > max) {
    log()->info("[TURN] Apkarpyta lygiagrečių TURN URL: {} → {} (ne-stun max {}; visiems URL: "
                "QUILLAMAR_ICE_MAX_TURN_URLS=0)",
                others.size(), max, max);
    // The cast loses nothing, since max is smaller than a size() here.
    others.resize(static_cast<std::size_t>(max));
  }
  for (auto& u : others) stun.push_back(std::move(u));
  return stun;
}

IceConfig fallback_stun_servers(bool relay_only, bool stun_only) {
  IceConfig c;
  // Without hosts the server list stays empty, but the policy is still set.
  if (auto hosts = fallback_stun_hosts()) {
    const auto& [a, b] = *hosts;
    c.ice_servers.push_back(rtc::RtcIceServer{{"stun:" + a + ":443", "stun:" + b + ":443"}, "", ""});
  }
  c.ice_transport_policy = policy_for(relay_only);
  log()->info("[TURN] fallback STUN 443 (cloud) relay_only={} stun_only={} policy={}", flag(relay_only),
              flag(stun_only), rtc::ice_transport_policy_name(c.ice_transport_policy));
  return c;
}

// The same request as request_turn_grant(), with the lifetime left out for a caller that uses the
// list at once.
boost::asio::awaitable<Result<IceConfig>> request_turn_servers(std::string base_url, std::string token,
                                                               bool relay_only) {
  auto request = request_turn_grant(std::move(base_url), std::move(token), relay_only);
  Result<TurnGrant> got = co_await std::move(request);
  if (!got) co_return fail(got.error());
  co_return std::move(got->config);
}

boost::asio::awaitable<Result<TurnGrant>> request_turn_grant(std::string base_url, std::string token, bool relay_only) {
  // Views base_url, which lives in the coroutine frame. A URL made of slashes alone becomes empty
  // and fails below.
  std::string_view base = trim_trailing_slashes(base_url);
  if (base.empty()) co_return fail("Nenustatytas authUrl");
  http::Request req;
  req.method = "GET";
  req.url = std::string(base) + "/api/turn-credentials" + (relay_only ? "?relay_only=1" : "?relay_only=0");
  req.headers.emplace_back("Authorization", "Bearer " + token);
  req.connect_timeout = kConnectTimeout;
  req.total_timeout = kTotalTimeout;
  auto exchange = http::send_async(std::move(req));
  Result<http::Response> sent = co_await std::move(exchange);
  if (!sent) co_return fail(sent.error());
  const http::Response& r = *sent;

  std::string text = body_text(r);
  Json body = Json::object();
  // Parsing comes before the status checks, so a 404 with an HTML page is reported as a JSON
  // error. A blank body counts as an empty object and leaves the message to the status.
  if (!trim_unicode_ws(text).empty()) {
    auto doc = parse_json_strict(text);
    if (!doc) co_return fail("JSON: " + doc.error());
    body = std::move(doc->value);
  }
  if (r.status == 503) co_return fail(text_field(body, "error").value_or("TURN nesukonfigūruotas"));
  // The error text of the body is not used here, so callers see one fixed word for 401.
  if (r.status == 401) co_return fail("UNAUTHORIZED");
  if (r.status < 200 || r.status > 299) co_return fail(text_field(body, "error").value_or("API klaida"));
  std::vector<std::string> urls;
  if (body.is_object() && body.contains("urls")) urls = collect_turn_urls(body["urls"]);
  std::string username = text_field(body, "username").value_or("");
  std::string credential = text_field(body, "credential").value_or("");
  if (urls.empty() || username.empty() || credential.empty()) {
    co_return fail("TURN atsakas be urls, username arba credential");
  }

  std::optional<std::chrono::seconds> ttl;
  // The list of URLs is not empty by now, so the body is an object. A ttl that is zero, negative,
  // fractional or no number counts as not given.
  if (auto t = body.find("ttl"); t != body.end() && t->is_number_integer() && t->get<int64_t>() > 0) {
    ttl = std::chrono::seconds(t->get<int64_t>());
  }

  std::vector<std::string> kept = trim_turn_urls(rank_ice_urls(urls), max_turn_urls_from_env());
  IceConfig c;
  c.ice_transport_policy = policy_for(relay_only);
  if (kept.empty()) co_return TurnGrant{std::move(c), ttl};  // no entry: the caller falls back
  // Logged before the moves below empty `kept` and `username`. The credential stays out of the
  // log, and the username appears only as a prefix.
  log()->info("[TURN] auth API: {} URL(s), relay_only={} policy={}, username_prefix={}, pirmos: {}", kept.size(),
              flag(relay_only), rtc::ice_transport_policy_name(c.ice_transport_policy),
              first_chars(username, kUsernameLogChars), url_list_for_log(kept));
  c.ice_servers.push_back(rtc::RtcIceServer{std::move(kept), std::move(username), std::move(credential)});
  co_return TurnGrant{std::move(c), ttl};
}

boost::asio::awaitable<IceConfig> fetch_ice_servers(bool relay_only, bool stun_only) {
  if (stun_only) co_return fallback_stun_servers(relay_only, true);
  // Each slot is held only for its copy, never while the request is in flight.
  std::string base(trim_trailing_slashes(runtime_config_snapshot().auth_url));
  std::optional<std::string> token;
  if (!base.empty()) {
    if (auto s = auth_session_snapshot()) token = s->token;
  }
  // Starts as the error for a missing URL and is replaced as more turns out to be known: by the
  // sign-in error, then by the result of the request.
  Result<IceConfig> got = fail("Nenustatytas authUrl");
  if (!base.empty() && !token) got = fail("Reikia prisijungti");
  if (!base.empty() && token) {
    // Fetched ahead of the call (or being fetched): no request of its own.
    auto kept = ice_server_cache().get(IceServerKey{base, *token, relay_only});
    // An empty result covers both a list that was not there and a prefetch that failed while this
    // call waited for it; either way the call goes on to its own request.
    if (auto c = co_await std::move(kept)) {
      std::size_t urls = 0;
      for (const auto& e : c->ice_servers) urls += e.urls.size();
      log()->info("[TURN] iš anksto gauti ICE serveriai: {} URL(s), relay_only={} policy={}", urls, flag(relay_only),
                  rtc::ice_transport_policy_name(c->ice_transport_policy));
      co_return std::move(*c);
    }
    // The cache key above was built from copies, and nothing after this line reads `base` or
    // `token`, so both can be moved.
    auto request = request_turn_servers(std::move(base), std::move(*token), relay_only);
    got = co_await std::move(request);
  }
  if (!got) {
    log()->warn("[TURN] auth API nepavyko ({}), fallback STUN 443", got.error());
    co_return fallback_stun_servers(relay_only, false);
  }
  // The request succeeded, but ranking dropped each URL it brought, for instance when TURN over
  // TCP is off and nothing else was offered.
  if (got->ice_servers.empty()) {
    log()->warn("[TURN] po filtravimo neliko nė vieno ICE URL, fallback STUN 443");
    co_return fallback_stun_servers(relay_only, false);
  }
  co_return std::move(*got);
}

}  // namespace quillamar::webrtc_util
