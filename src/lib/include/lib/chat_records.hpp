#pragma once
// The records of the local chat store and their three JSON forms: pretty (store files), compact
// (command answers) and JSON value (invitations, keys in byte order). Reading follows one strict
// rule set for every record: unknown keys are skipped, a repeated record key is refused, records
// may also be given as arrays of their field values, and errors carry " at line L column C".
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quillamar {

struct Server {
  std::string id;
  std::string name;
  std::optional<std::string> icon;
  friend bool operator==(const Server&, const Server&) = default;
};

struct Channel {
  std::string id;
  std::string name;
  std::string channel_type;
  friend bool operator==(const Channel&, const Channel&) = default;
};

struct ChatMessage {
  std::string author;
  std::string text;
  uint64_t timestamp = 0;
  std::optional<std::string> image;
  std::optional<std::string> image_filename;
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

using ChannelList = std::vector<Channel>;
using MessageList = std::vector<ChatMessage>;

struct ServersData {
  std::vector<Server> servers;
};
struct ChannelsData {
  std::map<std::string, ChannelList> channels;  // server id -> channels
};
struct MessagesData {
  std::map<std::string, MessageList> channels;  // "server:channel" -> messages
};
struct NicknameData {
  std::string nickname;
};
struct InviteData {
  Server server;
  ChannelList channels;
};

// Reading a whole text. The error is the reader's description with its position, for example
// "missing field `nickname` at line 1 column 2". The text must already be valid UTF-8.
Result<ServersData> read_servers_data(std::string_view text);
Result<ChannelsData> read_channels_data(std::string_view text);
Result<MessagesData> read_messages_data(std::string_view text);
Result<MessageList> read_message_list(std::string_view text);
Result<NicknameData> read_nickname_data(std::string_view text);
Result<InviteData> read_invite_data(std::string_view text);

// Record order forms (pretty for files, compact for answers).
OrderedJson to_ordered(const Server& s);
OrderedJson to_ordered(const Channel& c);
OrderedJson to_ordered(const ChatMessage& m);
OrderedJson to_ordered(const ServersData& d);
OrderedJson to_ordered(const ChannelsData& d);
OrderedJson to_ordered(const MessagesData& d);
OrderedJson to_ordered(const MessageList& list);
OrderedJson to_ordered(const ChannelList& list);
OrderedJson to_ordered(const std::vector<Server>& list);
OrderedJson to_ordered(const NicknameData& d);

// Two blanks per level, "\n" line breaks, no final line break, non-ASCII written as UTF-8.
std::string pretty_text(const OrderedJson& v);
// No white space outside texts.
std::string compact_text(const OrderedJson& v);

// The JSON-value form: keys sorted by their bytes.
Json to_value(const Server& s);
Json to_value(const Channel& c);

}  // namespace quillamar
