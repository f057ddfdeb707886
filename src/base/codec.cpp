/*
 * Converts bytes to and from Base64, checks or repairs UTF-8, and splits base64 data URLs. The
 * decode table is derived from the encoding alphabet at compile time, so the two directions cannot
 * drift apart. One UTF-8 scanner serves both the error report, which stops at the first fault, and
 * the lossy copy, which scans again after each fault. The data URL parser hands its payload to the
 * Base64 decoder and passes the error on.
 */
#include "base/codec.hpp"

#include <array>

namespace quillamar {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bytes outside the alphabet, '=' included, map to -1.
constexpr std::array<int8_t, 256> make_decode_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = make_decode_table();
}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  // The missing low bits are zero. "M" (0x4D) gives indexes 19 and 16, hence "TQ==".
  if (rest == 1) {
    uint32_t v = b(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = b(i) << 16 | b(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += '=';
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  // At most two '=' count as padding; a third stays in the body and is reported as an invalid
  // symbol.
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  const size_t body = text.size() - pad;
  // Symbols are checked before the length, so a text with both faults reports its first bad
  // symbol.
  for (size_t k = 0; k < body; ++k) {
    if (kDecode[static_cast<unsigned char>(text[k])] < 0)
      return fail("Invalid symbol " + std::to_string(static_cast<unsigned char>(text[k])) + ", offset " +
                  std::to_string(k) + ".");
  }
  // The length includes the padding, so "TQ" without its "==" is refused.
  if (text.size() % 4 != 0) return fail("Invalid input length.");
  std::string out;
  out.reserve(body / 4 * 3 + 2);
  // Old bits are never cleared from acc; they shift out at the top, and only the low ones are
  // read. For "TQ==", acc is 19 << 6 | 16 = 1232 with 12 bits; 1232 >> 4 is 77, 'M', and the 4
  // bits left are zero. "TR==" leaves a 1 there and fails.
  uint32_t acc = 0;
  int bits = 0;
  for (size_t k = 0; k < body; ++k) {
    acc = acc << 6 | static_cast<uint32_t>(kDecode[static_cast<unsigned char>(text[k])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  // Left-over bits of the last symbol must be zero, otherwise two texts would decode alike.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return fail("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[body - 1])) +
                ", offset " + std::to_string(body - 1) + ".");
  return out;
}

namespace {
// Scans from the start: how many bytes are valid, and the length of the bad sequence there
// (0 when the bytes end inside a sequence). Follows the maximal-subpart rule of Unicode 3.9.
struct Utf8Scan {
  size_t valid_up_to;
  int error_len;  // -1: all valid
};
Utf8Scan scan_utf8(std::string_view s) {
  const size_t n = s.size();
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  size_t i = 0;
  while (i < n) {
    const unsigned char c = at(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Stray continuation bytes, C0, C1 and F5 upwards cannot start a sequence and get width 0.
    int width = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (width == 0) return {i, 1};
    if (i + 1 >= n) return {i, 0};
    const unsigned char c1 = at(i + 1);
    // The second byte has a narrower range after four leads: E0 and F0 exclude overlong forms, ED
    // excludes surrogates, and F4 excludes values above U+10FFFF.
    bool ok1 = false;
    if (width == 2) ok1 = cont(c1);
    else if (width == 3)
      ok1 = (c == 0xE0) ? (c1 >= 0xA0 && c1 <= 0xBF) : (c == 0xED) ? (c1 >= 0x80 && c1 <= 0x9F) : cont(c1);
    else
      ok1 = (c == 0xF0) ? (c1 >= 0x90 && c1 <= 0xBF) : (c == 0xF4) ? (c1 >= 0x80 && c1 <= 0x8F) : cont(c1);
    if (!ok1) return {i, 1};
    for (int k = 2; k < width; ++k) {
      if (i + k >= n) return {i, 0};
      // The k bytes before this one form the bad sequence; this one is left for the next scan. E2
      // 82 41 gives length 2, and 41 survives as 'A'.
      if (!cont(at(i + k))) return {i, k};
    }
    i += static_cast<size_t>(width);
  }
  return {n, -1};
}
}  // namespace

std::optional<std::string> utf8_error(std::string_view s) {
  const Utf8Scan r = scan_utf8(s);
  if (r.error_len < 0) return std::nullopt;
  if (r.error_len == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(r.valid_up_to);
  return "invalid utf-8 sequence of " + std::to_string(r.error_len) + " bytes from index " + std::to_string(r.valid_up_to);
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  for (;;) {
    const Utf8Scan r = scan_utf8(s);
    out.append(s.substr(0, r.valid_up_to));
    if (r.error_len < 0) return out;
    // One U+FFFD stands for each bad sequence: 61 FF 62 becomes "a", U+FFFD, "b".
    out += "\xEF\xBF\xBD";
    if (r.error_len == 0) return out;
    // error_len is at least 1 here, so the text shrinks on every round and the loop ends.
    s.remove_prefix(r.valid_up_to + static_cast<size_t>(r.error_len));
  }
}

Result<std::pair<std::string, std::string>> parse_data_url(std::string_view text) {
  constexpr std::string_view kPrefix = "data:";
  constexpr std::string_view kMarker = ";base64,";
  if (!text.starts_with(kPrefix)) return fail("Ne data: URL");
  std::string_view rest = text.substr(kPrefix.size());
  // Everything before the first marker is returned unchanged as the type:
  // "data:text/plain;base64,TQ==" gives "text/plain" and "M".
  const size_t at = rest.find(kMarker);
  if (at == std::string_view::npos) return fail("Neteisingas data: formatas");
  auto bytes = base64_decode(rest.substr(at + kMarker.size()));
  if (!bytes) return fail("Base64: " + bytes.error());
  return std::pair{std::string(rest.substr(0, at)), std::move(*bytes)};
}

}  // namespace quillamar
