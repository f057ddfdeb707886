#pragma once
// What the page may call of the shell's own plugin commands ("plugin:NAME|CMD"), and the URL
// rules behind them. The application's own commands are not governed here: the page may call
// every one of them, but only a page served from the embedded store gets the bridge at all.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quillamar::shell {

struct PluginCommand {
  std::string_view plugin;   // "http"
  std::string_view command;  // "fetch"
};

// Splits "plugin:NAME|CMD"; nullopt when the text is not of that form (then it is an application
// command name).
std::optional<PluginCommand> split_plugin_name(std::string_view full_name);

// Admission of a plugin command by its full name for the calling page. `args` is the payload; the
// HTTP fetch and opener commands are checked against their URL scopes. The error is the shell's
// own refusal text.
Result<void> admit_plugin_command(std::string_view full_name, const Json& args, bool embedded_origin);

// HTTP fetch allow list: plain HTTP to ports 8765 and 8767 of the two service hosts, plain HTTP to
// port 8767 of the loopback host, any HTTPS URL (with or without a port).
bool http_fetch_allowed(std::string_view url);

// The opener's URL set for open_url: any mailto, tel, http or https URL, and any data URL.
bool opener_url_allowed(std::string_view url);

// What a frame inside the page may show: the page's own files, or an empty document the page
// fills itself (about:blank, about:srcdoc). A frame of any other origin (a web address, data:, a
// blob or file address) would run outside content with the page's clipboard and pop-up rights,
// and no screen of the page needs one.
bool subframe_url_allowed(std::string_view url);

// What may leave the application for the system's default handler (Shell::open_url and
// navigations away from the embedded origin): http, https, mailto and tel only.
bool external_url_allowed(std::string_view url);

}  // namespace quillamar::shell
