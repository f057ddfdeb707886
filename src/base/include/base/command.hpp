#pragma once
// The command bridge's native half: invocations, argument readers and running one command entry.
// The application's own table of commands lives in lib/command_table.hpp.
//
// A command module writes, per command, a `read_command_args` function of one of these shapes:
//   CommandResult cmd_add_channel(const Invocation& inv);                       // synchronous
//   boost::asio::awaitable<CommandResult> cmd_call_start(Invocation inv);       // asynchronous
// It reads its arguments with the readers below, in the command's argument order, returning the
// reader's error at the first one that fails (`if (!x) return fail(x.error());`), then calls its
// body and converts the body's value to JSON. Answers are insertion-ordered, so a record reaches the
// page with its fields in the record's own order; a plain `Json` value converts to it as it stands. Rows are added to the table in lib/command_table.cpp
// (how: see the top of that file).
#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace quillamar {

class Shell;

struct Invocation {
  std::string name;                     // exactly as the page sent it
  std::shared_ptr<const Json> payload;  // normally an object; null pointer for a raw byte payload
  std::shared_ptr<Shell> app;           // the application handle (never null in the app)
};

// Argument readers. The error is the full rejection text
// "invalid args `{key}` for command `{name}`: {detail}".
namespace args {
Result<std::string> text(const Invocation& inv, std::string_view key);
Result<bool> boolean(const Invocation& inv, std::string_view key);
Result<uint64_t> u64(const Invocation& inv, std::string_view key);
Result<std::optional<std::string>> opt_text(const Invocation& inv, std::string_view key);
Result<std::optional<bool>> opt_boolean(const Invocation& inv, std::string_view key);
Result<std::optional<uint16_t>> opt_u16(const Invocation& inv, std::string_view key);
Result<Json> value(const Invocation& inv, std::string_view key);
Result<std::vector<std::string>> texts(const Invocation& inv, std::string_view key);

// The full rejection text for `key` of `command` with the given detail.
std::string rejection(std::string_view command, std::string_view key, std::string_view detail);
}  // namespace args

// What a command answers: its value, or the error text the page shows.
using CommandResult = Result<OrderedJson>;

// An answer that is a JSON text already (a service's answer body, checked to be JSON) goes to the
// page as it stands instead of being parsed and written out again: it travels as the bytes of a
// binary value of this subtype, which only the bridge's writer and json_text_value() open.
inline constexpr std::uint64_t kJsonTextSubtype = 0x4A53;
OrderedJson json_text_answer(std::string_view text);
// The text of such an answer, else nullptr.
const std::vector<std::uint8_t>* json_text_of(const OrderedJson& v);
// The value an answer stands for: a JSON text parsed, any other value as it is.
OrderedJson json_text_value(const OrderedJson& v);

using SyncCommand = CommandResult (*)(const Invocation&);
using AsyncCommand = boost::asio::awaitable<CommandResult> (*)(Invocation);

struct CommandEntry {
  std::string_view name;
  SyncCommand sync = nullptr;    // exactly one of sync / async is set
  AsyncCommand async = nullptr;
};

using Resolver = std::function<void(CommandResult)>;

// Runs one entry for an invocation (the second half of dispatch_command; tests use it with their
// own entries). Answers through `resolve` exactly once, now (sync) or from a runtime task (async).
void run_command(const CommandEntry& entry, Invocation inv, Resolver resolve);

}  // namespace quillamar
