#pragma once
// The local chat store: servers, channels, per-channel message files, the message cache and the
// nickname, as JSON files in the roaming application-data folder (XDG config home on Linux).
//
// Every store file is replaced atomically. A store file that exists but does not parse is read as
// the empty document, and before anything would overwrite it, it is moved aside under its name
// plus ".corrupt-" and the time in milliseconds, so no stored record is ever lost.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/chat_records.hpp"
#include "base/result.hpp"

namespace quillamar {

class Shell;

// ---- the data folder ----

// The data folder itself is known_folders::app_data_dir().
Result<std::filesystem::path> ensure_messages_dir();
Result<std::filesystem::path> store_file_path(std::string_view file_name);
// ASCII letters and digits kept, every other Unicode scalar value becomes one "_".
std::string sanitize_store_key(std::string_view text);
std::string channel_messages_file_name(std::string_view server_id, std::string_view channel_id);
Result<std::filesystem::path> channel_messages_path(std::string_view server_id, std::string_view channel_id);
// Milliseconds since the epoch then a process-wide counter, both in lower-case hexadecimal.
std::string new_local_id();

// ---- servers and channels ----

Result<Server> add_server(const std::string& name, const std::optional<std::string>& icon);
Result<Channel> add_channel(const std::string& server_id, const std::string& name, const std::string& channel_type);
Result<std::vector<Server>> get_servers();
Result<ChannelList> get_channels(const std::string& server_id);
Result<void> delete_server(const std::string& server_id);
// Deletes servers.json, channels.json, messages.json and the messages folder; empties the cache.
Result<void> clear_local_data();

// ---- messages and nickname ----

Result<MessageList> load_channel_messages(std::string_view server_id, std::string_view channel_id);
Result<MessageList> get_messages(const std::string& server_id, const std::string& channel_id);
Result<ChatMessage> send_message(const std::string& server_id, const std::string& channel_id, const std::string& author,
                                 const std::string& text, const std::optional<std::string>& image,
                                 const std::optional<std::string>& image_filename);
Result<std::string> get_nickname();
Result<void> set_nickname(const std::string& name);

// The first step of the start-up upkeep, before the migration below; every failure inside is
// dropped. It makes the data folders and every file in them private to the user (0700 / 0600),
// removes the temporary files of killed writes, and repairs what a write cut short between two
// store files left behind: a server without a channels entry gets the two default channels that
// add_server would have written, and channels and legacy message entries of servers that are no
// longer stored are removed. Nothing is repaired while servers.json or channels.json cannot be
// read: an unreadable list would make every entry look orphaned.
void repair_store(std::shared_ptr<Shell> app);

// Splits the legacy single-file message store (messages.json) into per-channel files.
// Run once at start by the setup hook; the hook discards a failure.
Result<void> migrate_legacy_messages(std::shared_ptr<Shell> app);

// Creates the message cache and fills it from every channel listed in channels.json.
// Every failure inside is dropped.
void preload_message_cache(std::shared_ptr<Shell> app);

// Whether the cache has been created, and emptying it (what clear_local_data does to it).
bool message_cache_exists();
void message_cache_clear();

// ---- shared by the store and invitation code ----

// A store document read back: `unparsable` marks a file that exists but did not parse, which
// `save_store_document` moves aside before writing.
template <class T>
struct StoredDocument {
  T doc{};
  bool unparsable = false;
};
Result<StoredDocument<ServersData>> load_servers_file(const std::filesystem::path& path);
Result<StoredDocument<ChannelsData>> load_channels_file(const std::filesystem::path& path);
// Moves an unparsable file aside (when `unparsable`), then writes `text` atomically.
Result<void> save_store_file(const std::filesystem::path& path, bool unparsable, const std::string& text);

}  // namespace quillamar
