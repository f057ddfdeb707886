/*
 * Sends one page request to the service API and shapes the response into the answer the page gets.
 * cmd_api_request reads the arguments and copies the auth URL and token, api_request_with checks
 * them and sends the request, and api_answer turns status and body into a value, a JSON text or an
 * error. Argument, URL, method and mode errors are found before anything is sent. In public mode a
 * refusal by the service is still a value with "ok" false, while auth mode makes it an error.
 */
#include "api_request.hpp"

#include <array>

#include "app_state/runtime_config.hpp"
#include "api_body.hpp"
#include "base/http_client.hpp"
#include "base/json_strict.hpp"
#include "base/text.hpp"
#include "session_state/auth_session.hpp"

namespace quillamar {

CommandResult api_answer(const std::string& mode, long status, std::string_view body,
                        const std::optional<std::string>& content_type) {
  // A successful answer the page gets as the service wrote it: handed on as its JSON text (a long
  // history is hundreds of kilobytes, and parsing and writing it again cost more than its transfer).
  if (mode == "auth" && is_success(status)) {
    // A body that is not plain UTF-8 JSON, such as one with a byte-order mark, falls through to
    // the decoding below.
    if (auto json = utf8_json_text(body, content_type)) return json_text_answer(*json);
  }
  std::string text = decode_body_text(body, content_type);
  OrderedJson value;
  if (trim_unicode_ws(text).empty()) {
    // A blank body counts as an empty object, so public mode can still mark it: status 200 gives
    // {"ok":true}.
    value = OrderedJson::object();
  } else {
    value = parse_ordered_json_value(text);
    if (value.is_discarded()) value = OrderedJson{{"raw", text}};
  }
  bool ok = is_success(status);
  if (mode == "public") {
    if (value.is_object()) {
      value["ok"] = ok;
      return value;
    }
    // An array or scalar cannot hold an "ok" key, so it is wrapped: [1,2] with 201 becomes
    // {"ok":true,"data":[1,2]}.
    return OrderedJson{{"ok", ok}, {"data", std::move(value)}};
  }
  // Checked before the body's own "error" text, so the page sees one fixed word for every 401 in
  // auth mode.
  if (status == 401) return fail("UNAUTHORIZED");
  if (ok) return value;
  if (value.is_object()) {
    auto it = value.find("error");
    if (it != value.end() && it->is_string()) return fail(it->get<std::string>());
  }
  return fail("API klaida");
}

boost::asio::awaitable<CommandResult> api_request_with(ApiAccess access, ApiCall call, ApiTimeouts timeouts) {
  // Slashes are trimmed before the empty check, so a URL of slashes alone counts as unset.
  std::string base(trim_trailing_slashes(access.auth_url));
  if (base.empty()) co_return fail("Nenustatytas authUrl – paleiskite runtime_config_set (config.js).");
  std::string url = base + (call.path.starts_with("/") ? call.path : "/" + call.path);

  http::Request req;
  req.url = std::move(url);
  req.total_timeout = timeouts.total;
  req.connect_timeout = timeouts.connect;

  static constexpr std::array<std::string_view, 5> kMethods = {"GET", "PUT", "POST", "PATCH", "DELETE"};
  std::string method = unicode_upper(call.method);
  if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end())
    co_return fail("Nepalaikomas HTTP metodas: " + call.method);
  req.method = method;
  // Presence decides, not length: an empty body still brings the Content-Type header. A body given
  // with GET is dropped.
  if (method != "GET" && call.body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(call.body);
  }

  if (call.mode == "auth") {
    if (!access.token) co_return fail("Reikia prisijungti");
    req.headers.emplace_back("Authorization", "Bearer " + *access.token);
  } else if (call.mode != "public") {
    co_return fail("mode turi būti \"public\" arba \"auth\"");
  }

  auto response = co_await http::send_async(std::move(req));
  if (!response) co_return fail(response.error());
  co_return api_answer(call.mode, response->status, response->body, response->header("Content-Type"));
}

boost::asio::awaitable<CommandResult> cmd_api_request(Invocation inv) {
  auto path = args::text(inv, "path");
  if (!path) co_return fail(path.error());
  auto method = args::text(inv, "method");
  if (!method) co_return fail(method.error());
  auto body = args::opt_text(inv, "body");
  if (!body) co_return fail(body.error());
  auto mode = args::text(inv, "mode");
  if (!mode) co_return fail(mode.error());
  // Copies only, each under its own lock, released before the request goes out.
  ApiAccess access;
  access.auth_url = runtime_config_snapshot().auth_url;
  if (auto session = auth_session_snapshot()) access.token = std::move(session->token);
  // Named locals: GCC 12 mishandles temporaries of class type inside a co_await expression.
  ApiCall call{std::move(*path), std::move(*method), std::move(*body), std::move(*mode)};
  ApiTimeouts timeouts;
  CommandResult answer = co_await api_request_with(std::move(access), std::move(call), timeouts);
  co_return answer;
}

}  // namespace quillamar
