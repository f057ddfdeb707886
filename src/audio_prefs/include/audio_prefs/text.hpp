#pragma once
// UTF-8 helpers for device labels: trimming of Unicode white space, full lower-casing, prefixes
// counted in characters, and the debugging form of an optional label.
#include <optional>
#include <string>
#include <string_view>

namespace quillamar::audio_prefs {

std::string_view trim_unicode(std::string_view s);
std::string lower_unicode(std::string_view s);
// The first `chars` Unicode scalar values of s (all of s when shorter).
std::string_view prefix_chars(std::string_view s, std::size_t chars);
// None, or Some("text") with quotation marks, backslashes and control characters escaped.
std::string debug_label(const std::optional<std::string>& label);

}  // namespace quillamar::audio_prefs
