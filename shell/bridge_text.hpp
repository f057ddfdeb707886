#pragma once
// The page's message text as the bridge reads it. JSON.stringify writes a lone UTF-16 surrogate
// (a string the page cut in half, an emoji split by a slice) as an escape such as "\ud83d" that
// no JSON reader accepts as text; such a message would be dropped unanswered and the page would
// wait for ever. These helpers let the bridge still read the invocation and answer it with an
// argument error.
#include <optional>
#include <string>
#include <string_view>

namespace quillamar::shell {

// Stands for each lone surrogate in a repaired message: U+10FFFF, a noncharacter that no text
// a user writes holds.
inline constexpr std::string_view kLoneSurrogateMark = "\xF4\x8F\xBF\xBF";

// The message with every lone surrogate escape (and every byte sequence that is not UTF-8)
// replaced by kLoneSurrogateMark; nullopt when there was none to replace.
std::optional<std::string> mark_lone_surrogates(std::string_view json_text);

}  // namespace quillamar::shell
