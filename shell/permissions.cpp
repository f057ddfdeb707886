/*
 * Decides which plugin commands the page may run and which addresses may be fetched, opened or
 * shown in a frame. A command passes admit_plugin_command in stages: the name must split, the
 * caller must be the embedded origin, the table must list the pair, and the two commands that
 * carry an address must then satisfy their URL rule. The URL rules take plain text and parse it
 * themselves, so they can also be used alone, as the shell does before it opens a link. Whatever
 * cannot be parsed is refused.
 */
#include "shell/permissions.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

#include <QString>
#include <QStringList>
#include <QUrl>

#include "shell/app_context.hpp"

namespace quillamar::shell {
namespace {

// Both members only refer to their text, so a row must be built from literals or other storage
// that lives as long as the table.
struct Grant {
  std::string_view plugin;
  std::initializer_list<std::string_view> commands;
};

// Granted to the window "main" and the embedded origin. Nothing else is granted: no dialogs, no
// global shortcuts, no log, no process exit, no opening of paths and no window command that
// changes a window (the page uses the application's window_* commands for those).
const std::array<Grant, 14> kGrants{{
    {"app", {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener",
             "remove_listener"}},
    {"event", {"listen", "unlisten", "emit", "emit_to"}},
    {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
    {"menu", {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
              "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text",
              "is_enabled", "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp",
              "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"}},
    {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
              "is_absolute"}},
    {"resources", {"close"}},
    {"tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
              "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"}},
    {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
    {"window", {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
                "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused",
                "is_decorated", "is_resizable", "is_maximizable", "is_minimizable", "is_closable",
                "is_visible", "is_enabled", "title", "current_monitor", "primary_monitor",
                "monitor_from_point", "available_monitors", "cursor_position", "theme",
                "is_always_on_top", "internal_toggle_maximize", "start_dragging"}},
    {"http", {"fetch", "fetch_send", "fetch_read_body", "fetch_cancel", "fetch_cancel_body"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"process", {"restart"}},
    {"updater", {"check", "download", "install", "download_and_install"}},
    {"websocket", {"connect", "send"}},
}};

const QStringList& service_hosts() {
  // Built once, on the first call. Hosts are lowered here because http_fetch_allowed lowers the
  // host it looks up and the match is exact; dropping empty parts keeps an empty name out of the
  // list. Entries are not trimmed, so they must be separated by a bare comma.
  static const QStringList hosts = QString::fromUtf8(QUILLAMAR_SERVICE_HOSTS).toLower().split(',', Qt::SkipEmptyParts);
  return hosts;
}

// The fetch allow list parses strictly (what it admits is exactly what gets requested); the
// opener's checks only need the scheme and host, so addresses with unencoded characters pass.
std::optional<QUrl> parse(std::string_view text, QUrl::ParsingMode mode = QUrl::TolerantMode) {
  // The length is passed because a string_view need not end in a null byte.
  QUrl url(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), mode);
  // QUrl accepts a relative reference such as "a/b" as valid; requiring a scheme turns it away.
  if (!url.isValid() || url.scheme().isEmpty()) return std::nullopt;
  return url;
}

// A missing or non-string url yields an empty text, which parse refuses, so a call without an
// address fails its scope check.
std::string url_of(const Json& args) {
  if (args.is_object()) {
    auto it = args.find("url");
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

}  // namespace

// The two parts are views into the argument, so the caller's text must outlive the result.
std::optional<PluginCommand> split_plugin_name(std::string_view full) {
  constexpr std::string_view kPrefix = "plugin:";
  if (!full.starts_with(kPrefix)) return std::nullopt;
  full.remove_prefix(kPrefix.size());
  // The first bar divides the name: "plugin:a|b|c" gives plugin "a" and command "b|c". An empty
  // half, as in "plugin:|x" or "plugin:a|", is refused.
  auto bar = full.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == full.size()) return std::nullopt;
  return PluginCommand{full.substr(0, bar), full.substr(bar + 1)};
}

Result<void> admit_plugin_command(std::string_view full_name, const Json& args, bool embedded_origin) {
  auto refused = [&] { return fail(std::string(full_name) + " not allowed"); };
  auto call = split_plugin_name(full_name);
  if (!call || !embedded_origin) return refused();
  // Names are compared whole and with case, so a command added to a plug-in stays refused until
  // its row lists it.
  auto grant = std::find_if(kGrants.begin(), kGrants.end(), [&](const Grant& g) { return g.plugin == call->plugin; });
  if (grant == kGrants.end()) return refused();
  if (std::find(grant->commands.begin(), grant->commands.end(), call->command) == grant->commands.end())
    return refused();
  if (call->plugin == "http" && call->command == "fetch") {
    // The request's own description when the call carries one (the plug-in fetches that address).
    const bool described = args.is_object() && args.contains("clientConfig");
    // Once clientConfig is present, only its url counts: if it lacks one, the call is refused even
    // when the outer arguments hold an allowed address. The contains test must come first, since
    // indexing a const object with a missing key is undefined.
    std::string url = url_of(described ? args["clientConfig"] : args);
    if (!http_fetch_allowed(url)) return fail("url not allowed on the configured scope: " + url);
  }
  if (call->plugin == "opener" && call->command == "open_url") {
    std::string url = url_of(args);
    if (!opener_url_allowed(url)) return fail("url not allowed on the configured scope: " + url);
  }
  return {};
}

bool http_fetch_allowed(std::string_view text) {
  auto url = parse(text, QUrl::StrictMode);
  if (!url || url->host().isEmpty()) return false;
  const QString scheme = url->scheme().toLower();
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  const QString host = url->host().toLower();
  const int port = url->port();  // -1 when absent: plain HTTP on its default port is not listed
  if (service_hosts().contains(host)) return port == 8765 || port == 8767;
  if (host == "localhost" || host == "127.0.0.1") return port == 8767;
  return false;
}

bool opener_url_allowed(std::string_view text) {
  auto url = parse(text);
  if (!url) return false;
  // Wider than external_url_allowed by the data scheme only. QtShell::open_url applies the
  // narrower rule, so a data address admitted here is still turned down there.
  return external_url_allowed(text) || url->scheme().toLower() == "data";
}

bool subframe_url_allowed(std::string_view text) {
  auto url = parse(text, QUrl::StrictMode);
  if (!url) return false;
  const QString scheme = url->scheme().toLower();
  // path() leaves out query and fragment, so about:blank#top counts as blank.
  if (scheme == "about") return url->path() == "blank" || url->path() == "srcdoc";
  // The embedded origin exactly: no user name, password or port.
  return scheme == kAssetScheme && url->host() == kAssetHost && url->port() == -1 && url->userInfo().isEmpty();
}

// Parses in tolerant mode, the same mode QtShell::open_url uses to build the address it opens, so
// the check and the opening read the text alike.
bool external_url_allowed(std::string_view text) {
  auto url = parse(text);
  if (!url) return false;
  const QString scheme = url->scheme().toLower();
  // mailto and tel addresses have no host, so only web addresses are asked for one.
  if (scheme == "http" || scheme == "https") return !url->host().isEmpty();
  return scheme == "mailto" || scheme == "tel";
}

}  // namespace quillamar::shell
