/*
 * Scans the message once, tracking whether it is inside a string literal, and copies it with
 * unreadable text replaced. Escapes are judged by escape_unit and raw bytes by utf8_length.
 * Everything else, malformed JSON included, passes through for the JSON reader to judge.
 */
#include "shell/bridge_text.hpp"

namespace quillamar::shell {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at `at` (which points at the backslash), or -1.
int escape_unit(std::string_view s, size_t at) {
  // The length test comes first, so a caller may ask about a position at the very end of the text.
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  int v = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const int h = hex_value(s[i]);
    if (h < 0) return -1;
    // For "d83d" v goes 13, 216, 3459, 55357, which is 0xD83D.
    v = v * 16 + h;
  }
  return v;
}

// The length of the well-formed UTF-8 sequence at `at` (RFC 3629), or 0.
size_t utf8_length(std::string_view s, size_t at) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(at);
  if (c < 0x80) return 1;
  size_t n = 0;
  // The usual range of a second byte; the leads E0 and F0 raise its lower end to refuse overlong
  // forms, and F4 lowers its upper end to stop at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (at + n > s.size()) return 0;
  if (b(at + 1) < lo || b(at + 1) > hi) return 0;
  for (size_t i = at + 2; i < at + n; ++i)
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  return n;
}

}  // namespace

std::optional<std::string> mark_lone_surrogates(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool changed = false;
  bool in_string = false;
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
      ++i;
      continue;
    }
    if (c == '\\') {
      const int unit = escape_unit(s, i);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const int next = escape_unit(s, i + 6);
        // A lead followed directly by a trail is a valid pair, and both six-character escapes are
        // copied as they stand.
        if (next >= 0xDC00 && next <= 0xDFFF) {
          out.append(s.substr(i, 12));
          i += 12;
        } else {
          out += kLoneSurrogateMark;
          changed = true;
          i += 6;
        }
        continue;
      }
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        out += kLoneSurrogateMark;
        changed = true;
        i += 6;
        continue;
      }
      // Any other escape, well-formed or not, is the JSON reader's to judge.
      out += c;
      if (i + 1 < s.size()) out += s[i + 1];
      i += 2;
      continue;
    }
    const size_t n = utf8_length(s, i);
    if (n == 0) {
      out += kLoneSurrogateMark;
      changed = true;
      // One byte at a time: ED A0 80 yields three marks, since A0 and 80 cannot begin a sequence
      // either.
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  if (!changed) return std::nullopt;
  return out;
}

}  // namespace quillamar::shell
