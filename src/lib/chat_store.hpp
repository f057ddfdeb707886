#pragma once
// The local chat store: servers, channels, per-channel message files, the message cache and the
// nickname, as JSON files in the roaming application-data folder.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.hpp"

namespace quillamar {

class Shell;

// Splits the legacy single-file message store (messages.json) into per-channel files.
// Run once at start by the setup hook; the hook discards a failure.
Result<void> migrate_legacy_messages(std::shared_ptr<Shell> app);

// Creates the message cache and fills it from every channel listed in channels.json.
// Every failure inside is dropped.
void preload_message_cache(std::shared_ptr<Shell> app);

}  // namespace quillamar
