/*
 * Turns raw body bytes into UTF-8 text or JSON, with a few helpers for the values that result. A
 * byte order mark outranks the charset in the content type, and UTF-8 stands in when neither says
 * anything. Text that is already valid UTF-8 is copied or viewed as it is, while other input goes
 * through an ICU converter. The functions share no state, so they can be called in any order.
 */
#include "api_body.hpp"

#include <unicode/locid.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <memory>
#include <vector>

#include "base/codec.hpp"
#include "base/json_strict.hpp"
#include "base/text.hpp"

namespace quillamar {
namespace {

// The charset parameter of a media type (RFC 9110 section 8.3.1), unquoted; empty when absent.
std::string charset_of(std::string_view content_type) {
  size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    size_t next = rest.find(';');
    std::string_view param = rest.substr(0, next);
    size_t eq = param.find('=');
    if (eq != std::string_view::npos) {
      std::string name = ascii_lower(trim_unicode_ws(param.substr(0, eq)));
      std::string_view value = trim_unicode_ws(param.substr(eq + 1));
      // The size check keeps a lone quote from counting as both ends, where size() - 2 would wrap
      // around.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (name == "charset") return std::string(value);
    }
    // next is relative to rest, which starts one past pos. For "a;b=1;charset=x", pos 1 and next 3
    // give 5, the second semicolon.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return {};
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

std::string convert(std::string_view bytes, const char* charset) {
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> conv(ucnv_open(charset, &err));
  if (U_FAILURE(err) || !conv) {
    // An unknown charset falls back to UTF-8. ICU calls do nothing when handed a failed code, so
    // err is reset first.
    err = U_ZERO_ERROR;
    conv.reset(ucnv_open("UTF-8", &err));
  }
  // Substitution with U+FFFD for every malformed sequence (ICU's default to-Unicode callback).
  icu::UnicodeString text(bytes.data(), static_cast<int32_t>(bytes.size()), conv.get(), err);
  std::string out;
  text.toUTF8String(out);
  return out;
}

bool has_bom(std::string_view bytes) {
  return bytes.starts_with("\xEF\xBB\xBF") || bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF");
}

bool names_utf8(const std::string& charset) {
  const std::string c = ascii_lower(charset);
  return c.empty() || c == "utf-8" || c == "utf8";
}

}  // namespace

std::string decode_body_text(std::string_view bytes, const std::optional<std::string>& content_type) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return convert(bytes.substr(3), "UTF-8");
  if (bytes.starts_with("\xFF\xFE")) return convert(bytes.substr(2), "UTF-16LE");
  if (bytes.starts_with("\xFE\xFF")) return convert(bytes.substr(2), "UTF-16BE");
  std::string charset = content_type ? charset_of(*content_type) : std::string();
  // Valid UTF-8 decodes to itself: no round trip through UTF-16 for the usual answer.
  if (names_utf8(charset) && !utf8_error(bytes)) return std::string(bytes);
  return convert(bytes, charset.empty() ? "UTF-8" : charset.c_str());
}

// Returns a view into bytes, valid only as long as the caller's buffer. nullopt means the bytes
// can't be used directly as JSON text, for example because of a byte order mark or another
// charset.
std::optional<std::string_view> utf8_json_text(std::string_view bytes, const std::optional<std::string>& content_type) {
  if (has_bom(bytes) || !names_utf8(content_type ? charset_of(*content_type) : std::string())) return std::nullopt;
  if (utf8_error(bytes) || trim_unicode_ws(bytes).empty() || !OrderedJson::accept(bytes)) return std::nullopt;
  return bytes;
}

Result<Json> strict_body_value(std::string_view bytes) {
  if (auto bad = utf8_error(bytes)) return fail(*bad);
  Json v = parse_json_value(bytes);
  // Only invalid UTF-8 is an error; a discarded parse becomes an empty object.
  if (v.is_discarded()) return Json::object();
  return v;
}

Json mark_ok(Json value, long status) {
  // Overwrites an existing "ok"; arrays and scalars pass through unchanged.
  if (value.is_object()) value["ok"] = is_success(status);
  return value;
}

std::string unicode_upper(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the system language. Length can change: "ß"
  // becomes "SS".
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace quillamar
