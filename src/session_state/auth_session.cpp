#include "session_state/auth_session.hpp"

#include <cstdlib>
#include <mutex>
#include <sys/stat.h>

#include "base/codec.hpp"
#include "base/fs_atomic.hpp"
#include "base/json_strict.hpp"
#include "base/shared_slot.hpp"
#include "base/text.hpp"
#include "secret_store/secret_store.hpp"
#include "session_state/native_media.hpp"

namespace quillamar {
namespace fs = std::filesystem;
namespace {

constexpr size_t kMaxDepth = 127;

// `session` is the in-memory slot. `writer` serialises every change of slot and file together
// (set, clear, restore, the runtime-config clear), so that a sign-out racing a sign-in can never
// leave a token on disk that the slot no longer holds, or the other way round. Order: writer,
// then the slot's own lock.
struct Slot {
  std::mutex writer;
  SharedSlot<std::optional<AuthSession>> session;
};
Slot& slot() {
  static Slot s;
  return s;
}

void replace_session(std::optional<AuthSession> s) { slot().session.set(std::move(s)); }

bool absolute_env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v == '/';
}

// The token in the file: protected for this user, then Base64. Anything else is the token itself.
std::string recover_token(const std::string& stored) {
  auto sealed = base64_decode(stored);
  if (!sealed) return stored;
  auto plain = secret_store::unprotect(*sealed);
  return plain ? *plain : stored;
}

Result<void> write_session_file(const StoredSession& s) {
  auto path = auth_session_path();
  if (!path) return fail("Nėra data katalogo");
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return fail(os_error_text(ec));
  // The folder holds the session and the key file: private to the user.
  ::chmod(path->parent_path().c_str(), 0700);
  auto text = stored_session_text(s);
  if (!text) return fail(text.error());
  return write_file_atomic(*path, *text, 0600);
}

void remove_session_file() {
  if (auto path = auth_session_path()) {
    std::error_code ec;
    fs::remove(*path, ec);
  }
}

}  // namespace

std::optional<AuthSession> auth_session_snapshot() { return slot().session.get(); }

std::optional<fs::path> auth_session_path() {
  if (!absolute_env("XDG_DATA_HOME") && !absolute_env("HOME")) return std::nullopt;
  return known_folders::app_local() / "auth_session.json";
}

Result<std::string> stored_session_text(const StoredSession& s) {
  auto sealed = secret_store::protect(s.token);
  if (!sealed) return fail("Tokeno apsauga: " + sealed.error());
  OrderedJson doc;
  doc["token"] = base64_encode(*sealed);
  // The user's objects come out sorted by key (Json keeps them sorted).
  doc["user"] = OrderedJson::parse(s.user.dump());
  doc["auth_url"] = s.auth_url;
  return doc.dump(2);
}

Result<StoredSession> parse_stored_session(std::string_view text) {
  if (!is_valid_utf8(text)) return fail("not UTF-8");
  auto parsed = parse_json_strict(text, kMaxDepth);
  if (!parsed) return fail(parsed.error());
  const Json& v = parsed->value;
  if (!v.is_object()) return fail("not an object");
  for (const char* key : {"token", "user", "auth_url"}) {
    if (!v.contains(key)) return fail(std::string("missing key ") + key);
    if (has_duplicate_at(parsed->duplicates, {}, key)) return fail(std::string("repeated key ") + key);
  }
  if (!v["token"].is_string() || !v["auth_url"].is_string()) return fail("token and auth_url must be strings");
  return StoredSession{recover_token(v["token"].get<std::string>()), v["auth_url"].get<std::string>(), v["user"]};
}

Result<void> save_auth_session(const StoredSession& s) {
  std::lock_guard w(slot().writer);
  return write_session_file(s);
}

void delete_auth_session_file() {
  std::lock_guard w(slot().writer);
  remove_session_file();
}

void restore_auth_session() {
  std::lock_guard w(slot().writer);
  auto path = auth_session_path();
  if (!path) return;
  std::error_code ec;
  if (!fs::exists(*path, ec)) return;
  auto text = read_file(*path);
  if (!text) return;
  auto stored = parse_stored_session(*text);
  if (!stored) return;
  replace_session(std::move(*stored));
}

std::optional<std::string> clear_auth_session_if_other_service(const std::string& new_auth_url) {
  std::lock_guard w(slot().writer);
  auto cleared = slot().session.update([&](std::optional<AuthSession>& s) -> std::optional<std::string> {
    if (!s) return std::nullopt;
    std::string held(trim_trailing_slashes(s->auth_url));
    if (held.empty() || new_auth_url.empty() || held == new_auth_url) return std::nullopt;
    s.reset();
    return held;
  });
  if (cleared) remove_session_file();
  return cleared;
}

void reset_auth_session_for_testing() {
  std::lock_guard w(slot().writer);
  replace_session(std::nullopt);
}

boost::asio::awaitable<CommandResult> cmd_auth_session_set(Invocation inv) {
  auto token = args::text(inv, "token");
  if (!token) co_return fail(token.error());
  auto user_json = args::text(inv, "userJson");
  if (!user_json) co_return fail(user_json.error());
  auto auth_url = args::text(inv, "authUrl");
  if (!auth_url) co_return fail(auth_url.error());

  auto user = parse_json_strict(*user_json, kMaxDepth);
  if (!user) co_return fail(user.error());
  AuthSession s{std::move(*token), std::string(trim_trailing_slashes(*auth_url)), std::move(user->value)};

  std::lock_guard w(slot().writer);
  auto written = write_session_file(s);
  if (!written) co_return fail(written.error());
  replace_session(std::move(s));
  co_return Json(nullptr);
}

boost::asio::awaitable<CommandResult> cmd_auth_session_get(Invocation) {
  auto s = auth_session_snapshot();
  if (!s) co_return Json(nullptr);
  co_return Json{{"authUrl", s->auth_url}, {"token", s->token}, {"user", s->user}};
}

boost::asio::awaitable<CommandResult> cmd_auth_session_clear(Invocation inv) {
  {
    std::lock_guard w(slot().writer);
    replace_session(std::nullopt);
    remove_session_file();
  }
  // Signed out: no call may keep the microphone or the speakers open.
  co_await native_media::end_call(inv.app);
  co_return Json(nullptr);
}

}  // namespace quillamar
