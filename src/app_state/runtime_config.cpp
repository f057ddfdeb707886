/*
 * Holds the process-wide record of service URLs and WebRTC switches in one locked slot and answers
 * the page's commands from it. cmd_runtime_config_set() reads its arguments, replaces the record
 * in one step, clears a session that belongs to another service and awaits the signaling dropper
 * if a URL changed. The other commands read a copy or work under the read lock, and the
 * credentials prefer the signed-in session to the record. The TURN-over-TCP flag is a separate
 * atomic, so reading it needs no lock.
 */
#include "app_state/runtime_config.hpp"

#include "url_parts.hpp"
#include "base/log.hpp"
#include "base/shared_slot.hpp"
#include "base/text.hpp"
#include "session_state/auth_session.hpp"

namespace quillamar {
namespace {

auto app_state_log() { return logger("quillamar_lib::app_state"); }

// A function-local static is built on first use, so the order in which source files are
// initialised does not matter.
SharedSlot<RuntimeConfig>& slot() {
  static SharedSlot<RuntimeConfig> s;
  return s;
}

std::atomic<SignalingOutboxDropper>& dropper() {
  static std::atomic<SignalingOutboxDropper> d{nullptr};
  return d;
}

// Used for the log line: a host reads Some("cfg.example"), a missing one None.
std::string optional_form(const std::optional<std::string>& v) {
  return v ? "Some(\"" + *v + "\")" : std::string("None");
}

}  // namespace

RuntimeConfig runtime_config_snapshot() { return slot().get(); }

std::atomic<bool>& ice_turn_tcp_flag() {
  static std::atomic<bool> flag{true};
  return flag;
}

std::optional<std::string> url_host(std::string_view url) {
  auto u = parse_absolute_url(trim_unicode_ws(url));
  // An absolute URL may have no host, as with "mailto:"; that counts as none too.
  if (!u || u->encoded_host().empty()) return std::nullopt;
  return std::string(u->encoded_host());
}

std::optional<std::string> derive_update_server_url(std::string_view auth_url) {
  auto u = parse_absolute_url(trim_unicode_ws(auth_url));
  if (!u || !u->has_port() || u->port() != "8767") return std::nullopt;
  u->set_port_number(8765);
  return std::string(trim_trailing_slashes(u->buffer()));
}

Result<AuthContext> auth_context() {
  std::string base(trim_trailing_slashes(runtime_config_snapshot().auth_url));
  if (base.empty()) return fail("Nenustatytas authUrl – paleiskite runtime_config_set (config.js).");
  auto session = auth_session_snapshot();
  if (!session) return fail("Reikia prisijungti");
  return AuthContext{std::move(base), std::move(session->token)};
}

// Passing nullptr uninstalls the operation, and later configuration changes then skip it.
void install_signaling_outbox_dropper(SignalingOutboxDropper drop) { dropper().store(drop); }

void reset_runtime_config_for_testing() {
  slot().set(RuntimeConfig{});
  ice_turn_tcp_flag().store(true);
}

boost::asio::awaitable<CommandResult> cmd_runtime_config_set(Invocation inv) {
  // All seven arguments are read before anything is stored, so a refused call leaves the record,
  // the flag and the session as they were.
  auto auth_url = args::text(inv, "authUrl");
  if (!auth_url) co_return fail(auth_url.error());
  auto signaling_url = args::text(inv, "signalingUrl");
  if (!signaling_url) co_return fail(signaling_url.error());
  auto relay_only = args::boolean(inv, "p2pRelayOnly");
  if (!relay_only) co_return fail(relay_only.error());
  auto stun_only = args::boolean(inv, "p2pStunOnly");
  if (!stun_only) co_return fail(stun_only.error());
  auto update_url = args::opt_text(inv, "updateServerUrl");
  if (!update_url) co_return fail(update_url.error());
  auto turn_tcp = args::opt_boolean(inv, "iceTurnTcp");
  if (!turn_tcp) co_return fail(turn_tcp.error());
  auto livekit_url = args::opt_text(inv, "livekitUrl");
  if (!livekit_url) co_return fail(livekit_url.error());

  RuntimeConfig next;
  next.auth_url = trim_trailing_slashes(*auth_url);
  next.signaling_url = trim_unicode_ws(*signaling_url);
  // A missing update URL wipes an earlier one, after which cmd_get_update_server_url() derives it
  // from the auth URL again. A missing LiveKit URL, in contrast, keeps the old value.
  next.update_server_url = trim_trailing_slashes(update_url->value_or(""));
  next.ice_turn_tcp = turn_tcp->value_or(true);
  next.p2p_relay_only = *relay_only;
  next.p2p_stun_only = *stun_only;
  ice_turn_tcp_flag().store(next.ice_turn_tcp);

  // The old record is read and replaced within one update, so the LiveKit URL carried over and the
  // `prev` used below come from the same record.
  RuntimeConfig prev = slot().update([&](RuntimeConfig& c) {
    RuntimeConfig before = c;
    next.livekit_url = livekit_url->has_value() ? std::string(trim_trailing_slashes(trim_unicode_ws(**livekit_url)))
                                                : before.livekit_url;
    c = next;
    return before;
  });

  // A session of another service must not be kept under the new one. Only a real change of a
  // non-empty URL counts; trailing "/" differences do not.
  if (auto cleared_from = clear_auth_session_if_other_service(next.auth_url))
    app_state_log()->warn("[runtime] auth_url pasikeitė ({} -> {}), sesija išvalyta", *cleared_from, next.auth_url);

  // Both sides were trimmed before storing, so an extra trailing "/" is no change. The first
  // hand-over finds empty values and drops nothing; a change to an empty URL does count.
  bool auth_changed = !prev.auth_url.empty() && prev.auth_url != next.auth_url;
  bool signaling_changed = !prev.signaling_url.empty() && prev.signaling_url != next.signaling_url;
  if (auth_changed || signaling_changed) {
    // The pointer is loaded once, so the one tested is the one called. The command does not answer
    // until the drop has finished.
    if (SignalingOutboxDropper drop = dropper().load()) co_await drop();
  }
  co_return Json(nullptr);
}

boost::asio::awaitable<CommandResult> cmd_get_update_server_url(Invocation) {
  RuntimeConfig c = runtime_config_snapshot();
  if (!c.update_server_url.empty()) co_return Json(c.update_server_url);
  // With no usable port in the auth URL the answer is an empty string, not null.
  co_return Json(derive_update_server_url(c.auth_url).value_or(""));
}

boost::asio::awaitable<CommandResult> cmd_get_livekit_url(Invocation) {
  co_return Json(runtime_config_snapshot().livekit_url);
}

boost::asio::awaitable<CommandResult> cmd_get_webrtc_credentials(Invocation) {
  Json out;
  std::optional<std::string> host;
  bool has_token = false;
  bool relay_only, stun_only;
  // Lock order: the record first, then the session (no path takes them the other way round).
  slot().read([&](const RuntimeConfig& c) {
    relay_only = c.p2p_relay_only;
    stun_only = c.p2p_stun_only;
    // URL and token are taken from the same session, so its token is not paired with the
    // configuration's URL. A session URL that does not parse is still handed out, with a null
    // host.
    if (auto session = auth_session_snapshot()) {
      has_token = true;
      host = url_host(session->auth_url);
      out["authUrl"] = session->auth_url;
      out["authToken"] = session->token;
    } else {
      if (!c.auth_url.empty()) host = url_host(c.auth_url);
      out["authUrl"] = c.auth_url.empty() ? Json(nullptr) : Json(c.auth_url);
      out["authToken"] = nullptr;
    }
  });
  out["authHost"] = host ? Json(*host) : Json(nullptr);
  out["relayOnly"] = relay_only;
  out["stunOnly"] = stun_only;
  auto lg = app_state_log();
  // The check saves building the host text when the level is off. The line tells only whether
  // there is a token.
  if (lg->should_log(spdlog::level::info))
    lg->info("[webrtc creds] authHost={} hasToken={} relayOnly={} stunOnly={}", optional_form(host), has_token,
             relay_only, stun_only);
  co_return out;
}

}  // namespace quillamar
