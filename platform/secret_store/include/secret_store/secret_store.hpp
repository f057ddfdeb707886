#pragma once
// Protects small secrets so that only the same operating-system user can read them back.
//
// The bytes are sealed with AES-256-GCM under a random per-user key. The key lives in the
// desktop's Secret Service (the login keyring) when one is running on the session bus, otherwise
// in a file of mode 0600 in the application's local data folder (mode 0700). The sealed form is
// opaque bytes; callers store it as they need (the session file keeps it as Base64).
//
// Who runs what: any thread but the GUI thread may call these. The first call finds the key,
// which may block on the session bus or the disk; later calls use the key kept for the process
// under a short lock. A secret never reaches a log line.
#include <string>
#include <string_view>

#include <expected>

#include "known_folders/known_folders.hpp"

namespace quillamar::secret_store {

std::expected<std::string, std::string> protect(std::string_view plain);
// Fails for bytes that were not sealed by protect() under this user's key (or were altered).
std::expected<std::string, std::string> unprotect(std::string_view sealed);

// Where the key came from on first use: "secret-service" or "file". Tests set
// QUILLAMAR_SECRET_STORE=file to keep off the desktop keyring.
std::string key_backend();

}  // namespace quillamar::secret_store
