/*
 * Forwards requests about the native call and voice channel to function pointers that other
 * modules install. Installing checks the hooks, stores a lasting copy and publishes its address in
 * an atomic pointer. Each forwarding coroutine loads that pointer once and awaits the hook; with
 * nothing installed it gives an inactive answer or, for ending a call, does nothing.
 */
#include "session_state/native_media.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace quillamar::native_media {
namespace {

// Installed hooks are kept until exit, also when replaced: a reader may still hold the old
// pointer (replacement only happens in tests).
template <class T>
const T* keep(const T& hooks) {
  // Statics of a template function exist once per T, so call hooks and voice hooks have separate
  // locks and lists.
  static std::mutex mu;
  static std::vector<std::unique_ptr<T>> kept;
  std::lock_guard lk(mu);
  // Each copy is its own heap object, so its address survives the vector growing.
  kept.push_back(std::make_unique<T>(hooks));
  return kept.back().get();
}

// Built on first use, so a namespace-scope initialiser in another file can install hooks whatever
// the order of static initialisation.
std::atomic<const CallHooks*>& call_hooks() {
  static std::atomic<const CallHooks*> p{nullptr};
  return p;
}
std::atomic<const VoiceHooks*>& voice_hooks() {
  static std::atomic<const VoiceHooks*> p{nullptr};
  return p;
}

}  // namespace

void install_call_hooks(const CallHooks& hooks) {
  // Checking here lets the readers call these three without a null test; end_call is optional and
  // is tested where it is used.
  if (!hooks.state_json || !hooks.present || !hooks.toggle_mute) throw std::invalid_argument("incomplete CallHooks");
  call_hooks().store(keep(hooks));
}

void install_voice_hooks(const VoiceHooks& hooks) {
  if (!hooks.snapshot) throw std::invalid_argument("incomplete VoiceHooks");
  voice_hooks().store(keep(hooks));
}

void reset_hooks_for_testing() {
  call_hooks().store(nullptr);
  voice_hooks().store(nullptr);
}

Json no_call_state() {
  return Json{{"active", false}, {"peerId", nullptr}, {"phase", nullptr}, {"connectedAtMs", nullptr}, {"isCaller", nullptr}};
}

Json no_voice_state() {
  return Json{{"active", false}, {"roomId", nullptr}, {"userId", nullptr}, {"nickname", nullptr}};
}

boost::asio::awaitable<Json> call_state_json() {
  if (const CallHooks* h = call_hooks().load()) co_return co_await h->state_json();
  co_return no_call_state();
}

boost::asio::awaitable<Json> voice_session_snapshot() {
  if (const VoiceHooks* h = voice_hooks().load()) co_return co_await h->snapshot();
  co_return no_voice_state();
}

boost::asio::awaitable<bool> call_present() {
  if (const CallHooks* h = call_hooks().load()) co_return co_await h->present();
  co_return false;
}

boost::asio::awaitable<std::optional<bool>> toggle_call_mute() {
  if (const CallHooks* h = call_hooks().load()) co_return co_await h->toggle_mute();
  co_return std::nullopt;
}

boost::asio::awaitable<void> end_call(std::shared_ptr<Shell> app) {
  const CallHooks* h = call_hooks().load();
  if (h && h->end_call) co_await h->end_call(std::move(app));
}

}  // namespace quillamar::native_media
