/*
 * Exposes the direct call as commands and plugs it into other modules. A command that takes call
 * arguments reads them from the Invocation first and stops at the first one that fails, so a bad
 * request never reaches the call. It then awaits the matching call function and turns the result
 * into JSON, with null where there is nothing to tell. The same call functions are also reached
 * without a command, through the signaling port and the hooks that install_call_module()
 * registers. No call state is kept here.
 */
#include "call/call_commands.hpp"

#include "call/call.hpp"
#include "p2p/call_port.hpp"
#include "session_state/native_media.hpp"

namespace quillamar::call {
namespace {

namespace asio = boost::asio;

// Incoming signaling hands the answer and candidates straight to the call.
class CallPort final : public p2p::CallSignalingPort {
 public:
  asio::awaitable<Result<void>> apply_call_answer(std::shared_ptr<Shell> app, std::string peer_id,
                                                  std::string sdp) override {
    co_return co_await call_handle_answer(std::move(app), std::move(peer_id), std::move(sdp));
  }
  // The call:: prefix picks the free function. Unqualified, the name would find this member, which
  // takes the same arguments, and the method would await itself without end.
  asio::awaitable<Result<void>> add_remote_call_candidate(std::string peer_id, rtc::RtcIceCandidateInit c) override {
    co_return co_await call::add_remote_call_candidate(std::move(peer_id), std::move(c));
  }
};

// The hook's result has no room for an error: a failed toggle becomes nullopt, otherwise the value
// is what call_toggle_mute() returned.
asio::awaitable<std::optional<bool>> toggle_for_hotkey() {
  auto r = co_await call_toggle_mute();
  if (!r) co_return std::nullopt;
  co_return *r;
}

asio::awaitable<void> end_for_sign_out(std::shared_ptr<Shell> app) { co_await call_end(std::move(app)); }

// Registers the port and the hooks during static initialisation; the comma operator drops the void
// result and leaves true. Initialisation order across source files is unspecified, so the
// installers must not count on other files' dynamically initialised globals.
const bool kInstalled = (install_call_module(), true);

Result<StartArgs> read_start_args(const Invocation& inv) {
  StartArgs a;
  auto peer = args::text(inv, "peerId");
  if (!peer) return fail(peer.error());
  a.peer_id = *peer;
  return a;
}

// The optional keys, read after the command's own required ones.
Result<void> read_optional(const Invocation& inv, StartArgs& a) {
  auto host = args::opt_text(inv, "authHost");
  if (!host) return fail(host.error());
  auto url = args::opt_text(inv, "authUrl");
  if (!url) return fail(url.error());
  auto token = args::opt_text(inv, "authToken");
  if (!token) return fail(token.error());
  auto relay = args::opt_boolean(inv, "relayOnly");
  if (!relay) return fail(relay.error());
  auto stun = args::opt_boolean(inv, "stunOnly");
  if (!stun) return fail(stun.error());
  // Written only after all five reads succeeded, so a failure leaves `a` as it was.
  a.auth_host = *host;
  a.auth_url = *url;
  a.auth_token = *token;
  a.relay_only = *relay;
  a.stun_only = *stun;
  return {};
}

}  // namespace

void install_call_module() {
  (void)kInstalled;
  p2p::install_call_signaling_port(std::make_shared<CallPort>());
  // The hooks are matched by position: state, presence, mute toggle, sign-out.
  native_media::install_call_hooks({&call_state_json, &call_present, &toggle_for_hotkey, &end_for_sign_out});
}

asio::awaitable<CommandResult> cmd_call_start(Invocation inv) {
  auto a = read_start_args(inv);
  if (!a) co_return fail(a.error());
  auto o = read_optional(inv, *a);
  if (!o) co_return fail(o.error());
  auto r = co_await call_start(inv.app, std::move(*a));
  if (!r) co_return fail(r.error());
  OrderedJson out;
  out["type"] = "offer";
  out["sdp"] = (*r)["sdp"];
  co_return out;
}

asio::awaitable<CommandResult> cmd_call_handle_offer(Invocation inv) {
  auto a = read_start_args(inv);
  if (!a) co_return fail(a.error());
  // Read before the optional keys, so a request with no offerSdp and a bad authUrl reports the
  // offerSdp error.
  auto sdp = args::text(inv, "offerSdp");
  if (!sdp) co_return fail(sdp.error());
  auto o = read_optional(inv, *a);
  if (!o) co_return fail(o.error());
  auto r = co_await call_handle_offer(inv.app, std::move(*a), std::move(*sdp));
  if (!r) co_return fail(r.error());
  OrderedJson out;
  out["type"] = "answer";
  out["sdp"] = (*r)["sdp"];
  co_return out;
}

asio::awaitable<CommandResult> cmd_call_handle_answer(Invocation inv) {
  auto peer = args::text(inv, "peerId");
  if (!peer) co_return fail(peer.error());
  auto sdp = args::text(inv, "answerSdp");
  if (!sdp) co_return fail(sdp.error());
  auto r = co_await call_handle_answer(inv.app, std::move(*peer), std::move(*sdp));
  if (!r) co_return fail(r.error());
  co_return OrderedJson(nullptr);
}

asio::awaitable<CommandResult> cmd_call_add_ice(Invocation inv) {
  auto peer = args::text(inv, "peerId");
  if (!peer) co_return fail(peer.error());
  auto cand = args::text(inv, "candidate");
  if (!cand) co_return fail(cand.error());
  auto mid = args::opt_text(inv, "sdpMid");
  if (!mid) co_return fail(mid.error());
  auto index = args::opt_u16(inv, "sdpMlineIndex");
  if (!index) co_return fail(index.error());
  rtc::RtcIceCandidateInit init;
  init.candidate = std::move(*cand);
  init.sdp_mid = std::move(*mid);
  init.sdp_mline_index = *index;
  auto r = co_await add_remote_call_candidate(std::move(*peer), std::move(init));
  if (!r) co_return fail(r.error());
  co_return OrderedJson(nullptr);
}

asio::awaitable<CommandResult> cmd_call_remote_party_accepted(Invocation inv) {
  co_await call_remote_party_accepted(inv.app);
  co_return OrderedJson(nullptr);
}

asio::awaitable<CommandResult> cmd_call_end(Invocation inv) {
  // With a call in the slot this waits for its whole teardown, so null arrives after the call is
  // gone. With an empty slot call_end() just counts the hang-up, and the answer is still null.
  co_await call_end(inv.app);
  co_return OrderedJson(nullptr);
}

asio::awaitable<CommandResult> cmd_call_get_state(Invocation) {
  Json s = co_await call_state_json();
  co_return OrderedJson(s);
}

asio::awaitable<CommandResult> cmd_call_get_mute(Invocation) {
  bool m = co_await call_get_mute();
  co_return OrderedJson(m);
}

asio::awaitable<CommandResult> cmd_call_toggle_mute(Invocation) {
  auto r = co_await call_toggle_mute();
  // Unlike the hotkey path, the error itself goes back to the sender.
  if (!r) co_return fail(r.error());
  co_return OrderedJson(*r);
}

asio::awaitable<CommandResult> cmd_call_get_mic_meter(Invocation) {
  Json m = co_await call_get_mic_meter();
  co_return OrderedJson(m);
}

asio::awaitable<CommandResult> cmd_call_poll_dm_mic_ui(Invocation) {
  OrderedJson m = co_await call_poll_dm_mic_ui();
  co_return m;
}

}  // namespace quillamar::call
