/*
 * Adds a content security policy to an HTML page before it is served and, when a local
 * configuration is given, a second configuration script. serve_page_document drives the work:
 * configuration scripts are tokenized into a map of service values, the map becomes a list of
 * origins, the page's inline scripts become hashes, and both lists go into the policy. A small
 * HTML scanner finds the scripts and the insertion points. It searches a lower-cased copy but
 * applies the offsets to the original text, so lowering must keep every byte in place.
 */
#include "shell/page_policy.hpp"

#include <QByteArray>
#include <QCryptographicHash>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace quillamar::shell {

namespace {

auto log() { return logger("quillamar_shell::assets"); }

// The GIF search service: its search API and the media hosts its answers point at.
constexpr const char* kGifServiceSources[] = {"https://api.giphy.com", "https://*.giphy.com"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// ---- the configuration script: just enough of a JavaScript tokenizer to find literals --------

struct Token {
  // kOpaqueString marks a literal whose run-time value may differ from its raw text. It matches
  // neither a key nor a plain value in read_service_config.
  enum Kind { kName, kString, kOpaqueString, kPunct } kind;
  std::string text;
};

bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

// Whitespace and comments leave no token, and anything that is not a name or a literal becomes one
// kPunct per character, so "=>" arrives as two tokens and a number as one per digit. For example,
// cfg.serverUrl = 'x'; gives name, '.', name, '=', string, ';'.
std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (is_space(c)) {
      ++i;
    } else if (s.substr(i, 2) == "//") {
      i = s.find('\n', i);
      // A line comment on the last line ends the scan; the tokens found so far are kept.
      if (i == std::string_view::npos) break;
    } else if (s.substr(i, 2) == "/*") {
      i = s.find("*/", i + 2);
      if (i == std::string_view::npos) break;
      i += 2;
    } else if (c == '\'' || c == '"' || c == '`') {
      // A literal with an escape, a substitution or a line break is not taken at face value.
      Token t{Token::kString, {}};
      size_t j = i + 1;
      for (; j < s.size() && s[j] != c; ++j) {
        if (s[j] == '\\') {
          t.kind = Token::kOpaqueString;
          // Steps over the escaped character so that an escaped quote does not close the literal.
          // After a backslash at the very end j equals the size, hence the bounds test before the
          // append below.
          ++j;
        } else if (s[j] == '\n' || (c == '`' && s.substr(j, 2) == "${")) {
          t.kind = Token::kOpaqueString;
        }
        if (j < s.size()) t.text += s[j];
      }
      if (j >= s.size()) t.kind = Token::kOpaqueString;  // unterminated
      out.push_back(std::move(t));
      i = j + 1;
    } else if (name_start(c)) {
      size_t j = i;
      while (j < s.size() && name_char(s[j])) ++j;
      out.push_back({Token::kName, std::string(s.substr(i, j - i))});
      i = j;
    } else {
      out.push_back({Token::kPunct, std::string(1, c)});
      ++i;
    }
  }
  return out;
}

bool is_service_key(const std::string& name) {
  return std::any_of(std::begin(kServiceConfigKeys), std::end(kServiceConfigKeys),
                     [&](const char* k) { return name == k; });
}

// An index past the end is simply false, so callers can look one or two tokens ahead without their
// own bounds check.
bool punct(const std::vector<Token>& t, size_t i, char c) {
  return i < t.size() && t[i].kind == Token::kPunct && t[i].text.size() == 1 && t[i].text[0] == c;
}

// ---- HTML: elements found by name, comments skipped ------------------------------------------

struct Element {
  size_t begin = 0;        // '<' of the start tag
  size_t open_end = 0;     // just after the start tag's '>'
  size_t close_begin = 0;  // '<' of the end tag (scripts only)
  size_t end = 0;          // just after the element
  std::string attrs;       // the start tag's attribute text, lower-cased
};

// The next start tag `<name` (case-insensitive) at or after `from`, outside comments.
std::optional<Element> next_tag(const std::string& low, size_t from, std::string_view name) {
  const std::string open = "<" + std::string(name);
  while (from < low.size()) {
    size_t tag = low.find(open, from);
    // Both searches start at the same place and the nearer hit decides: a comment that opens
    // before the tag hides whatever it contains, so the search resumes after its end. A comment
    // that never closes hides the rest of the document.
    size_t comment = low.find("<!--", from);
    if (tag == std::string::npos) return std::nullopt;
    if (comment != std::string::npos && comment < tag) {
      size_t close = low.find("-->", comment + 4);
      if (close == std::string::npos) return std::nullopt;
      from = close + 3;
      continue;
    }
    size_t after = tag + open.size();
    // The name has to end here. A search for "head" also hits "<header", where the next character
    // is 'e', and moves on.
    if (after < low.size() && !is_space(low[after]) && low[after] != '>' && low[after] != '/') {
      from = after;
      continue;
    }
    size_t gt = low.find('>', after);
    if (gt == std::string::npos) return std::nullopt;
    Element e;
    e.begin = tag;
    e.open_end = gt + 1;
    e.attrs = low.substr(after, gt - after);
    e.end = e.open_end;
    return e;
  }
  return std::nullopt;
}

std::optional<Element> next_script(const std::string& low, size_t from) {
  auto e = next_tag(low, from, "script");
  if (!e) return std::nullopt;
  // The end tag is searched for directly, without skipping comments, because script content is raw
  // text in which a comment opener does not hide the end tag. With no end tag the result is
  // nullopt, which callers take as the end of their search.
  size_t close = low.find("</script", e->open_end);
  if (close == std::string::npos) return std::nullopt;
  size_t gt = low.find('>', close);
  e->close_begin = close;
  e->end = gt == std::string::npos ? low.size() : gt + 1;
  return e;
}

// The value of attribute `name` in lower-cased attribute text, nullopt when absent.
std::optional<std::string> attribute(const std::string& attrs, std::string_view name) {
  // Reads one name and optional value per round and returns at the first match, so a repeated
  // attribute keeps its first value. An attribute without a value yields an empty string, not
  // nullopt: a bare src still counts as present.
  size_t i = 0;
  while (i < attrs.size()) {
    while (i < attrs.size() && (is_space(attrs[i]) || attrs[i] == '/')) ++i;
    size_t n = i;
    while (n < attrs.size() && !is_space(attrs[n]) && attrs[n] != '=' && attrs[n] != '/') ++n;
    std::string_view key(attrs.data() + i, n - i);
    while (n < attrs.size() && is_space(attrs[n])) ++n;
    std::string value;
    if (n < attrs.size() && attrs[n] == '=') {
      ++n;
      while (n < attrs.size() && is_space(attrs[n])) ++n;
      if (n < attrs.size() && (attrs[n] == '"' || attrs[n] == '\'')) {
        const char q = attrs[n];
        size_t close = attrs.find(q, n + 1);
        // A quote that is never closed takes the rest of the text as the value; n then ends up
        // past the size, which ends the loop.
        if (close == std::string::npos) close = attrs.size();
        value = attrs.substr(n + 1, close - n - 1);
        n = close + 1;
      } else {
        size_t v = n;
        while (n < attrs.size() && !is_space(attrs[n])) ++n;
        value = attrs.substr(v, n - v);
      }
    }
    if (key == name) return value;
    if (n == i) ++n;
    i = n;
  }
  return std::nullopt;
}

// Returns the hash without the single quotes a policy needs; content_security_policy adds them.
// The browser compares digests, so a single differing byte would block the script.
std::string sha256_source(std::string_view text) {
  // The parser turns CR LF and lone CR into LF before the script engine (and the hash check)
  // sees the text.
  std::string norm;
  norm.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      norm += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      norm += text[i];
    }
  }
  QByteArray digest = QCryptographicHash::hash(QByteArray(norm.data(), static_cast<qsizetype>(norm.size())),
                                               QCryptographicHash::Sha256);
  return "sha256-" + digest.toBase64().toStdString();
}

// Works character by character, so the '&' of an entity just written is not escaped again. Single
// quotes stay as they are, because the value is placed between double quotes.
std::string attribute_escaped(std::string_view s) {
  std::string r;
  for (char c : s) {
    if (c == '&') r += "&amp;";
    else if (c == '"') r += "&quot;";
    else if (c == '<') r += "&lt;";
    else r += c;
  }
  return r;
}

// Drops the query and fragment first, so "/config.js?v=3" matches. Other directories do not:
// "/app/config.js" is refused.
bool is_config_js(std::string src) {
  src = src.substr(0, src.find_first_of("?#"));
  return src == "/config.js" || src == "config.js" || src == "./config.js";
}

}  // namespace

std::optional<std::string> read_page_config_local() {
  const char* path = std::getenv(kPageConfigLocalEnv);
  if (!path || !*path) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    log()->warn("[assets] the local page configuration {} cannot be read", path);
    return std::nullopt;
  }
  std::ostringstream ss;
  // An empty file inserts nothing and sets only the failbit of ss, so the result is an empty
  // string rather than nullopt, and the page still gets the local script element.
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

void read_service_config(std::string_view script, std::map<std::string, std::string>& values) {
  const std::vector<Token> t = tokenize(script);
  for (size_t i = 0; i + 1 < t.size(); ++i) {
    const bool named = t[i].kind == Token::kName || t[i].kind == Token::kString;
    if (!named || !is_service_key(t[i].text)) continue;
    // A bare name counts only as a member or an object key, or as the first token. In "const
    // serverUrl = 'x'" the preceding token is a name, so that local variable is ignored.
    if (i > 0 && t[i].kind == Token::kName && !punct(t, i - 1, '.') && !punct(t, i - 1, '{') &&
        !punct(t, i - 1, ','))
      continue;
    const bool colon = punct(t, i + 1, ':');
    // `=` but not `==`, `===` or `=>`.
    const bool assign = punct(t, i + 1, '=') && !punct(t, i + 2, '=') && !punct(t, i + 2, '>');
    // A mere read of the key, such as passing it to a function, leaves the map as it is.
    if (!colon && !assign) continue;
    const size_t v = i + 2;
    const bool plain = v < t.size() && t[v].kind == Token::kString &&
                       (v + 1 == t.size() || punct(t, v + 1, ',') || punct(t, v + 1, ';') ||
                        punct(t, v + 1, '}') || punct(t, v + 1, ')'));
    if (plain) {
      values[t[i].text] = t[v].text;
    } else {
      // The map may already hold a value from an earlier script, and that one goes as well.
      values.erase(t[i].text);
    }
  }
}

std::optional<std::string> service_origin(std::string_view url) {
  auto parsed = parse_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->has_userinfo()) return std::nullopt;
  const boost::urls::url_view u = *parsed;
  const std::string scheme = ascii_lower(u.scheme());
  if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss") return std::nullopt;
  const std::string_view host = u.encoded_host();
  if (host.empty()) return std::nullopt;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      break;
    case boost::urls::host_type::name:
      // RFC 3986 names admit escapes and sub-delimiters ("*", "'", ";"): a source list does not.
      if (host.front() == '.' || host.front() == '-') return std::nullopt;
      for (char c : host)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return std::nullopt;
      break;
    default:
      return std::nullopt;
  }
  std::string origin = scheme + "://" + ascii_lower(host);
  if (u.has_port()) {
    const std::string_view port = u.port();
    // A port can be present yet empty, as in "host:". port_number gives 0 for a value that does
    // not fit 16 bits, so 70000 is refused along with 0.
    if (port.empty() || port.size() > 5 || u.port_number() == 0) return std::nullopt;
    origin += ":" + std::string(port);
  }
  return origin;
}

std::vector<std::string> service_sources(const std::map<std::string, std::string>& values) {
  std::vector<std::string> out;
  auto add = [&](std::string s) {
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  };
  for (const char* key : kServiceConfigKeys) {
    auto it = values.find(key);
    // An empty value is skipped without a warning, so a later configuration can switch a service
    // off by assigning ''.
    if (it == values.end() || it->second.empty()) continue;
    auto origin = service_origin(it->second);
    if (!origin) {
      log()->warn("[assets] page configuration {} is not a service address; the policy leaves it out", key);
      continue;
    }
    static const std::pair<std::string_view, std::string_view> kCounterpart[] = {
        {"http://", "ws://"}, {"https://", "wss://"}, {"ws://", "http://"}, {"wss://", "https://"}};
    add(*origin);
    for (auto [from, to] : kCounterpart) {
      if (origin->starts_with(from)) {
        add(std::string(to) + origin->substr(from.size()));
        break;
      }
    }
  }
  return out;
}

std::vector<std::string> inline_script_hashes(std::string_view html) {
  const std::string low = ascii_lower(html);
  std::vector<std::string> out;
  for (size_t from = 0;;) {
    auto e = next_script(low, from);
    if (!e) break;
    // The hashed text is cut from html, not from the lower-cased copy, because the digest depends
    // on letter case.
    if (!attribute(e->attrs, "src")) out.push_back(sha256_source(html.substr(e->open_end, e->close_begin - e->open_end)));
    from = e->end;
  }
  return out;
}

std::string content_security_policy(const std::vector<std::string>& script_hashes,
                                    const std::vector<std::string>& service_sources) {
  std::string scripts = "'self'";
  // Hashes and keywords stand in single quotes in a policy, while origins are written bare.
  // Sources are joined by spaces and directives by semicolons, so a source containing either would
  // change the policy's structure; service_origin keeps both out of the service values.
  for (const auto& h : script_hashes) scripts += " '" + h + "'";
  std::string remote = "'self' data: blob:";
  for (const auto& s : service_sources) remote += " " + s;
  for (const char* s : kGifServiceSources) remote += " " + std::string(s);
  return "default-src 'self'; script-src " + scripts +
         "; object-src 'none'; base-uri 'self'; form-action 'self'; frame-src 'self'; worker-src 'self' blob:"
         "; connect-src " + remote + "; img-src " + remote + "; media-src " + remote +
         "; style-src 'self' 'unsafe-inline'; font-src 'self' data:";
}

std::string serve_page_document(std::string_view html, std::string_view config_js,
                                const std::optional<std::string>& config_local) {
  std::map<std::string, std::string> values;
  read_service_config(config_js, values);
  if (config_local) read_service_config(*config_local, values);
  // Computed before anything is inserted. The added script needs no hash, since it is loaded by
  // src from the page's own origin and 'self' covers it.
  const std::string policy = content_security_policy(inline_script_hashes(html), service_sources(values));

  std::string out(html);
  const std::string low = ascii_lower(html);
  // The later insertion first, so that the earlier one's offset still holds.
  if (config_local) {
    std::optional<Element> config;
    for (size_t from = 0;;) {
      auto e = next_script(low, from);
      if (!e) break;
      auto src = attribute(e->attrs, "src");
      if (src && is_config_js(*src)) {
        config = e;
        break;
      }
      from = e->end;
    }
    if (config) {
      // Placed directly behind the main configuration script so that its assignments run after it,
      // the same order in which the two were read into values above.
      out.insert(config->end, std::string("\n  <script src=\"") + kPageConfigLocalPath + "\"></script>");
    } else {
      log()->warn("[assets] the page loads no /config.js; {} is not added", kPageConfigLocalPath);
    }
  }
  // A policy in a meta element does not cover content that precedes it, so it goes as early as
  // possible: after the head start tag, else after the doctype, else at the very start. A doctype
  // without '>' also gives 0, because npos + 1 wraps around.
  size_t at = 0;
  if (auto head = next_tag(low, 0, "head")) {
    at = head->open_end;
  } else if (low.starts_with("<!doctype")) {
    at = low.find('>') + 1;
  }
  out.insert(at, "<meta http-equiv=\"Content-Security-Policy\" content=\"" + attribute_escaped(policy) + "\">");
  return out;
}

}  // namespace quillamar::shell
