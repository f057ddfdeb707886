/*
 * Reads the chat store's JSON records from text and turns records back into JSON. Each public read
 * function goes through read_whole, which runs a Reader over the text, fills the record by way of
 * read_struct, read_list and read_map, and then demands the end of the text. Parsing methods
 * return false on failure, and the error text stays in the Reader until read_whole passes it on.
 * The cursor i_ is shared by all of them, so each must leave it exactly behind what it consumed.
 * Writing goes through the to_ordered overloads, which fix the field order, and then pretty_text
 * or compact_text.
 */
#include "lib/chat_records.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <system_error>

namespace quillamar {

namespace {

// A strict, position-reporting reader for the store records. Errors raised by a record
// (missing/duplicate field, wrong length or type) take the position reached when the enclosing
// value ends, because a record is checked only once it is read whole; syntax errors take the position where they
// were found. The column is the number of bytes read on the line.
// It stays beside the shared strict JSON reader (base/json_strict.hpp) on purpose: it reads the
// typed records straight from the text, and its error texts name the field, the expected shape and
// the line and column, which a parsed document no longer knows.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  std::string_view s_;
  // Offset of the next unread byte. It does not pass s_.size(), which the subtraction in hex4
  // relies on.
  size_t i_ = 0;
  // Counts down for each open list or object in compound, which fails on reaching 0, so 127 levels
  // can be open and the 128th is refused.
  int remaining_depth_ = 128;
  std::string err_;
  // Tells whether err_ already ends with a line and column, so that enclosing values do not add a
  // second position.
  bool positioned_ = false;

  size_t size() const { return s_.size(); }
  std::optional<unsigned char> peek() const {
    if (i_ < s_.size()) return static_cast<unsigned char>(s_[i_]);
    return std::nullopt;
  }
  std::optional<unsigned char> ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++i_;
    }
    return peek();
  }
  std::optional<unsigned char> next() {
    if (i_ < s_.size()) return static_cast<unsigned char>(s_[i_++]);
    return std::nullopt;
  }

  std::string position_text(size_t idx) const {
    size_t line = 1, start = 0;
    for (size_t k = 0; k < idx; ++k)
      if (s_[k] == '\n') {
        ++line;
        start = k + 1;
      }
    return " at line " + std::to_string(line) + " column " + std::to_string(idx - start);
  }
  // Returns false, as the other error helpers do, so that a caller can report and fail in one
  // return statement.
  bool error_at(std::string_view code, size_t idx) {
    err_ = std::string(code) + position_text(idx);
    positioned_ = true;
    return false;
  }
  bool error(std::string_view code) { return error_at(code, i_); }
  // For a byte that was looked at but not consumed: the column counts that byte too. At the end of
  // the text there is none, so the position is held to the size.
  bool peek_error(std::string_view code) { return error_at(code, std::min(s_.size(), i_ + 1)); }
  bool custom(std::string msg) {
    err_ = std::move(msg);
    positioned_ = false;
    return false;
  }
  // Adds the position only once. A second call on the way out through the enclosing values leaves
  // the text alone.
  bool fix_position() {
    if (!positioned_) {
      err_ += position_text(i_);
      positioned_ = true;
    }
    return false;
  }

  // ---- scalars ----

  bool parse_ident(std::string_view rest) {
    // The caller has already consumed the first letter, so "null" arrives here as "ull".
    for (char want : rest) {
      auto c = next();
      if (!c) return error("EOF while parsing a value");
      if (*c != static_cast<unsigned char>(want)) return error("expected ident");
    }
    return true;
  }

  bool hex4(uint32_t& out) {
    if (s_.size() - i_ < 4) {
      // Moves to the end first so that the error names the end of the text rather than the start
      // of the escape.
      i_ = s_.size();
      return error("EOF while parsing a string");
    }
    out = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (v < 0) return error("invalid escape");
      out = out << 4 | static_cast<uint32_t>(v);
    }
    return true;
  }

  // Writes one code point as one to four bytes. For 0x20AC the third branch gives E2, 82, AC.
  // Surrogate values must not get here; parse_str joins or rejects them before the call.
  static void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // After the opening quote. `out` may be null when the text is skipped (escapes are then only
  // checked for form).
  bool parse_str(std::string* out) {
    for (;;) {
      size_t start = i_;
      while (i_ < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      // Copies the run of plain characters in one step. Bytes from 0x80 up belong to such a run
      // and are taken over as they are.
      if (out) out->append(s_.substr(start, i_ - start));
      if (i_ == s_.size()) return error("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return error("control character (\\u0000-\\u001F) found while parsing a string");
      auto e = next();
      if (!e) return error("EOF while parsing a string");
      switch (*e) {
        case '"': if (out) *out += '"'; break;
        case '\\': if (out) *out += '\\'; break;
        case '/': if (out) *out += '/'; break;
        case 'b': if (out) *out += '\b'; break;
        case 'f': if (out) *out += '\f'; break;
        case 'n': if (out) *out += '\n'; break;
        case 'r': if (out) *out += '\r'; break;
        case 't': if (out) *out += '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          // In skipped text the four hex digits are checked, but not whether surrogates form a
          // pair.
          if (!out) break;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ >= s_.size()) return error("EOF while parsing a string");
            if (s_[i_] != '\\') {
              ++i_;
              return error("unexpected end of hex escape");
            }
            ++i_;
            if (i_ >= s_.size()) return error("EOF while parsing a string");
            if (s_[i_] != 'u') {
              ++i_;
              return error("unexpected end of hex escape");
            }
            ++i_;
            uint32_t lo = 0;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return error("lone leading surrogate in hex escape");
            // Each half carries ten bits. D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200, which
            // is 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          put_utf8(*out, cp);
          break;
        }
        default:
          return error("invalid escape");
      }
    }
  }

  // The kind tells which one of u, i and f holds the value; the other two keep their defaults.
  struct Number {
    enum Kind { U64, I64, F64 } kind = U64;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
  };

  // At the first digit (after a consumed "-" when !positive).
  bool parse_number(bool positive, size_t start, Number& out) {
    auto c = next();
    if (!c) return error("EOF while parsing a value");
    bool is_float = false;
    bool overflow = false;
    uint64_t sig = 0;
    if (*c == '0') {
      auto p = peek();
      // A zero may not be followed by another digit, so "01" fails on the 1, while "0", "0.5" and
      // "0e1" go on.
      if (p && *p >= '0' && *p <= '9') return peek_error("invalid number");
    } else if (*c >= '1' && *c <= '9') {
      sig = *c - '0';
      for (auto p = peek(); p && *p >= '0' && *p <= '9'; p = peek()) {
        uint64_t d = *p - '0';
        // Tests before multiplying, since the unsigned product would wrap unnoticed. With sig at
        // 1844674407370955161 a next digit of 5 still fits and a 6 does not. After an overflow sig
        // is no longer used; the number is read again from its text below.
        if (sig > (UINT64_MAX - d) / 10) overflow = true;
        else sig = sig * 10 + d;
        ++i_;
      }
    } else {
      return error("invalid number");
    }
    auto digits = [&]() -> bool {
      bool any = false;
      for (auto p = peek(); p && *p >= '0' && *p <= '9'; p = peek()) {
        any = true;
        ++i_;
      }
      // At least one digit is needed after the point or the exponent, so "1." and "1e+" fail here.
      if (!any) return peek() ? peek_error("invalid number") : peek_error("EOF while parsing a value");
      return true;
    };
    if (peek() == '.') {
      ++i_;
      is_float = true;
      if (!digits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      is_float = true;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!digits()) return false;
    }
    if (!is_float && !overflow) {
      if (positive) {
        out.kind = Number::U64;
        out.u = sig;
        return true;
      }
      // "-0" and magnitudes beyond i64 are floating point.
      if (sig != 0 && sig <= static_cast<uint64_t>(INT64_MAX) + 1) {
        out.kind = Number::I64;
        // Negates in unsigned arithmetic, where the lowest value works too: for a magnitude of
        // 2^63 the subtraction gives 2^63 again, which converts to INT64_MIN.
        out.i = static_cast<int64_t>(0 - sig);
        return true;
      }
    }
    // strtod needs a terminated string, which a view into the text is not. The copy begins at
    // start, so it includes the minus sign.
    std::string text(s_.substr(start, i_ - start));
    out.kind = Number::F64;
    out.f = std::strtod(text.c_str(), nullptr);
    // Too large an exponent, as in 1e400, yields infinity, and JSON has no way to write that.
    if (std::isinf(out.f)) return error("number out of range");
    return true;
  }

  // A value of a kind the field did not expect, described for "invalid type: ...".
  bool peek_invalid_type(std::string_view expected) {
    auto p = ws();
    if (!p) return peek_error("EOF while parsing a value");
    std::string found;
    // Scalars are read to their end so that the message can quote them, and a syntax error inside
    // one is reported instead of the type error. Lists and objects are only named, which leaves
    // the cursor on their opening bracket.
    switch (*p) {
      case 'n': ++i_; if (!parse_ident("ull")) return false; found = "null"; break;
      case 't': ++i_; if (!parse_ident("rue")) return false; found = "boolean `true`"; break;
      case 'f': ++i_; if (!parse_ident("alse")) return false; found = "boolean `false`"; break;
      case '"': {
        ++i_;
        std::string s;
        if (!parse_str(&s)) return false;
        found = "string \"" + s + "\"";
        break;
      }
      case '[': found = "sequence"; break;
      case '{': found = "map"; break;
      default: {
        if (*p != '-' && !(*p >= '0' && *p <= '9')) return peek_error("expected value");
        size_t start = i_;
        bool positive = *p != '-';
        if (!positive) ++i_;
        Number n;
        if (!parse_number(positive, start, n)) return false;
        found = describe(n);
      }
    }
    custom("invalid type: " + found + ", expected " + std::string(expected));
    // The result is false on every path, so callers can return this call directly.
    return fix_position();
  }

  static std::string float_text(double v) {
    // Shortest round-trip digits, written with a decimal point or as d.ddde±X past 16 places.
    char buf[64];
    // The scientific form is taken apart into sign, digits and exponent, and then laid out again.
    // 1.5 becomes digits "15" with exponent 0, so the decimal point stands after kk = 1 digits.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    bool neg = sci[0] == '-';
    if (neg) sci.erase(0, 1);
    size_t e = sci.find('e');
    std::string digits = sci.substr(0, e);
    int exp = std::stoi(sci.substr(e + 1));
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    int len = static_cast<int>(digits.size());
    int kk = exp + 1;  // position of the decimal point
    std::string out = neg ? "-" : "";
    if (kk >= len && kk <= 16) {
      // Whole numbers are filled with zeros and marked as floating point: 100 has the digit "1"
      // and kk 3, which gives "100.0".
      out += digits + std::string(static_cast<size_t>(kk - len), '0') + ".0";
    } else if (kk > 0 && kk <= 16) {
      out += digits.substr(0, static_cast<size_t>(kk)) + "." + digits.substr(static_cast<size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
      // Small values stay in plain form down to kk -4: 0.00001 is written out in full, and
      // 0.000001 becomes "1e-6".
      out += "0." + std::string(static_cast<size_t>(-kk), '0') + digits;
    } else {
      out += digits.substr(0, 1);
      if (len > 1) out += "." + digits.substr(1);
      // The exponent has no plus sign and no padding, so 1e+20 from to_chars comes out as "1e20".
      out += "e" + std::to_string(kk - 1);
    }
    return out;
  }

  static std::string describe(const Number& n) {
    switch (n.kind) {
      case Number::U64: return "integer `" + std::to_string(n.u) + "`";
      case Number::I64: return "integer `" + std::to_string(n.i) + "`";
      default: return "floating point `" + float_text(n.f) + "`";
    }
  }

  // ---- skipping a value of any shape, without recursion ----

  bool ignore_value() {
    // The innermost open bracket is kept in enclosing and the outer ones on the stack. Nesting
    // costs one character per level here instead of a call frame, and it does not count against
    // remaining_depth_.
    std::string stack;  // enclosing frames, '[' or '{'
    std::optional<char> enclosing;
    for (;;) {
      // Each round reads one value, or the opening of one, and then moves on to the next. In
      // [1,{"a":2}] the rounds begin at "[", 1, "{" and 2. After the 2 the inner loop closes "}",
      // takes "[" back from the stack, closes "]" and returns.
      auto p = ws();
      if (!p) return peek_error("EOF while parsing a value");
      std::optional<char> frame;
      switch (*p) {
        case 'n': ++i_; if (!parse_ident("ull")) return false; break;
        case 't': ++i_; if (!parse_ident("rue")) return false; break;
        case 'f': ++i_; if (!parse_ident("alse")) return false; break;
        case '"': ++i_; if (!parse_str(nullptr)) return false; break;
        case '[':
        case '{':
          if (enclosing) stack += *enclosing;
          enclosing.reset();
          ++i_;
          frame = static_cast<char>(*p);
          break;
        default: {
          if (*p != '-' && !(*p >= '0' && *p <= '9')) return peek_error("expected value");
          size_t start = i_;
          bool positive = *p != '-';
          if (!positive) ++i_;
          Number n;
          if (!parse_number(positive, start, n)) return false;
        }
      }
      bool accept_comma;
      char f;
      if (frame) {
        // Right after an opening bracket either the closing one or a first item may follow, but no
        // comma.
        accept_comma = false;
        f = *frame;
      } else if (enclosing) {
        accept_comma = true;
        f = *enclosing;
        enclosing.reset();
      } else if (!stack.empty()) {
        accept_comma = true;
        f = stack.back();
        stack.pop_back();
      } else {
        return true;
      }
      for (;;) {
        auto q = ws();
        if (q == ',' && accept_comma) {
          // The comma commits to another item, so "[1,]" fails in the next round with "expected
          // value" at the bracket.
          ++i_;
          break;
        }
        if ((q == ']' && f == '[') || (q == '}' && f == '{')) {
          ++i_;
          if (stack.empty()) return true;
          // The closed list or object was itself a value in the outer frame, so a comma or another
          // closing bracket may follow.
          f = stack.back();
          stack.pop_back();
          accept_comma = true;
          continue;
        }
        if (!q) return peek_error(f == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
        if (accept_comma) return peek_error(f == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        break;
      }
      // An object's key and colon are consumed here, so that the next round begins at a value for
      // both kinds of frame.
      if (f == '{') {
        auto q = ws();
        if (!q) return peek_error("EOF while parsing an object");
        if (*q != '"') return peek_error("key must be a string");
        ++i_;
        if (!parse_str(nullptr)) return false;
        q = ws();
        if (!q) return peek_error("EOF while parsing an object");
        if (*q != ':') return peek_error("expected `:`");
        ++i_;
      }
      enclosing = f;
    }
  }

  // ---- typed values ----

  bool read_string(std::string& out) {
    auto p = ws();
    if (!p) return peek_error("EOF while parsing a value");
    if (*p != '"') return peek_invalid_type("a string");
    ++i_;
    out.clear();
    return parse_str(&out);
  }

  bool read_opt_string(std::optional<std::string>& out) {
    // Null clears the value and counts as success, which gives it the same result as a field that
    // is missing from a fresh record.
    if (ws() == 'n') {
      ++i_;
      if (!parse_ident("ull")) return false;
      out.reset();
      return true;
    }
    std::string s;
    if (!read_string(s)) return false;
    out = std::move(s);
    return true;
  }

  bool read_u64(uint64_t& out) {
    auto p = ws();
    if (!p) return peek_error("EOF while parsing a value");
    if (*p != '-' && !(*p >= '0' && *p <= '9')) return peek_invalid_type("u64");
    size_t start = i_;
    bool positive = *p != '-';
    if (!positive) ++i_;
    Number n;
    if (!parse_number(positive, start, n)) return false;
    if (n.kind == Number::U64) {
      out = n.u;
      return true;
    }
    // A negative integer has the right type but the wrong range, so -5 is an invalid value. A
    // number such as 1.0, or one too large for 64 bits, arrives as floating point and is an
    // invalid type.
    if (n.kind == Number::I64) custom("invalid value: " + describe(n) + ", expected u64");
    else custom("invalid type: " + describe(n) + ", expected u64");
    return fix_position();
  }

  // Called when no further item is expected, so anything but the closing bracket is an error. The
  // comma is consumed to tell "[1,]" from a list with too many elements.
  bool end_seq() {
    auto p = ws();
    if (p == ']') {
      ++i_;
      return true;
    }
    if (p == ',') {
      ++i_;
      return ws() == ']' ? peek_error("trailing comma") : peek_error("trailing characters");
    }
    if (p) return peek_error("trailing characters");
    return peek_error("EOF while parsing a list");
  }

  bool end_map() {
    auto p = ws();
    if (p == '}') {
      ++i_;
      return true;
    }
    if (p == ',') return peek_error("trailing comma");
    if (p) return peek_error("trailing characters");
    return peek_error("EOF while parsing an object");
  }

  // The item protocol of a list or an object (close is ']' or '}'): returns 1 with the cursor on
  // the next item, 0 at the closing bracket, -1 on error.
  int next_item(char close, bool& first) {
    const bool list = close == ']';
    auto p = ws();
    if (!p) return peek_error(list ? "EOF while parsing a list" : "EOF while parsing an object"), -1;
    // The closing bracket is left unread, because compound consumes it through end_seq or end_map.
    if (*p == static_cast<unsigned char>(close)) return 0;
    if (*p == ',' && !first) {
      ++i_;
      p = ws();
    } else if (!first) {
      return peek_error(list ? "expected `,` or `]`" : "expected `,` or `}`"), -1;
    }
    // From the second item on a comma is required. One before the first item is not treated as a
    // separator; it is left under the cursor for the item's own reader to reject.
    first = false;
    if (!p) return peek_error("EOF while parsing a value"), -1;
    if (*p == static_cast<unsigned char>(close)) return peek_error("trailing comma"), -1;
    return 1;
  }
  int next_element(bool& first) { return next_item(']', first); }

  // As next_item for an object, then reads the key.
  int next_key(bool& first, std::string& key) {
    int r = next_item('}', first);
    if (r <= 0) return r;
    // The cursor stands on the item but nothing of it has been read, so the quote has to be
    // consumed before parse_str.
    if (peek() != '"') return peek_error("key must be a string"), -1;
    ++i_;
    key.clear();
    return parse_str(&key) ? 1 : -1;
  }

  bool colon() {
    auto p = ws();
    if (p == ':') {
      ++i_;
      return true;
    }
    return p ? peek_error("expected `:`") : peek_error("EOF while parsing an object");
  }

  // Opens "[" or "{" with the depth check; then runs `visit`, closes with end_seq/end_map and
  // positions an error raised by the visitor where the value ended.
  template <class Visit>
  bool compound(char open, std::string_view expected, Visit visit) {
    auto p = ws();
    if (!p) return peek_error("EOF while parsing a value");
    if (*p != static_cast<unsigned char>(open)) return peek_invalid_type(expected);
    if (--remaining_depth_ == 0) return peek_error("recursion limit exceeded");
    ++i_;
    bool ok = visit();
    ++remaining_depth_;
    if (!ok) {
      std::string saved = err_;
      bool pos = positioned_;
      if (open == '[') end_seq(); else end_map();
      err_ = saved;
      positioned_ = pos;
      return fix_position();
    }
    if (!(open == '[' ? end_seq() : end_map())) return false;
    return true;
  }

  template <class Elem>
  bool read_list(std::vector<Elem>& out, const std::function<bool(Reader&, Elem&)>& read_elem) {
    out.clear();
    return compound('[', "a sequence", [&] {
      bool first = true;
      for (;;) {
        int r = next_element(first);
        if (r < 0) return false;
        if (r == 0) return true;
        // A fresh element for each round, so optional fields that are missing cannot keep a value
        // from the element before.
        Elem e;
        if (!read_elem(*this, e)) return false;
        out.push_back(std::move(e));
      }
    });
  }

  template <class V>
  bool read_map(std::map<std::string, V>& out, const std::function<bool(Reader&, V&)>& read_val) {
    out.clear();
    return compound('{', "a map", [&] {
      bool first = true;
      std::string key;
      for (;;) {
        int r = next_key(first, key);
        if (r < 0) return false;
        if (r == 0) return true;
        if (!colon()) return false;
        V v;
        if (!read_val(*this, v)) return false;
        out[key] = std::move(v);  // a repeated map key keeps its last value
      }
    });
  }

  // Describes one field by its JSON name and the function that reads its value. The functions
  // capture the target record by reference, so a list of fields must not outlive the read_struct
  // call it is made for.
  struct Field {
    std::string_view name;
    std::function<bool(Reader&)> read;
    bool optional = false;         // may be missing (or null) in the object form
    bool omissible_in_seq = false;  // may be left off at the end of the array form
  };

  // Accepts a record either as an object with named fields or as an array whose elements follow
  // the order of fields. That order is therefore part of the format and must not be changed.
  bool read_struct(std::string_view name, std::vector<Field> fields) {
    const std::string expected = "struct " + std::string(name);
    auto p = ws();
    if (!p) return peek_error("EOF while parsing a value");
    if (*p == '[') {
      const std::string with = expected + " with " + std::to_string(fields.size()) +
                               (fields.size() == 1 ? " element" : " elements");
      return compound('[', expected, [&] {
        bool first = true;
        for (size_t k = 0; k < fields.size(); ++k) {
          int r = next_element(first);
          if (r < 0) return false;
          if (r == 0) {
            // Keeps going so that each remaining field is checked too; the bracket is still unread
            // and gives 0 again. ["a","b"] as a Channel stops at k = 2 with "invalid length 2,
            // expected struct Channel with 3 elements". Elements beyond the last field are refused
            // by end_seq.
            if (fields[k].omissible_in_seq) continue;
            return custom("invalid length " + std::to_string(k) + ", expected " + with);
          }
          if (!fields[k].read(*this)) return false;
        }
        return true;
      });
    }
    return compound('{', expected, [&] {
      std::vector<bool> seen(fields.size(), false);
      bool first = true;
      std::string key;
      for (;;) {
        int r = next_key(first, key);
        if (r < 0) return false;
        if (r == 0) break;
        size_t k = 0;
        while (k < fields.size() && fields[k].name != key) ++k;
        if (k == fields.size()) {
          // A field this program does not know is checked for syntax and dropped, so it will be
          // gone when the record is written again.
          if (!colon() || !ignore_value()) return false;
          continue;
        }
        // Known fields may appear once only, unlike the keys in read_map, where the last one wins.
        if (seen[k]) return custom("duplicate field `" + std::string(key) + "`");
        seen[k] = true;
        if (!colon() || !fields[k].read(*this)) return false;
      }
      for (size_t k = 0; k < fields.size(); ++k)
        if (!seen[k] && !fields[k].optional) return custom("missing field `" + std::string(fields[k].name) + "`");
      return true;
    });
  }

  bool end() {
    if (ws()) return peek_error("trailing characters");
    return true;
  }
};

using F = Reader::Field;

// The icon may be missing from the object form, but the array form has to state it, if only as
// null, because omissible_in_seq stays false.
bool read_server(Reader& r, Server& s) {
  return r.read_struct("Server", {
                                     {"id", [&](Reader& x) { return x.read_string(s.id); }},
                                     {"name", [&](Reader& x) { return x.read_string(s.name); }},
                                     {"icon", [&](Reader& x) { return x.read_opt_string(s.icon); }, true},
                                 });
}

bool read_channel(Reader& r, Channel& c) {
  return r.read_struct("Channel", {
                                      {"id", [&](Reader& x) { return x.read_string(c.id); }},
                                      {"name", [&](Reader& x) { return x.read_string(c.name); }},
                                      {"channel_type", [&](Reader& x) { return x.read_string(c.channel_type); }},
                                  });
}

// The two image fields may be missing in both forms, so an array of just author, text and
// timestamp is a complete message.
bool read_message(Reader& r, ChatMessage& m) {
  return r.read_struct(
      "ChatMessage",
      {
          {"author", [&](Reader& x) { return x.read_string(m.author); }},
          {"text", [&](Reader& x) { return x.read_string(m.text); }},
          {"timestamp", [&](Reader& x) { return x.read_u64(m.timestamp); }},
          {"image", [&](Reader& x) { return x.read_opt_string(m.image); }, true, true},
          {"image_filename", [&](Reader& x) { return x.read_opt_string(m.image_filename); }, true, true},
      });
}

bool read_channel_list(Reader& r, ChannelList& l) { return r.read_list<Channel>(l, read_channel); }
bool read_message_list_value(Reader& r, MessageList& l) { return r.read_list<ChatMessage>(l, read_message); }

template <class T>
Result<T> read_whole(std::string_view text, const std::function<bool(Reader&, T&)>& read) {
  Reader r(text);
  T value;
  // Checks the end only after a successful read, so the first error is the one reported. A partly
  // filled value is dropped with the failure.
  if (!read(r, value) || !r.end()) return fail(r.err_);
  return value;
}

}  // namespace

// The field "servers" is required even when there are none: {"servers":[]} is the smallest text
// that reads as an empty set.
Result<ServersData> read_servers_data(std::string_view text) {
  return read_whole<ServersData>(text, [](Reader& r, ServersData& d) {
    return r.read_struct("ServersData",
                         {{"servers", [&](Reader& x) { return x.read_list<Server>(d.servers, read_server); }}});
  });
}

// Here "channels" is an object whose keys each lead to a list of channels, as in
// {"channels":{"k":[]}}. An empty list keeps its key.
Result<ChannelsData> read_channels_data(std::string_view text) {
  return read_whole<ChannelsData>(text, [](Reader& r, ChannelsData& d) {
    return r.read_struct("ChannelsData",
                         {{"channels", [&](Reader& x) { return x.read_map<ChannelList>(d.channels, read_channel_list); }}});
  });
}

Result<MessagesData> read_messages_data(std::string_view text) {
  return read_whole<MessagesData>(text, [](Reader& r, MessagesData& d) {
    return r.read_struct(
        "MessagesData",
        {{"channels", [&](Reader& x) { return x.read_map<MessageList>(d.channels, read_message_list_value); }}});
  });
}

// Reads a bare array of messages, without the object around it that read_messages_data expects.
Result<MessageList> read_message_list(std::string_view text) {
  return read_whole<MessageList>(text, read_message_list_value);
}

Result<NicknameData> read_nickname_data(std::string_view text) {
  return read_whole<NicknameData>(text, [](Reader& r, NicknameData& d) {
    return r.read_struct("NicknameData", {{"nickname", [&](Reader& x) { return x.read_string(d.nickname); }}});
  });
}

Result<InviteData> read_invite_data(std::string_view text) {
  return read_whole<InviteData>(text, [](Reader& r, InviteData& d) {
    // This name appears in error texts, so changing it changes what a caller sees for a bad
    // invitation.
    return r.read_struct("InviteDataStruct",
                         {
                             {"server", [&](Reader& x) { return read_server(x, d.server); }},
                             {"channels", [&](Reader& x) { return read_channel_list(x, d.channels); }},
                         });
  });
}

// ---- writing ----

OrderedJson to_ordered(const Server& s) {
  OrderedJson o = OrderedJson::object();
  o["id"] = s.id;
  o["name"] = s.name;
  // A missing icon is left out rather than written as null; read_server takes both as no icon.
  if (s.icon) o["icon"] = *s.icon;
  return o;
}

OrderedJson to_ordered(const Channel& c) {
  OrderedJson o = OrderedJson::object();
  o["id"] = c.id;
  o["name"] = c.name;
  o["channel_type"] = c.channel_type;
  return o;
}

OrderedJson to_ordered(const ChatMessage& m) {
  OrderedJson o = OrderedJson::object();
  o["author"] = m.author;
  o["text"] = m.text;
  // Stays an unsigned integer, which read_u64 needs when the text is read back.
  o["timestamp"] = m.timestamp;
  if (m.image) o["image"] = *m.image;
  if (m.image_filename) o["image_filename"] = *m.image_filename;
  return o;
}

namespace {
template <class T>
OrderedJson list_form(const std::vector<T>& list) {
  OrderedJson a = OrderedJson::array();
  for (const auto& x : list) a.push_back(to_ordered(x));
  return a;
}
template <class T>
OrderedJson map_form(const std::map<std::string, std::vector<T>>& map) {
  OrderedJson o = OrderedJson::object();
  // The map iterates in sorted key order, so equal contents give the same text no matter in which
  // order entries were added.
  for (const auto& [k, v] : map) o[k] = list_form(v);
  return o;
}
}  // namespace

OrderedJson to_ordered(const MessageList& list) { return list_form(list); }
OrderedJson to_ordered(const ChannelList& list) { return list_form(list); }
OrderedJson to_ordered(const std::vector<Server>& list) { return list_form(list); }
OrderedJson to_ordered(const ServersData& d) { return OrderedJson{{"servers", list_form(d.servers)}}; }
OrderedJson to_ordered(const ChannelsData& d) { return OrderedJson{{"channels", map_form(d.channels)}}; }
OrderedJson to_ordered(const MessagesData& d) { return OrderedJson{{"channels", map_form(d.channels)}}; }
OrderedJson to_ordered(const NicknameData& d) { return OrderedJson{{"nickname", d.nickname}}; }

// Indents by two spaces and leaves non-ASCII characters unescaped. With the replace handler, bytes
// that are not valid UTF-8 become U+FFFD, where the default handler would throw.
std::string pretty_text(const OrderedJson& v) {
  return v.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

// An indent of -1 puts everything on one line; the other settings match pretty_text.
std::string compact_text(const OrderedJson& v) {
  return v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// Goes through the ordered form so that the rule for leaving out the icon exists in one place.
Json to_value(const Server& s) { return Json(to_ordered(s)); }
Json to_value(const Channel& c) { return Json(to_ordered(c)); }

}  // namespace quillamar
