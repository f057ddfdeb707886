/*
 * Walks UTF-8 text one code point at a time to trim, lower-case and cut it, and escapes labels for
 * display. Trimming, lower-casing and cutting share decode(), which reports how many bytes to
 * step, so a malformed byte costs one step and the walk goes on. trim_unicode and prefix_chars
 * return views into the caller's bytes, which must outlive the result; the other two public
 * functions build new strings.
 */
#include "audio_prefs/text.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>

#include <fmt/format.h>

namespace quillamar::audio_prefs {
namespace {

// Decodes one scalar value at s[i]; an invalid byte decodes as itself (U+FFFD would change bytes
// that are then written back, so invalid sequences are passed through untouched).
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The bounds test comes first, so a sequence cut off by the end of the text is never read past
  // and falls through to the malformed case.
  auto cont = [&](std::size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (b < 0x80) { len = 1; return b; }
  if ((b & 0xE0) == 0xC0 && cont(1)) { len = 2; return char32_t((b & 0x1F) << 6 | (s[i + 1] & 0x3F)); }
  // Example: E2 80 83 gives 0x2000 | 0 | 3 = U+2003, which is_space accepts.
  if ((b & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    len = 3;
    return char32_t((b & 0x0F) << 12 | (s[i + 1] & 0x3F) << 6 | (s[i + 2] & 0x3F));
  }
  if ((b & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    len = 4;
    return char32_t((b & 0x07) << 18 | (s[i + 1] & 0x3F) << 12 | (s[i + 2] & 0x3F) << 6 | (s[i + 3] & 0x3F));
  }
  len = 1;
  // Four bytes can yield at most 0x1FFFFF, so this marker cannot collide with a decoded value. It
  // is not a space either, so trimming stops at a malformed byte.
  return 0xFFFFFFFF;
}

// Picks the shortest form by range: U+00E9 becomes C3 A9. The marker of decode() must not get
// here; lower_unicode handles it first.
void encode(char32_t c, std::string& out) {
  if (c < 0x80) out += char(c);
  else if (c < 0x800) { out += char(0xC0 | (c >> 6)); out += char(0x80 | (c & 0x3F)); }
  else if (c < 0x10000) { out += char(0xE0 | (c >> 12)); out += char(0x80 | ((c >> 6) & 0x3F)); out += char(0x80 | (c & 0x3F)); }
  else {
    out += char(0xF0 | (c >> 18)); out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F)); out += char(0x80 | (c & 0x3F));
  }
}

// The White_Space property of Unicode.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Created once, on first use, and kept for the whole run, so lower-casing does not depend on the
// process locale. It is null if the system lacks C.UTF-8.
locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

}  // namespace

std::string_view trim_unicode(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len;
    char32_t c = decode(s, start, len);
    if (!is_space(c)) break;
    start += len;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Steps back over continuation bytes to a possible lead byte, but not before start.
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    std::size_t len;
    char32_t c = decode(s, k, len);
    // The decoded sequence must end exactly at end; otherwise stray continuation bytes follow it
    // and must stay. With "a" E2 80 83, k is 1 and 1 + 3 == 4, so end becomes 1.
    if (k + len != end || !is_space(c)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string lower_unicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8_locale();
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    char32_t c = decode(s, i, len);
    if (c == 0xFFFFFFFF) {
      out += s[i];
    } else if (c < 0x80) {
      out += char(c >= 'A' && c <= 'Z' ? c + 32 : c);
    } else if (c == 0x130) {
      out += "i\xCC\x87";  // İ lower-cases to two characters in the full mapping
    } else {
      // Without the locale, characters outside ASCII keep their case.
      char32_t l = loc ? char32_t(towlower_l(wint_t(c), loc)) : c;
      encode(l, out);
    }
    i += len;
  }
  return out;
}

// Counts code points, not bytes, so a sequence is not split: one character of "éa" is two bytes.
// Shorter text comes back whole.
std::string_view prefix_chars(std::string_view s, std::size_t chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < chars && i < s.size(); ++n) {
    std::size_t len;
    decode(s, i, len);
    i += len;
  }
  return s.substr(0, i);
}

std::string debug_label(const std::optional<std::string>& label) {
  if (!label) return "None";
  std::string out = "Some(\"";
  for (unsigned char c : *label) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out += char(c);
    }
  }
  out += "\")";
  return out;
}

}  // namespace quillamar::audio_prefs
