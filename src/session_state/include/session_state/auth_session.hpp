#pragma once
// The signed-in session: kept in memory for native requests to the service and in
// auth_session.json (local data folder) so that it survives a restart. The token is stored
// protected for the current user; it never reaches a log line.
//
// Who runs what: the commands run on runtime workers, the restore at start-up on the GUI thread's
// setup hook, and the snapshot wherever a request needs the token. The session is the process's:
// changes of the slot and its file go one at a time under a writer lock held across the file write
// and the secret store (disk, the session bus), while a snapshot takes only the slot's short lock
// and never waits for either. Never called from the GUI thread once the window is up.
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/command.hpp"

namespace quillamar {

struct AuthSession {
  std::string token;     // as the page handed it over; may be empty
  std::string auth_url;  // without trailing "/"
  Json user;             // any JSON value; never looked into
  friend bool operator==(const AuthSession&, const AuthSession&) = default;
};
// The record of auth_session.json has the same three fields.
using StoredSession = AuthSession;

// A copy of the session under the slot's read lock; nullopt when nobody is signed in.
std::optional<AuthSession> auth_session_snapshot();

// <local data>/com.quillamar.app/auth_session.json; none when neither XDG_DATA_HOME nor HOME
// names a folder.
std::optional<std::filesystem::path> auth_session_path();

// The file text: {"token": protected Base64, "user", "auth_url"}, two-space indent, no final
// line break. Fails when the token cannot be protected.
Result<std::string> stored_session_text(const StoredSession& s);
// Reads the file text; the token is recovered from its protected form (a value that does not
// unprotect is taken as the token itself). Refuses a missing or repeated key, a non-string token
// or auth_url, trailing content, nesting deeper than 127 levels and text that is not UTF-8.
Result<StoredSession> parse_stored_session(std::string_view text);

// Writes the file (folder 0700, file 0600, atomically). "Nėra data katalogo" without a folder.
Result<void> save_auth_session(const StoredSession& s);
// Removes the file; every error is ignored.
void delete_auth_session_file();
// At start-up: fills the slot from the file when it reads; otherwise leaves everything as it is.
void restore_auth_session();

// For runtime_config_set: when a session is held whose auth URL (trailing "/" removed) and
// `new_auth_url` are both non-empty and differ, empties the slot, deletes the file and answers the
// session's URL; otherwise answers none and changes nothing.
std::optional<std::string> clear_auth_session_if_other_service(const std::string& new_auth_url);

// Tests only: empties the slot without touching the file.
void reset_auth_session_for_testing();

boost::asio::awaitable<CommandResult> cmd_auth_session_set(Invocation inv);
boost::asio::awaitable<CommandResult> cmd_auth_session_get(Invocation inv);
boost::asio::awaitable<CommandResult> cmd_auth_session_clear(Invocation inv);

}  // namespace quillamar
