/*
 * Carries out the page's window buttons and small system requests. A window command looks up the
 * window named "main" through the invocation's app, runs its operation and answers null or the
 * error text. The address command passes its text through checked_browser_url before the app may
 * open it, and the folder command resolves its path before the app reveals it.
 */
#include "window_commands.hpp"

#include <filesystem>

#include "base/shell.hpp"
#include "base/text.hpp"

namespace quillamar {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kMain = "main";

// An invocation without an app gives the same error as an app without a main window. The shared
// pointer keeps the window alive while the caller uses it.
Result<std::shared_ptr<Window>> main_window(const Invocation& inv) {
  std::shared_ptr<Window> w = inv.app ? inv.app->window(kMain) : nullptr;
  if (!w) return fail("Langas nerastas");
  return w;
}

Result<Json> null_or(const Result<void>& r) {
  if (!r) return fail(r.error());
  return Json(nullptr);
}

}  // namespace

CommandResult cmd_window_close(const Invocation& inv) {
  auto w = main_window(inv);
  if (!w) return fail(w.error());
  return null_or((*w)->close());
}

CommandResult cmd_window_minimize(const Invocation& inv) {
  auto w = main_window(inv);
  if (!w) return fail(w.error());
  return null_or((*w)->minimize());
}

// Works as a toggle. The state is asked first, and if that fails the window is left as it is.
CommandResult cmd_window_maximize(const Invocation& inv) {
  auto w = main_window(inv);
  if (!w) return fail(w.error());
  auto maximized = (*w)->is_maximized();
  if (!maximized) return fail(maximized.error());
  return null_or(*maximized ? (*w)->unmaximize() : (*w)->maximize());
}

CommandResult cmd_get_app_version(const Invocation& inv) {
  if (!inv.app) return fail("Programos duomenys nepasiekiami");
  return Json(inv.app->app_version());
}

Result<std::string> checked_browser_url(std::string_view url) {
  std::string_view u = trim_unicode_ws(url);
  size_t colon = u.find(':');
  std::string scheme = ascii_lower(u.substr(0, colon == std::string_view::npos ? 0 : colon));
  bool allowed = colon != std::string_view::npos &&
                 (scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel");
  // Nothing but these goes to the system opener: an address of another scheme could start any
  // registered handler (or a local program) with text from the page.
  if (!allowed)
    return fail("Adreso atidaryti negalima: leidžiami tik http, https, mailto ir tel adresai" +
                (scheme.empty() ? std::string() : " (gauta „" + scheme + ":“)"));
  // The unsigned type matters: as signed chars, the bytes of non-ASCII UTF-8 letters would be
  // negative and count as below 0x20.
  for (unsigned char c : u)
    if (c < 0x20 || c == 0x7F) return fail("Adreso atidaryti negalima: jame yra valdymo simbolių");
  return std::string(u);
}

CommandResult cmd_open_url_in_browser(const Invocation& inv) {
  auto url = args::text(inv, "url");
  if (!url) return fail(url.error());
  auto checked = checked_browser_url(*url);
  if (!checked) return fail(checked.error());
  if (!inv.app) return fail("Programos duomenys nepasiekiami");
  return null_or(inv.app->open_url(*checked));
}

CommandResult cmd_open_folder_containing(const Invocation& inv) {
  auto path = args::text(inv, "path");
  if (!path) return fail(path.error());
  std::error_code ec;
  if (path->empty() || !fs::exists(fs::status(*path, ec))) return fail("Failas nerastas");
  // Resolves ".." and symbolic links, so the file manager gets the real location. It can still
  // fail after the check above, for instance when the file disappears in between.
  fs::path canonical = fs::canonical(*path, ec);
  if (ec) return fail("Kelias: " + os_error_text(ec));
  if (!inv.app) return fail("Programos duomenys nepasiekiami");
  // The file manager is reached through the shell's own call, never through a command line.
  auto shown = inv.app->reveal_in_file_manager(canonical);
  if (!shown) return fail("Atidaryti: " + shown.error());
  return Json(nullptr);
}

}  // namespace quillamar
