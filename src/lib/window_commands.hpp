#pragma once
// The page's window buttons and its small system requests (version, open an address, show a file
// in the file manager). All synchronous; the window operations go through the Shell.
#include "base/command.hpp"

namespace quillamar {

CommandResult cmd_window_close(const Invocation& inv);
CommandResult cmd_window_minimize(const Invocation& inv);
CommandResult cmd_window_maximize(const Invocation& inv);
CommandResult cmd_get_app_version(const Invocation& inv);
CommandResult cmd_open_url_in_browser(const Invocation& inv);
CommandResult cmd_open_folder_containing(const Invocation& inv);

// The trimmed address when its scheme is http, https, mailto or tel; otherwise the refusal text.
Result<std::string> checked_browser_url(std::string_view url);

}  // namespace quillamar
