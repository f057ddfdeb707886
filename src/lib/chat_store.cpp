/*
 * Stores servers, channels, messages and the nickname as JSON files in the application's data
 * folder. Changes follow one path: load the whole document, edit it in memory, then save it
 * through save_store_file, which first moves a file that did not parse out of the way. Messages
 * live in one file per channel, with a process-wide cache in front that stays unused until
 * preload_message_cache turns it on. repair_store and migrate_legacy_messages bring the folder
 * into a consistent, current form, relying on the order in which the other functions write their
 * files.
 */
#include "lib/chat_store.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <shared_mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "known_folders/known_folders.hpp"
#include "base/codec.hpp"
#include "base/text.hpp"
#include "base/fs_atomic.hpp"
#include "base/unique_fd.hpp"

namespace quillamar {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kServersFile = "servers.json";
constexpr std::string_view kChannelsFile = "channels.json";
// The older layout: one file for all channels, with "server:channel" as the key of each list.
// migrate_legacy_messages splits it into files under kMessagesDir.
constexpr std::string_view kLegacyMessagesFile = "messages.json";
constexpr std::string_view kNicknameFile = "nickname.json";
constexpr std::string_view kMessagesDir = "messages";

uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;  // a clock before the epoch: count from the epoch
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Lower-case digits without padding. 26 gives "a" first (26 & 15 is 10), then "1" is put in front,
// making "1a". The do-while lets zero yield "0" instead of an empty string.
std::string hex(uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[v & 15]);
    v >>= 4;
  } while (v != 0);
  return out;
}

// An existing folder counts as success, so this can be called before each use.
Result<void> create_dirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return fail(os_error_text(ec.value()));
  // create_directories accepts an existing non-folder without error on some paths; check.
  if (!fs::is_directory(p, ec)) return fail(os_error_text(ENOTDIR));
  return {};
}

// stat follows symbolic links, so a link to nothing counts as absent, as does a path that stat
// cannot examine for another reason.
bool exists_entry(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// A whole file as UTF-8 text; the system's text or "stream did not contain valid UTF-8".
Result<std::string> read_text_file(const fs::path& p) {
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(os_error_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came; the same read is tried again.
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  fd.reset();
  // The check runs on the whole text because a multi-byte character may be split between two
  // reads. An empty file passes and gives an empty string.
  if (utf8_error(out)) return fail("stream did not contain valid UTF-8");
  return out;
}

// Renames an unparsable store file to "<name>.corrupt-<ms>" (never over an existing file).
Result<void> move_aside(const fs::path& p, std::string_view tag = ".corrupt-") {
  // For example "servers.json.corrupt-1700000000000"; if that name is taken, "-1", "-2" and so on
  // are added.
  const std::string base = p.string() + std::string(tag) + std::to_string(now_ms());
  for (int n = 0;; ++n) {
    std::string target = n == 0 ? base : base + "-" + std::to_string(n);
    // link fails with EEXIST when the target exists, so testing for a free name and claiming it
    // are one step. The old name is removed only after the new one exists, so the content is never
    // without a name.
    if (::link(p.c_str(), target.c_str()) == 0) {
      ::unlink(p.c_str());
      return {};
    }
    if (errno == EEXIST) continue;
    if (errno == ENOENT) return {};  // already gone: nothing to keep
    // File systems without hard links: a plain rename after checking the name is free.
    if (!exists_entry(target) && ::rename(p.c_str(), target.c_str()) == 0) return {};
    return fail(os_error_text(errno));
  }
}

// Three outcomes must be told apart. A missing file gives an empty document, a file that cannot be
// read or is not UTF-8 gives an error, and one that does not parse gives an empty document with
// unparsable set. Callers that save afterwards must hand that flag to save_store_file, or the old
// content would be overwritten.
template <class T>
Result<StoredDocument<T>> load_document(const fs::path& p, Result<T> (*read)(std::string_view)) {
  StoredDocument<T> out;
  if (!exists_entry(p)) return out;
  auto text = read_text_file(p);
  if (!text) return fail(text.error());
  auto doc = read(*text);
  if (doc) out.doc = std::move(*doc);
  else out.unparsable = !text->empty();  // an empty file holds no record worth keeping
  return out;
}

// ---- the message cache ----

struct MessageCache {
  // Lookups take it shared; storing, clearing and preloading take it exclusively.
  std::shared_mutex mu;
  std::unordered_map<std::string, MessageList> map;
};
MessageCache g_cache;
// Atomic so it can be tested without the lock. preload_message_cache sets it and nothing here
// resets it; while it is false, lookups go to disk and stores do nothing.
std::atomic<bool> g_cache_exists{false};

// Uses the raw ids, as "s1:c2", unlike the file name, where they are sanitized.
std::string cache_key(std::string_view server_id, std::string_view channel_id) {
  std::string k(server_id);
  k += ':';
  k.append(channel_id);
  return k;
}

// Replaces the whole list for the key, so callers must pass the channel's full list and not just a
// new message.
void cache_store(const std::string& key, const MessageList& list) {
  if (!g_cache_exists.load()) return;
  std::unique_lock lock(g_cache.mu);
  g_cache.map[key] = list;
}

// Legacy entries not already in the channel's file, merged by timestamp (stable, so messages of
// one millisecond keep their order).
MessageList merge_messages(const MessageList& existing, const MessageList& legacy) {
  // With A@5 and B@7 in the channel file and A@5 and C@5 in the legacy file, A is dropped as
  // already present and the result is C, A, B. Dropping equal messages is what lets an interrupted
  // migration run again without doubling them.
  MessageList out;
  for (const auto& m : legacy)
    if (std::find(existing.begin(), existing.end(), m) == existing.end()) out.push_back(m);
  out.insert(out.end(), existing.begin(), existing.end());
  std::stable_sort(out.begin(), out.end(), [](const ChatMessage& a, const ChatMessage& b) { return a.timestamp < b.timestamp; });
  return out;
}

// A channel without a file loads as an empty list, so its first message needs no special case.
Result<StoredDocument<MessageList>> load_channel_document(const fs::path& p) {
  return load_document<MessageList>(p, read_message_list);
}

// Each call draws new ids, so the result must be stored; calling again for the same server would
// give different channels.
ChannelList default_channels() {
  return {Channel{new_local_id(), "Pokalbiu kanalas", "text"}, Channel{new_local_id(), "Balso pokalbiu kanalas", "voice"}};
}

// The folder and every entry directly in it made private; temporary files of killed writes removed.
void tidy_folder(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  (void)make_private(dir);
  // Runs before the loop so that no permissions are changed on files about to be removed.
  remove_abandoned_temp_files(dir);
  for (const auto& e : fs::directory_iterator(dir, ec)) (void)make_private(e.path());
}

// servers.json and channels.json agree again after a write cut short between them. add_server and
// join_server_by_invite write servers.json first; delete_server writes servers.json, then
// channels.json, then messages.json.
void repair_servers_and_channels(const fs::path& dir) {
  // servers.json is taken as the truth. Servers without channels get the default ones, as after an
  // interrupted add, and channels or legacy messages of unlisted servers are dropped, as after an
  // interrupted delete.
  const fs::path servers_path = dir / kServersFile;
  const fs::path channels_path = dir / kChannelsFile;
  // A missing file and an empty list look the same once loaded, so the difference is noted here
  // for the legacy step below.
  const bool have_servers = exists_entry(servers_path);
  auto servers = load_servers_file(servers_path);
  // An unparsable file loads as an empty list. Going on with it would make every channel entry
  // look orphaned and delete them all.
  if (!servers || servers->unparsable) return;
  std::unordered_map<std::string, bool> stored;
  for (const auto& server : servers->doc.servers) stored[server.id] = true;

  // With no channels file and no servers there is nothing to repair, and no empty file is created.
  if (exists_entry(channels_path) || !servers->doc.servers.empty()) {
    auto channels = load_channels_file(channels_path);
    if (!channels || channels->unparsable) return;
    bool changed = false;
    for (const auto& server : servers->doc.servers) {
      if (channels->doc.channels.contains(server.id)) continue;
      channels->doc.channels[server.id] = default_channels();
      changed = true;
    }
    // Erasing happens whether or not channels were added above; |= only gathers whether a save is
    // needed.
    changed |= std::erase_if(channels->doc.channels, [&](const auto& e) { return !stored.contains(e.first); }) > 0;
    // A store that already agrees is not rewritten at each start. If the save fails, the legacy
    // file is left alone too.
    if (changed)
      if (auto r = save_store_file(channels_path, false, pretty_text(to_ordered(channels->doc))); !r) return;
  }

  // Without servers.json the legacy file is older than any server list: nothing to compare it to.
  const fs::path legacy_path = dir / kLegacyMessagesFile;
  if (!have_servers || !exists_entry(legacy_path)) return;
  auto legacy = load_document<MessagesData>(legacy_path, read_messages_data);
  if (!legacy || legacy->unparsable) return;
  // "s1:c2" belongs to server "s1". A key without a colon names no server, so it is kept.
  const size_t removed = std::erase_if(legacy->doc.channels, [&](const auto& e) {
    const size_t colon = e.first.find(':');
    return colon != std::string::npos && !stored.contains(e.first.substr(0, colon));
  });
  if (removed > 0) (void)save_store_file(legacy_path, false, pretty_text(to_ordered(legacy->doc)));
}

}  // namespace

// ---- the data folder ----

Result<fs::path> ensure_messages_dir() {
  auto dir = known_folders::app_data_dir();
  if (!dir) return dir;
  fs::path m = *dir / kMessagesDir;
  // Creating the folder with the private mode means it never exists with wider permissions. EEXIST
  // does not say whether the entry is a folder; create_dirs settles that and reports an error if
  // it is not.
  if (::mkdir(m.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) return fail(os_error_text(errno));
  if (auto r = create_dirs(m); !r) return fail(r.error());
  return m;
}

Result<fs::path> store_file_path(std::string_view file_name) {
  auto dir = known_folders::app_data_dir();
  if (!dir) return dir;
  return *dir / file_name;
}

// Only ASCII letters and digits survive, so "a-b é" becomes "a_b__". Slashes and dots are replaced
// too, which keeps the result a single path component. Existing files are found by this mapping,
// so changing it would cut channels off from their stored messages.
std::string sanitize_store_key(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    out += '_';
    // One "_" per scalar value: skip the continuation bytes of a multi-byte sequence.
    ++i;
    // C0 and above starts a multi-byte sequence: for é, C3 writes the "_" and A9 is skipped. A
    // stray continuation byte is below C0 and gets a "_" of its own.
    if (c >= 0xC0)
      while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

std::string channel_messages_file_name(std::string_view server_id, std::string_view channel_id) {
  return sanitize_store_key(server_id) + "_" + sanitize_store_key(channel_id) + ".json";
}

// Creates the messages folder if needed, even when the caller only wants to read.
Result<fs::path> channel_messages_path(std::string_view server_id, std::string_view channel_id) {
  auto dir = ensure_messages_dir();
  if (!dir) return dir;
  return *dir / channel_messages_file_name(server_id, channel_id);
}

// Hex milliseconds followed by a hex counter: 1700000000000 and count 1 give "18bcfe568001". The
// counter separates ids made within one millisecond, also across threads, and starts at zero again
// in each process.
std::string new_local_id() {
  static std::atomic<uint64_t> counter{0};
  uint64_t ms = now_ms();
  uint64_t n = counter.fetch_add(1, std::memory_order_seq_cst);
  return hex(ms) + hex(n);
}

Result<StoredDocument<ServersData>> load_servers_file(const fs::path& path) {
  return load_document<ServersData>(path, read_servers_data);
}

Result<StoredDocument<ChannelsData>> load_channels_file(const fs::path& path) {
  return load_document<ChannelsData>(path, read_channels_data);
}

// The flag must come from loading this same path. If moving the old file aside fails, nothing is
// written and the old content stays where it was.
Result<void> save_store_file(const fs::path& path, bool unparsable, const std::string& text) {
  if (unparsable)
    if (auto r = move_aside(path); !r) return r;
  return write_file_atomic(path, text);
}

// ---- servers and channels ----

Result<Server> add_server(const std::string& name, const std::optional<std::string>& icon) {
  // The server is saved before its channels. If the process stops in between,
  // repair_servers_and_channels finds a server without channels and adds the defaults; with the
  // order reversed, it would drop the channels as orphans.
  auto dir = known_folders::app_data_dir();
  if (!dir) return fail(dir.error());
  const fs::path servers_path = *dir / kServersFile;
  auto servers = load_servers_file(servers_path);
  if (!servers) return fail(servers.error());
  Server server{new_local_id(), name, icon};
  servers->doc.servers.push_back(server);
  if (auto r = save_store_file(servers_path, servers->unparsable, pretty_text(to_ordered(servers->doc))); !r)
    return fail(r.error());

  dir = known_folders::app_data_dir();
  if (!dir) return fail(dir.error());
  const fs::path channels_path = *dir / kChannelsFile;
  auto channels = load_channels_file(channels_path);
  if (!channels) return fail(channels.error());
  channels->doc.channels[server.id] = default_channels();
  if (auto r = save_store_file(channels_path, channels->unparsable, pretty_text(to_ordered(channels->doc))); !r)
    return fail(r.error());
  return server;
}

Result<Channel> add_channel(const std::string& server_id, const std::string& name, const std::string& channel_type) {
  auto dir = known_folders::app_data_dir();
  if (!dir) return fail(dir.error());
  const fs::path path = *dir / kChannelsFile;
  auto channels = load_channels_file(path);
  if (!channels) return fail(channels.error());
  // Any type other than "voice" is stored as "text".
  Channel channel{new_local_id(), name, channel_type == "voice" ? "voice" : "text"};
  // Indexing creates the list when the server has none yet. The id is not checked against
  // servers.json, and repair removes entries for servers not listed there.
  channels->doc.channels[server_id].push_back(channel);
  if (auto r = save_store_file(path, channels->unparsable, pretty_text(to_ordered(channels->doc))); !r)
    return fail(r.error());
  return channel;
}

// A missing or unparsable file gives an empty list, and the unparsable one is left in place until
// the next save. Errors come only from finding the folder or reading the file.
Result<std::vector<Server>> get_servers() {
  auto dir = known_folders::app_data_dir();
  if (!dir) return fail(dir.error());
  auto servers = load_servers_file(*dir / kServersFile);
  if (!servers) return fail(servers.error());
  return std::move(servers->doc.servers);
}

Result<ChannelList> get_channels(const std::string& server_id) {
  auto dir = known_folders::app_data_dir();
  if (!dir) return fail(dir.error());
  auto channels = load_channels_file(*dir / kChannelsFile);
  if (!channels) return fail(channels.error());
  auto it = channels->doc.channels.find(server_id);
  // A server without an entry has no channels, which is not an error.
  if (it == channels->doc.channels.end()) return ChannelList{};
  return it->second;
}

// The order servers.json, channels.json, messages.json matters: once the server is gone from the
// first file, the start-up repair can finish the other two. An id that is not listed still lets
// the later files be cleaned.
Result<void> delete_server(const std::string& server_id) {
  auto dir = known_folders::app_data_dir();
  if (!dir) return fail(dir.error());
  const fs::path servers_path = *dir / kServersFile;
  if (!exists_entry(servers_path)) return {};
  auto servers = load_servers_file(servers_path);
  if (!servers) return fail(servers.error());
  std::erase_if(servers->doc.servers, [&](const Server& s) { return s.id == server_id; });
  if (auto r = save_store_file(servers_path, servers->unparsable, pretty_text(to_ordered(servers->doc))); !r) return r;

  dir = known_folders::app_data_dir();
  if (!dir) return fail(dir.error());
  const fs::path channels_path = *dir / kChannelsFile;
  if (exists_entry(channels_path)) {
    auto channels = load_channels_file(channels_path);
    if (!channels) return fail(channels.error());
    channels->doc.channels.erase(server_id);
    if (auto r = save_store_file(channels_path, channels->unparsable, pretty_text(to_ordered(channels->doc))); !r)
      return r;
  }

  dir = known_folders::app_data_dir();
  if (!dir) return fail(dir.error());
  const fs::path legacy_path = *dir / kLegacyMessagesFile;
  if (exists_entry(legacy_path)) {
    auto legacy = load_document<MessagesData>(legacy_path, read_messages_data);
    if (!legacy) return fail(legacy.error());
    // The colon keeps server "s1" from also matching keys of "s10".
    const std::string prefix = server_id + ":";
    std::erase_if(legacy->doc.channels, [&](const auto& e) { return e.first.starts_with(prefix); });
    if (auto r = save_store_file(legacy_path, legacy->unparsable, pretty_text(to_ordered(legacy->doc))); !r) return r;
  }
  return {};
}

Result<void> clear_local_data() {
  fs::path base = known_folders::roaming_app_data();
  // With an empty base the paths below would be relative to the working directory, so deletion
  // must not go on.
  if (base.empty()) return fail("unknown path");
  const fs::path dir = base / known_folders::kAppIdentifier;
  // The nickname file is not in this list, so the nickname survives.
  for (std::string_view name : {kServersFile, kChannelsFile, kLegacyMessagesFile}) {
    const fs::path p = dir / name;
    if (!exists_entry(p)) continue;
    if (::unlink(p.c_str()) != 0) return fail("Nepavyko ištrinti " + std::string(name) + ": " + os_error_text(errno));
  }
  const fs::path messages = dir / kMessagesDir;
  if (exists_entry(messages)) {
    std::error_code ec;
    fs::remove_all(messages, ec);
    if (ec) return fail("Nepavyko ištrinti messages/: " + os_error_text(ec.value()));
  }
  // Without this, get_messages would still answer from lists whose files are gone. A failed
  // deletion above returns before this point and leaves the cache filled.
  message_cache_clear();
  return {};
}

// ---- messages and nickname ----

Result<MessageList> load_channel_messages(std::string_view server_id, std::string_view channel_id) {
  // Goes to disk without looking at the cache or taking its lock. An unparsable file reads as an
  // empty list and is moved aside only when send_message or the migration saves over it.
  auto path = channel_messages_path(server_id, channel_id);
  if (!path) return fail(path.error());
  auto doc = load_channel_document(*path);
  if (!doc) return fail(doc.error());
  return std::move(doc->doc);
}

Result<MessageList> get_messages(const std::string& server_id, const std::string& channel_id) {
  const std::string key = cache_key(server_id, channel_id);
  if (g_cache_exists.load()) {
    // The lock ends with this block, before the disk is read. cache_store takes the same mutex
    // exclusively, so still holding it here would deadlock. The list is copied out while the lock
    // is held.
    std::shared_lock lock(g_cache.mu);
    if (auto it = g_cache.map.find(key); it != g_cache.map.end()) return it->second;
  }
  auto list = load_channel_messages(server_id, channel_id);
  if (!list) return list;
  // Empty lists are stored as well, so a channel without messages is read from disk only once.
  cache_store(key, *list);
  return list;
}

Result<ChatMessage> send_message(const std::string& server_id, const std::string& channel_id, const std::string& author,
                                 const std::string& text, const std::optional<std::string>& image,
                                 const std::optional<std::string>& image_filename) {
  auto path = channel_messages_path(server_id, channel_id);
  if (!path) return fail(path.error());
  // Appends to what is on disk rather than to the cached list, so messages the cache does not hold
  // are not lost from the file.
  auto doc = load_channel_document(*path);
  if (!doc) return fail(doc.error());
  ChatMessage message{author, text, now_ms(), image, image_filename};
  doc->doc.push_back(message);
  if (auto r = save_store_file(*path, doc->unparsable, pretty_text(to_ordered(doc->doc))); !r) return fail(r.error());
  // Comes after the save, so a message that could not be stored does not show up in the cache.
  cache_store(cache_key(server_id, channel_id), doc->doc);
  return message;
}

// No file means no nickname yet and gives an empty string. Unlike the loaders above, a file that
// does not parse is an error here, and that includes an empty one.
Result<std::string> get_nickname() {
  auto dir = known_folders::app_data_dir();
  if (!dir) return fail(dir.error());
  const fs::path p = *dir / kNicknameFile;
  if (!exists_entry(p)) return std::string();
  auto text = read_text_file(p);
  if (!text) return fail(text.error());
  auto doc = read_nickname_data(*text);
  if (!doc) return fail(doc.error());
  return std::move(doc->nickname);
}

Result<void> set_nickname(const std::string& name) {
  auto dir = known_folders::app_data_dir();
  if (!dir) return fail(dir.error());
  const fs::path p = *dir / kNicknameFile;
  // The file is written without reading it, but a file that holds something unreadable is kept.
  bool unparsable = false;
  if (exists_entry(p)) {
    auto text = read_text_file(p);
    // Set when the file cannot be read, is not UTF-8, or has content that does not parse. An empty
    // file is simply written over.
    unparsable = !text || (!text->empty() && !read_nickname_data(*text));
  }
  return save_store_file(p, unparsable, pretty_text(to_ordered(NicknameData{name})));
}

// ---- start-up upkeep ----

void repair_store(std::shared_ptr<Shell>) {
  // Done before the data folder is looked up, so it happens even when that lookup fails.
  tidy_folder(known_folders::app_local());
  auto dir = known_folders::app_data_dir();
  if (!dir) return;
  tidy_folder(*dir);
  // tidy_folder does not descend into subfolders, so the messages folder needs its own call.
  tidy_folder(*dir / kMessagesDir);
  repair_servers_and_channels(*dir);
}

Result<void> migrate_legacy_messages(std::shared_ptr<Shell>) {
  auto dir = known_folders::app_data_dir();
  if (!dir) return fail(dir.error());
  const fs::path legacy_path = *dir / kLegacyMessagesFile;
  if (!exists_entry(legacy_path)) return {};
  auto text = read_text_file(legacy_path);
  if (!text) return fail(text.error());  // left in place, tried again next start
  auto legacy = read_messages_data(*text);
  if (!legacy) {
    // Never delete what could not be read: keep it beside the store.
    if (text->empty()) {
      ::unlink(legacy_path.c_str());
      return {};
    }
    // Success here lets start-up continue, and the next start finds no legacy file to try again.
    return move_aside(legacy_path);
  }
  if (legacy->channels.empty()) {
    ::unlink(legacy_path.c_str());
    return {};
  }
  auto messages_dir = ensure_messages_dir();
  if (!messages_dir) return fail(messages_dir.error());
  bool skipped = false;
  for (const auto& [key, list] : legacy->channels) {
    // Splits at the first colon: "s1:c2" gives "s1" and "c2", and any further colon stays in the
    // channel part.
    const size_t colon = key.find(':');
    if (colon == std::string::npos) {
      skipped = true;
      continue;
    }
    const std::string_view k(key);
    const fs::path target = *messages_dir / channel_messages_file_name(k.substr(0, colon), k.substr(colon + 1));
    // A channel file that already holds messages is merged with, never written over.
    auto existing = load_channel_document(target);
    if (!existing) return fail(existing.error());
    // An empty channel file takes the legacy list as it stands, without sorting. An unparsable one
    // also loads as empty, and its old content is moved aside by the save below.
    MessageList merged = existing->doc.empty() ? list : merge_messages(existing->doc, list);
    // Returning here keeps the legacy file. The next run starts over, and merging drops the
    // messages already placed.
    if (auto r = save_store_file(target, existing->unparsable, pretty_text(to_ordered(merged))); !r) return r;
  }
  // Entries whose key names no channel cannot be placed; keep the legacy file instead of deleting it.
  if (skipped) return move_aside(legacy_path, ".unmigrated-");
  ::unlink(legacy_path.c_str());
  return {};
}

void preload_message_cache(std::shared_ptr<Shell>) {
  // Turned on before any loading, so even when an early return below leaves the cache empty,
  // get_messages and send_message fill it as channels are used.
  g_cache_exists.store(true);
  auto dir = known_folders::app_data_dir();
  if (!dir) return;
  const fs::path channels_path = *dir / kChannelsFile;
  if (!exists_entry(channels_path)) return;
  auto text = read_text_file(channels_path);
  if (!text) return;
  auto channels = read_channels_data(*text);
  if (!channels) return;
  // Held through all the file reads. load_channel_messages is used because it takes no cache lock;
  // get_messages would lock the same mutex again.
  std::unique_lock lock(g_cache.mu);
  for (const auto& [server_id, list] : channels->channels) {
    for (const auto& channel : list) {
      auto messages = load_channel_messages(server_id, channel.id);
      // Channels that fail to load or have no messages are left out; the first get_messages for
      // them goes to disk and reports any error then.
      if (messages && !messages->empty()) g_cache.map[cache_key(server_id, channel.id)] = std::move(*messages);
    }
  }
}

bool message_cache_exists() { return g_cache_exists.load(); }

// Empties the lists but leaves the cache turned on, so later reads and sends fill it again.
void message_cache_clear() {
  if (!g_cache_exists.load()) return;
  std::unique_lock lock(g_cache.mu);
  g_cache.map.clear();
}

}  // namespace quillamar
