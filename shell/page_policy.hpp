#pragma once
// What the shell adds to the page documents it serves: the content policy (delivered in a <meta>
// element, since the scheme handler's reply carries no headers of its own) and, for tests, the
// local page configuration loaded right after "/config.js".
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillamar::shell {

// Names a file whose bytes are served as kPageConfigLocalPath. Only tests set it.
inline constexpr const char* kPageConfigLocalEnv = "QUILLAMAR_PAGE_CONFIG_LOCAL";
inline constexpr const char* kPageConfigLocalPath = "/config.local.js";

// The bytes of the file named by QUILLAMAR_PAGE_CONFIG_LOCAL; nullopt when the variable is unset
// or empty, or the file cannot be read.
std::optional<std::string> read_page_config_local();

// The configuration keys whose values name services the page connects to.
inline constexpr const char* kServiceConfigKeys[] = {"serverUrl", "signalingUrl", "authUrl", "livekitUrl"};

// The string literals assigned to the service keys in a configuration script, in either of its two
// forms (`serverUrl: '…'` inside the object, `window.APP_CONFIG.serverUrl = '…';` after it).
// Comments are skipped; a later assignment replaces an earlier one in `values`. A value that is
// not a plain string literal (an expression, a template, an escape) erases the key: what the page
// will hold then is unknown, so it admits nothing.
void read_service_config(std::string_view script, std::map<std::string, std::string>& values);

// The origin ("scheme://host[:port]") of an http, https, ws or wss address with a plain host
// (a name, an IPv4 address or a bracketed IPv6 address) and an optional port; nullopt for
// anything else, so that no value can carry a wildcard, a keyword or a second source.
std::optional<std::string> service_origin(std::string_view url);

// "sha256-<base64>" of every inline script of an HTML document (scripts without a src
// attribute, outside comments), over the text the HTML parser hands to the script engine.
std::vector<std::string> inline_script_hashes(std::string_view html);

// The policy: scripts from the app's own origin and the given inline hashes only; no objects,
// no frames of other origins; connections, images and media from the app's origin, data:, blob:,
// the given service sources and the GIF search service.
std::string content_security_policy(const std::vector<std::string>& script_hashes,
                                    const std::vector<std::string>& service_sources);

// The service sources admitted by a page configuration: each key's origin and its websocket or
// HTTP counterpart on the same host (the page opens its message socket on the API host).
std::vector<std::string> service_sources(const std::map<std::string, std::string>& values);

// An HTML page file as the shell serves it: the policy's <meta> as the first element of <head>,
// computed from this document's own inline scripts and from the configuration the page will run
// (`config_js`, then `config_local` when present); with `config_local`, a script element for
// kPageConfigLocalPath right after the one that loads "/config.js".
std::string serve_page_document(std::string_view html, std::string_view config_js,
                                const std::optional<std::string>& config_local);

}  // namespace quillamar::shell
