/*
 * Exercises the chat store, its upkeep and its command entries against real files in a temporary
 * folder. The tests plant or read JSON files directly, call the store functions, and compare both
 * the returned values and the bytes left on disk. The message cache is shared by the whole
 * process, so the fixture empties it and points the environment at a fresh folder before a test
 * body runs. The later tests fork children that die during writes; the parent then runs
 * repair_store and lets store_faults judge what is on disk.
 */
#include "lib/chat_store.hpp"
#include "chat_commands.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "files_test_util.hpp"
#include "known_folders/known_folders.hpp"
#include "base/fs_atomic.hpp"

namespace quillamar {
namespace {

namespace fs = std::filesystem;
using testing::entries_starting;
using testing::put;
using testing::slurp;




// Redirects the data folder through HOME and XDG_CONFIG_HOME, so the store functions run unchanged
// and never touch the real profile of the person running the tests.
class ChatStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps test processes running side by side out of each other's
    // folders.
    root_ = fs::temp_directory_path() / ("chat_store_test_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that died before TearDown may have left a folder of the
    // same name.
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    // Must be the path that app_data_dir derives from XDG_CONFIG_HOME;
    // DataFolderFailureIsTheSystemText checks that the folder appears here.
    data_ = root_ / "config" / "com.quillamar.app";
    preload_message_cache(nullptr);  // the cache exists from here on, as after start-up
    // Several tests reuse the ids "s" and "c", so an entry left by one would answer get_messages
    // in the next.
    message_cache_clear();
    // Tests such as ClearLocalData expect no data folder at the start, so anything the preload
    // call may have created is removed again.
    fs::remove_all(root_ / "config");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_, data_;
};

TEST_F(ChatStore, KeysIdsAndFileNames) {
  struct Case {
    std::string in, out;
  };
  // Replacement goes by character, not by byte: the two-byte and the four-byte UTF-8 inputs both
  // become a single underscore. "../.." becomes five underscores, so neither a dot nor a slash
  // reaches a file name.
  for (const auto& c : std::vector<Case>{{"ab-C9", "ab_C9"}, {"a b", "a_b"}, {"\xC4\x97", "_"}, {"\xF0\x9F\x98\x80", "_"},
                                         {"", ""}, {"18bcfe568000", "18bcfe568000"}, {"x_y", "x_y"}, {"../..", "_____"}})
    EXPECT_EQ(sanitize_store_key(c.in), c.out) << c.in;
  EXPECT_EQ(channel_messages_file_name("a-b", "c"), "a_b_c.json");
  // The underscore between the two parts is written even when both are empty.
  EXPECT_EQ(channel_messages_file_name("", ""), "_.json");

  const std::string a = new_local_id(), b = new_local_id();
  EXPECT_NE(a, b);
  for (const auto& id : {a, b}) EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  // Same millisecond or not, the counter part grows by one.
  auto last_digit = [](const std::string& s) { return std::stoul(s.substr(s.size() - 1), nullptr, 16); };
  // The modulo covers the wrap of the last hex digit: after an id ending in f (15) the next must
  // end in 0, as (15 + 1) % 16 is 0.
  EXPECT_EQ((last_digit(a) + 1) % 16, last_digit(b));
}

TEST_F(ChatStore, DataFolderFailureIsTheSystemText) {
  // The folder is made on demand by app_data_dir, not by the fixture.
  EXPECT_FALSE(fs::exists(data_));
  ASSERT_TRUE(known_folders::app_data_dir());
  EXPECT_TRUE(fs::is_directory(data_));
  ASSERT_TRUE(known_folders::app_data_dir());  // existing folder: no error
  fs::remove_all(data_);
  // A plain file at the folder's path makes creating the directory fail, whatever rights the tests
  // run with.
  put(data_, "a file in the folder's place");
  auto r = known_folders::app_data_dir();
  ASSERT_FALSE(r);
  // Only the fixed fragment is compared, because the wording in front of it comes from the
  // operating system.
  EXPECT_NE(r.error().find(" (os error "), std::string::npos) << r.error();
  // A folder failure reaches the caller as an error; it is not turned into an empty server list,
  // which is what a missing file gives.
  EXPECT_FALSE(get_servers());
}

TEST_F(ChatStore, AddServerWritesServerAndDefaultChannels) {
  auto s = add_server("Guild", std::nullopt);
  ASSERT_TRUE(s) << s.error();
  EXPECT_FALSE(s->icon);
  // Compares the whole file text, so indentation and field order are pinned along with the values.
  EXPECT_EQ(slurp(data_ / "servers.json"), pretty_text(to_ordered(ServersData{{*s}})));
  auto ch = get_channels(s->id);
  ASSERT_TRUE(ch);
  ASSERT_EQ(ch->size(), 2u);
  EXPECT_EQ((*ch)[0].name, "Pokalbiu kanalas");
  EXPECT_EQ((*ch)[0].channel_type, "text");
  EXPECT_EQ((*ch)[1].name, "Balso pokalbiu kanalas");
  EXPECT_EQ((*ch)[1].channel_type, "voice");
  // The three ids are made within one call, quite possibly in the same millisecond, so they differ
  // only if the counter part does its work.
  EXPECT_NE(s->id, (*ch)[0].id);
  EXPECT_NE((*ch)[0].id, (*ch)[1].id);

  auto s2 = add_server("Second", "icon.png");
  ASSERT_TRUE(s2);
  auto all = get_servers();
  ASSERT_TRUE(all);
  // New servers go to the end of the list; the upkeep test relies on this when it takes back() as
  // the added one.
  EXPECT_EQ(*all, (std::vector<Server>{*s, {s2->id, "Second", "icon.png"}}));
  EXPECT_EQ(get_channels(s2->id)->size(), 2u);
}

TEST_F(ChatStore, AddChannelTypeAndAnyServerId) {
  struct Case {
    std::string given, stored;
  };
  // Only the exact text "voice" is kept. Other case, a trailing space or an empty string is stored
  // as "text" and is not an error.
  for (const auto& c : std::vector<Case>{{"voice", "voice"}, {"Voice", "text"}, {"VOICE", "text"}, {"voice ", "text"},
                                         {"", "text"}, {"text", "text"}}) {
    auto ch = add_channel("nowhere", "n", c.given);
    ASSERT_TRUE(ch);
    EXPECT_EQ(ch->channel_type, c.stored) << "'" << c.given << "'";
  }
  // The six calls above added to the same list under an id that no server has: add_channel does
  // not look the server up, nor does it create servers.json.
  EXPECT_EQ(get_channels("nowhere")->size(), 6u);
  EXPECT_FALSE(fs::exists(data_ / "servers.json"));
}

TEST_F(ChatStore, ReadsWithoutFilesCreateNothing) {
  EXPECT_TRUE(get_servers()->empty());
  EXPECT_TRUE(get_channels("x")->empty());
  EXPECT_FALSE(fs::exists(data_ / "servers.json"));
  EXPECT_FALSE(fs::exists(data_ / "channels.json"));
}

TEST_F(ChatStore, UnparsableStoreFileIsMovedAsideBeforeOverwrite) {
  const std::string garbage = "{\"servers\": [ {\"id\": \"keep-me\"";  // cut off mid-write by some other program
  put(data_ / "servers.json", garbage);
  EXPECT_TRUE(get_servers()->empty());
  EXPECT_EQ(slurp(data_ / "servers.json"), garbage);  // reading leaves it alone
  ASSERT_TRUE(add_server("New", std::nullopt));
  // The old file is kept under a new name with this prefix, and only once a write is about to
  // replace it.
  auto aside = entries_starting(data_, "servers.json.corrupt-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(slurp(aside[0]), garbage);
  // The new list starts from empty, so it holds just the server added after the damage.
  EXPECT_EQ(get_servers()->size(), 1u);

  put(data_ / "channels.json", "not json");
  ASSERT_TRUE(add_channel("s", "c", "text"));
  EXPECT_EQ(entries_starting(data_, "channels.json.corrupt-").size(), 1u);

  // Invalid UTF-8 is treated differently from broken JSON: the read itself fails and the caller
  // gets the error instead of an empty list.
  put(data_ / "servers.json", "\xFF\xFE");
  auto r = get_servers();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "stream did not contain valid UTF-8");
}

TEST_F(ChatStore, DeleteServer) {
  // No servers.json: nothing else is looked at.
  put(data_ / "channels.json", pretty_text(to_ordered(ChannelsData{{{"s1", {{"c", "n", "text"}}}}})));
  const std::string channels_before = slurp(data_ / "channels.json");
  ASSERT_TRUE(delete_server("s1"));
  EXPECT_EQ(slurp(data_ / "channels.json"), channels_before);

  // The id "s10" begins with "s1" on purpose. Deleting "s1" must match the legacy key up to its
  // colon, otherwise "s10:c1" would go too.
  put(data_ / "servers.json", pretty_text(to_ordered(ServersData{{{"s1", "a", {}}, {"s10", "b", {}}}})));
  MessagesData legacy;
  legacy.channels["s1:c1"] = {{"a", "1", 1, {}, {}}};
  legacy.channels["s1:c2"] = {};
  legacy.channels["s10:c1"] = {{"b", "2", 2, {}, {}}};
  put(data_ / "messages.json", pretty_text(to_ordered(legacy)));
  ASSERT_TRUE(send_message("s1", "c", "me", "stays on disk", {}, {}));

  ASSERT_TRUE(delete_server("s1"));
  EXPECT_EQ(*get_servers(), (std::vector<Server>{{"s10", "b", {}}}));
  EXPECT_TRUE(get_channels("s1")->empty());
  auto left = read_messages_data(slurp(data_ / "messages.json"));
  ASSERT_TRUE(left);
  ASSERT_EQ(left->channels.size(), 1u);
  EXPECT_TRUE(left->channels.contains("s10:c1"));
  // delete_server prunes the server list, the channel list and the legacy file, but messages sent
  // through send_message can still be fetched afterwards.
  EXPECT_EQ(get_messages("s1", "c")->size(), 1u);
}

TEST_F(ChatStore, ClearLocalData) {
  // Clearing a store that does not exist succeeds, so callers need no check beforehand.
  ASSERT_TRUE(clear_local_data());
  EXPECT_FALSE(fs::exists(data_));  // not created

  ASSERT_TRUE(set_nickname("Nick"));
  auto s = add_server("S", {});
  ASSERT_TRUE(send_message(s->id, "c", "a", "t", {}, {}));
  // Confirms the message can be fetched before the clear, so the empty answer at the end shows
  // that the cache was dropped along with the files.
  ASSERT_EQ(get_messages(s->id, "c")->size(), 1u);
  put(data_ / "messages.json", "{}");
  ASSERT_TRUE(clear_local_data());
  for (auto name : {"servers.json", "channels.json", "messages.json", "messages"}) EXPECT_FALSE(fs::exists(data_ / name)) << name;
  // The nickname is the one stored item that survives a clear.
  EXPECT_EQ(*get_nickname(), "Nick");
  EXPECT_TRUE(get_messages(s->id, "c")->empty());
}

TEST_F(ChatStore, MessagesAndCache) {
  auto empty = get_messages("s", "c");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto m1 = send_message("s", "c", "me", "hello", std::nullopt, std::nullopt);
  ASSERT_TRUE(m1);
  EXPECT_FALSE(m1->image);
  EXPECT_FALSE(m1->image_filename);
  auto m2 = send_message("s", "c", "me", "pic", "data:image/png;base64,AA==", "a.png");
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->image_filename, "a.png");
  // Equal timestamps are allowed, since two quick sends can fall within one clock tick.
  EXPECT_GE(m2->timestamp, m1->timestamp);

  const fs::path file = data_ / "messages" / "s_c.json";
  EXPECT_EQ(slurp(file), pretty_text(to_ordered(MessageList{*m1, *m2})));
  EXPECT_EQ(*get_messages("s", "c"), (MessageList{*m1, *m2}));

  // The cache answers without the disk: a change made by another program is not seen.
  put(file, "[]");
  EXPECT_EQ(get_messages("s", "c")->size(), 2u);
  // send_message reads the file again, and its list replaces the cache entry.
  ASSERT_TRUE(send_message("s", "c", "me", "third", {}, {}));
  // The disk held an empty list, so the result is 0 + 1 = 1 message, not the two cached ones plus
  // one.
  EXPECT_EQ(get_messages("s", "c")->size(), 1u);
}

TEST_F(ChatStore, SendMessageKeepsAnUnparsableChannelFile) {
  const fs::path file = data_ / "messages" / "s_c.json";
  put(file, "[{\"author\": \"old\", \"text\": \"lost?\"");
  // Broken JSON reads as an empty list and the file stays where it is; send_message is what moves
  // it aside.
  EXPECT_TRUE(get_messages("s", "c")->empty());
  ASSERT_TRUE(send_message("s", "c", "me", "new", {}, {}));
  auto aside = entries_starting(file.parent_path(), "s_c.json.corrupt-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(slurp(aside[0]), "[{\"author\": \"old\", \"text\": \"lost?\"");
  EXPECT_EQ(get_messages("s", "c")->size(), 1u);
}

TEST_F(ChatStore, Nickname) {
  EXPECT_EQ(*get_nickname(), "");
  // An empty file is not the same as a missing one: missing gives an empty nickname, empty gives
  // the parser's error.
  put(data_ / "nickname.json", "");
  auto r = get_nickname();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "EOF while parsing a value at line 1 column 0");

  ASSERT_TRUE(set_nickname(""));
  EXPECT_EQ(*get_nickname(), "");
  EXPECT_EQ(slurp(data_ / "nickname.json"), "{\n  \"nickname\": \"\"\n}");

  // This is valid JSON without the nickname field, which counts as unparsable and is therefore
  // moved aside before the write.
  put(data_ / "nickname.json", "{\"nick\": \"Old\"}");
  ASSERT_TRUE(set_nickname(" Žaidėjas "));
  // The name is stored as given: outer spaces are not trimmed and non-ASCII letters survive the
  // round trip.
  EXPECT_EQ(*get_nickname(), " Žaidėjas ");
  EXPECT_EQ(entries_starting(data_, "nickname.json.corrupt-").size(), 1u);
}

TEST_F(ChatStore, MigrationSplitsLegacyFile) {
  MessagesData legacy;
  legacy.channels["s1:c1"] = {{"a", "one", 1, {}, {}}};
  // A further colon in the key is no obstacle: it turns into an underscore like other special
  // characters, giving s2_c2_x.json.
  legacy.channels["s2:c2:x"] = {{"b", "two", 2, "img", "f.png"}};
  put(data_ / "messages.json", pretty_text(to_ordered(legacy)));
  ASSERT_TRUE(migrate_legacy_messages(nullptr));
  EXPECT_FALSE(fs::exists(data_ / "messages.json"));
  EXPECT_EQ(*read_message_list(slurp(data_ / "messages" / "s1_c1.json")), legacy.channels["s1:c1"]);
  EXPECT_EQ(*read_message_list(slurp(data_ / "messages" / "s2_c2_x.json")), legacy.channels["s2:c2:x"]);

  // With nothing to move, the legacy file is still removed, so the next start does not go through
  // it again.
  put(data_ / "messages.json", "{\"channels\": {}}");
  ASSERT_TRUE(migrate_legacy_messages(nullptr));
  EXPECT_FALSE(fs::exists(data_ / "messages.json"));
}

TEST_F(ChatStore, MigrationNeverLosesMessages) {
  // A channel file that already holds messages is merged with, not written over.
  ASSERT_TRUE(send_message("s", "c", "me", "newer", {}, {}));
  MessagesData legacy;
  legacy.channels["s:c"] = {{"old", "older", 5, {}, {}}};
  // Without a colon there is no server and channel part, hence no file name to write this entry
  // to.
  legacy.channels["nocolon"] = {{"x", "unplaceable", 6, {}, {}}};
  put(data_ / "messages.json", pretty_text(to_ordered(legacy)));
  ASSERT_TRUE(migrate_legacy_messages(nullptr));
  auto merged = read_message_list(slurp(data_ / "messages" / "s_c.json"));
  ASSERT_TRUE(merged);
  ASSERT_EQ(merged->size(), 2u);
  // Legacy messages are placed ahead of those already in the channel file.
  EXPECT_EQ((*merged)[0].text, "older");
  EXPECT_EQ((*merged)[1].text, "newer");
  // The entry without a channel key is kept in a copy of the legacy file.
  EXPECT_FALSE(fs::exists(data_ / "messages.json"));
  EXPECT_EQ(entries_starting(data_, "messages.json.unmigrated-").size(), 1u);
  // Running again (a legacy file still present) does not duplicate messages.
  put(data_ / "messages.json", pretty_text(to_ordered(legacy)));
  ASSERT_TRUE(migrate_legacy_messages(nullptr));
  // "older" is already in the file, so merging the same legacy list a second time leaves the count
  // at 2 instead of 3.
  EXPECT_EQ(read_message_list(slurp(data_ / "messages" / "s_c.json"))->size(), 2u);

  // An unparsable legacy file is kept aside, an unreadable one stays in place.
  put(data_ / "messages.json", "{\"channels\": {\"s:c\": [");
  ASSERT_TRUE(migrate_legacy_messages(nullptr));
  EXPECT_EQ(entries_starting(data_, "messages.json.corrupt-").size(), 1u);
  // A lone lead byte of a two-byte sequence is invalid UTF-8, so the migration fails and must not
  // move or rewrite the file.
  put(data_ / "messages.json", "\xC3");
  EXPECT_FALSE(migrate_legacy_messages(nullptr));
  EXPECT_EQ(slurp(data_ / "messages.json"), "\xC3");
}

TEST_F(ChatStore, PreloadFillsCacheFromListedChannels) {
  ChannelsData ch;
  // One channel for each outcome of the preload: a file with messages, an empty list, no file, and
  // a file that is not UTF-8.
  ch.channels["s"] = {{"full", "a", "text"}, {"empty", "b", "text"}, {"missing", "c", "text"}, {"broken", "d", "text"}};
  put(data_ / "channels.json", pretty_text(to_ordered(ch)));
  put(data_ / "messages" / "s_full.json", pretty_text(to_ordered(MessageList{{"a", "t", 1, {}, {}}})));
  put(data_ / "messages" / "s_empty.json", "[]");
  put(data_ / "messages" / "s_broken.json", "\xFF");
  preload_message_cache(nullptr);

  // Cached channels answer from memory; the others read the file when asked.
  put(data_ / "messages" / "s_full.json", "[]");
  put(data_ / "messages" / "s_empty.json", pretty_text(to_ordered(MessageList{{"b", "later", 2, {}, {}}})));
  EXPECT_EQ(get_messages("s", "full")->size(), 1u);
  // An empty list is not cached by the preload, so the message written to disk afterwards is seen.
  EXPECT_EQ(get_messages("s", "empty")->size(), 1u);
  EXPECT_TRUE(get_messages("s", "missing")->empty());
  // The preload dropped this failure; it surfaces only when the channel is asked for.
  EXPECT_EQ(get_messages("s", "broken").error(), "stream did not contain valid UTF-8");
}

TEST_F(ChatStore, CommandEntriesReadArgumentsAndAnswerRecords) {
  // Calls a command entry as a plain function with a null last member, which these store commands
  // do not need.
  auto call = [](CommandResult (*cmd)(const Invocation&), const char* name, Json payload) {
    return cmd(Invocation{name, std::make_shared<const Json>(std::move(payload)), nullptr});
  };
  auto server = call(cmd_add_server, "add_server", {{"name", "S"}, {"icon", nullptr}});
  ASSERT_TRUE(server) << server.error();
  // A null icon counts as no icon, and an absent optional is left out of the answer instead of
  // being sent as null.
  EXPECT_FALSE(server->contains("icon"));
  const std::string id = (*server)["id"];
  EXPECT_EQ(*call(cmd_get_servers, "get_servers", Json::object()), OrderedJson::array({*server}));

  // Records reach the page with their fields in record order, not sorted.
  auto channel = call(cmd_add_channel, "add_channel", {{"serverId", id}, {"name", "general"}, {"channelType", "text"}});
  ASSERT_TRUE(channel) << channel.error();
  EXPECT_EQ(channel->dump(), R"({"id":")" + (*channel)["id"].get<std::string>() +
                                 R"(","name":"general","channel_type":"text"})");

  auto missing = call(cmd_send_message, "send_message", {{"serverId", id}, {"channelId", "c"}, {"text", "t"}});
  ASSERT_FALSE(missing);
  // The error names both the argument and the command. Only the start is compared, leaving the
  // detail after it open.
  EXPECT_TRUE(missing.error().starts_with("invalid args `author` for command `send_message`")) << missing.error();

  // Arguments arrive in camel case while records answer in snake case: imageFilename goes in,
  // image_filename comes out.
  auto sent = call(cmd_send_message, "send_message",
                   {{"serverId", id}, {"channelId", "c"}, {"author", "a"}, {"text", "t"}, {"imageFilename", "f.png"}});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ((*sent)["image_filename"], "f.png");
  EXPECT_FALSE(sent->contains("image"));
  EXPECT_EQ(*call(cmd_get_messages, "get_messages", {{"serverId", id}, {"channelId", "c"}}), OrderedJson::array({*sent}));
  // A command without a result answers JSON null.
  EXPECT_EQ(*call(cmd_set_nickname, "set_nickname", {{"name", "N"}}), Json(nullptr));
  EXPECT_EQ(*call(cmd_get_nickname, "get_nickname", Json::object()), Json("N"));
}


// ---- the start-up upkeep after a kill ----

int g_kill_at = 0;  // the write step (counted from 1) at which a forked child dies
// Counts down once per write step: started at 3 it goes 2, 1, 0 and dies at the third. SIGKILL
// cannot be caught and runs no cleanup, so the files stay exactly as that step found them.
void kill_at_step(AtomicWriteStep, const fs::path&) {
  if (--g_kill_at == 0) ::kill(::getpid(), SIGKILL);
}

// Runs `op` in a child that is killed at write step `step` (0: not killed). True when it was killed.
template <class Op>
bool run_killed_at(int step, Op op) {
  // The child works on a copy of the parent's memory. Its cache and countdown changes vanish with
  // it, and only the files carry over.
  const pid_t pid = ::fork();
  if (pid == 0) {
    g_kill_at = step;
    set_atomic_write_observer(step > 0 ? kill_at_step : nullptr);
    op();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that finishes leaves through _exit and gives false. Any fatal signal gives true, so a
  // crash in op would count as killed as well.
  return WIFSIGNALED(status);
}

std::vector<std::string> temp_files_in(const fs::path& dir) {
  std::vector<std::string> out;
  // directory_iterator throws on a missing folder, and the messages folder need not exist yet.
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir))
    if (is_atomic_write_temp_name(e.path().filename().string())) out.push_back(e.path().string());
  return out;
}

// What a consistent store looks like: every server has its channels entry, every entry and legacy
// message key belongs to a stored server, and no temporary file is left. Empty when all holds.
std::string store_faults(const fs::path& data) {
  std::string faults;
  auto servers = load_servers_file(data / "servers.json");
  auto channels = load_channels_file(data / "channels.json");
  // Without both lists the ids cannot be compared, so this is reported as a fault of its own.
  if (!servers || servers->unparsable || !channels || channels->unparsable) return "unreadable store file";
  std::set<std::string> ids;
  for (const auto& s : servers->doc.servers) {
    ids.insert(s.id);
    if (!channels->doc.channels.contains(s.id)) faults += "server " + s.id + " without channels; ";
  }
  for (const auto& [id, list] : channels->doc.channels)
    if (!ids.contains(id)) faults += "orphan channels of " + id + "; ";
  if (fs::exists(data / "messages.json")) {
    auto legacy = read_messages_data(slurp(data / "messages.json"));
    if (!legacy) return "unreadable messages.json";
    // The server id is the part before the first colon, "s10" for "s10:c1". Without a colon find
    // gives npos and the whole key is compared.
    for (const auto& [key, list] : legacy->channels)
      if (!ids.contains(key.substr(0, key.find(':')))) faults += "orphan messages " + key + "; ";
  }
  for (const auto& dir : {data, data / "messages"})
    for (const auto& t : temp_files_in(dir)) faults += "temporary file " + t + "; ";
  return faults;
}

TEST_F(ChatStore, UpkeepRepairsAKillAtEveryWriteStepOfAddAndDeleteServer) {
  // add_server and delete_server make three steps per file (temporary created, written, renamed).
  for (int step = 0; step <= 9; ++step) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    fs::remove_all(root_ / "config");
    const Server kept = add_server("Kept", std::nullopt).value();
    const Server gone = add_server("Gone", std::nullopt).value();
    MessagesData legacy;
    legacy.channels[kept.id + ":c"] = {{"a", "kept", 1, {}, {}}};
    legacy.channels[gone.id + ":c"] = {{"a", "gone", 2, {}, {}}};
    // The legacy file gives delete_server a third file to rewrite, which is where steps 7 to 9
    // come from.
    put(data_ / "messages.json", pretty_text(to_ordered(legacy)));
    const ChannelList gone_channels = get_channels(gone.id).value();

    // delete_server: the server is there with its channels and messages, or wholly gone.
    const bool killed_in_delete = run_killed_at(step, [&] { (void)delete_server(gone.id); });
    // Three files at three steps each give nine kill points; step 0 installs no observer and lets
    // the deletion finish.
    EXPECT_EQ(killed_in_delete, step >= 1 && step <= 9);
    repair_store(nullptr);
    EXPECT_EQ(store_faults(data_), "");
    const auto after_delete = get_servers().value();
    ASSERT_FALSE(after_delete.empty());
    EXPECT_EQ(after_delete[0], kept);
    EXPECT_EQ(get_channels(kept.id).value().size(), 2u);
    // Two servers left means the deletion did not take hold, so the channel list must be back or
    // untouched in full.
    if (after_delete.size() == 2) {
      EXPECT_EQ(get_channels(gone.id).value(), gone_channels);
    }

    // add_server: the new server is absent, or present with its two default channels.
    const bool killed_in_add = run_killed_at(step, [] { (void)add_server("New", std::nullopt); });
    // add_server writes two files, six steps in all, so for steps 7 to 9 it completes before the
    // countdown reaches zero.
    EXPECT_EQ(killed_in_add, step >= 1 && step <= 6);
    repair_store(nullptr);
    EXPECT_EQ(store_faults(data_), "");
    const auto after_add = get_servers().value();
    // Either outcome is accepted; what must not happen is that an older server disappears.
    ASSERT_GE(after_add.size(), after_delete.size());
    if (after_add.size() > after_delete.size()) {
      const ChannelList added = get_channels(after_add.back().id).value();
      ASSERT_EQ(added.size(), 2u);
      EXPECT_EQ(added[0].name, "Pokalbiu kanalas");
      EXPECT_EQ(added[0].channel_type, "text");
      EXPECT_EQ(added[1].name, "Balso pokalbiu kanalas");
      EXPECT_EQ(added[1].channel_type, "voice");
    }
  }
}

TEST_F(ChatStore, UpkeepLeavesAStoreItCannotReadAlone) {
  // The unknown server list must not be taken for an empty one, or the channels of "s" would look
  // orphaned and be removed.
  put(data_ / "servers.json", "{ not json");
  ChannelsData ch;
  ch.channels["s"] = {{"c", "general", "text"}};
  const std::string channels_text = pretty_text(to_ordered(ch));
  put(data_ / "channels.json", channels_text);
  repair_store(nullptr);
  EXPECT_EQ(slurp(data_ / "channels.json"), channels_text) << "an unreadable server list orphans nothing";

  // The reverse case: the servers are readable and lack channel entries, which would normally be
  // filled in, but doing so here would overwrite a file whose content is unknown.
  put(data_ / "servers.json", pretty_text(to_ordered(ServersData{{{"s", "S", std::nullopt}, {"t", "T", std::nullopt}}})));
  put(data_ / "channels.json", "\xFF");
  repair_store(nullptr);
  EXPECT_EQ(slurp(data_ / "channels.json"), "\xFF") << "an unreadable channel list is not rewritten";
}

TEST_F(ChatStore, UpkeepKeepsAConsistentStoreUnderKillsAtRandomTimes) {
  // hardware_concurrency may return 0, which the clamp turns into 8 rounds; 4 threads give 16, and
  // 16 or more give the ceiling of 64.
  const unsigned rounds = std::clamp(4 * std::thread::hardware_concurrency(), 8u, 64u);
  // The fixed seed repeats the same drawn delays from run to run; where the kill lands still
  // depends on scheduling.
  std::mt19937 random(12345);
  for (unsigned round = 0; round < rounds; ++round) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The loop has no exit of its own: the child runs until the parent kills it.
      for (int i = 0;; ++i) {
        auto s = add_server("S" + std::to_string(i), std::nullopt);
        if (!s) continue;
        auto ch = get_channels(s->id);
        if (ch && !ch->empty()) (void)send_message(s->id, (*ch)[0].id, "a", "t", std::nullopt, std::nullopt);
        auto all = get_servers();
        // Deletes on odd passes only, so the list tends to grow and there is usually something to
        // choose from.
        if (i % 2 == 1 && all && !all->empty()) (void)delete_server((*all)[random() % all->size()].id);
      }
    }
    // Waits 500 to 20499 microseconds, so kills fall both early and well into the child's work.
    std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 20000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    repair_store(nullptr);
    // The folder is not reset between rounds: the next child starts from the repaired store, and a
    // fault would carry on, hence the stop at the first one.
    ASSERT_EQ(store_faults(data_), "") << "round " << round;
  }
}

TEST_F(ChatStore, UpkeepRemovesOnlyOurAbandonedTemporaryFiles) {
  ASSERT_TRUE(add_server("S", std::nullopt));
  // The form the upkeep recognises: a leading dot, the store file's name, then ".tmp-" and a
  // suffix.
  put(data_ / ".servers.json.tmp-Ab12Cd", "half");
  put(data_ / "messages" / ".a_b.json.tmp-XyZ789", "half");
  // Not ours: other names, and anything outside the data folders.
  const std::vector<fs::path> foreign = {data_ / "servers.json.tmp-Ab12Cd", data_ / ".notes.tmp-abc", data_ / "notes.txt",
                                         root_ / ".servers.json.tmp-Ab12Cd"};
  for (const auto& f : foreign) put(f, "mine");
  repair_store(nullptr);
  EXPECT_TRUE(temp_files_in(data_).empty());
  EXPECT_TRUE(temp_files_in(data_ / "messages").empty());
  // Comparing the content shows that these files were neither deleted nor rewritten.
  for (const auto& f : foreign) EXPECT_EQ(slurp(f), "mine") << f;
}

TEST_F(ChatStore, StoreIsPrivateToTheUser) {
  // Under this mask, default creation modes would give 0755 folders and 0644 files, so the
  // stricter modes below must come from the store itself. The mask belongs to the process and is
  // put back at the end.
  const mode_t old_mask = ::umask(022);
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // st_mode also carries the file type; the mask leaves just the permission bits.
    return st.st_mode & 0777;
  };
  auto s = add_server("S", std::nullopt);
  ASSERT_TRUE(s);
  ASSERT_TRUE(send_message(s->id, "c", "a", "t", std::nullopt, std::nullopt));
  ASSERT_TRUE(set_nickname("N"));
  for (const auto& dir : {data_, data_ / "messages"}) EXPECT_EQ(mode_of(dir), 0700u) << dir;
  for (const auto& f : {data_ / "servers.json", data_ / "channels.json", data_ / "nickname.json",
                        data_ / "messages" / channel_messages_file_name(s->id, "c")})
    EXPECT_EQ(mode_of(f), 0600u) << f;

  // A store an earlier version left open to others is tightened at start-up.
  for (const auto& dir : {data_, data_ / "messages"}) fs::permissions(dir, fs::perms(0755));
  // Two of these were not written by the store calls above, so the tightening has to go by what
  // lies in the folders.
  for (const auto& f : {data_ / "servers.json", data_ / "audio_prefs.json", data_ / "messages" / "x_y.json"}) {
    put(f, "{}");
    fs::permissions(f, fs::perms(0644));
  }
  repair_store(nullptr);
  for (const auto& dir : {data_, data_ / "messages"}) EXPECT_EQ(mode_of(dir), 0700u) << dir;
  for (const auto& f : {data_ / "servers.json", data_ / "audio_prefs.json", data_ / "messages" / "x_y.json"})
    EXPECT_EQ(mode_of(f), 0600u) << f;
  ::umask(old_mask);
}

}  // namespace
}  // namespace quillamar
