/*
 * Sends one HTTP request described by the page and turns the reply into JSON. cmd_auth_fetch reads
 * the arguments one by one, stops at the first bad one, and hands them to auth_fetch with the
 * default timeout.
 */
#include "auth_fetch.hpp"

#include "api_body.hpp"
#include "base/http_client.hpp"
#include "base/text.hpp"

namespace quillamar {

Result<Json> auth_fetch(const FetchCall& call, std::chrono::milliseconds timeout) {
  http::Request req;
  // Only the slashes at the end of the base are trimmed, so the path has to bring its own leading
  // one.
  req.url = std::string(trim_trailing_slashes(call.auth_url)) + call.path;
  req.total_timeout = timeout;
  std::string method = unicode_upper(call.method);
  // Checked before anything is sent; the upper-casing above lets "get" pass as "GET".
  if (method != "GET" && method != "POST" && method != "DELETE") return fail("Unsupported method");
  req.method = method;
  if (method != "GET") {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = call.body.value_or("");
  }
  if (call.authorization) req.headers.emplace_back("Authorization", *call.authorization);
  auto response = http::send(req);
  if (!response) return fail(response.error());
  auto value = strict_body_value(response->body);
  if (!value) return value;
  // The HTTP status does not make the call fail; it is passed on to mark the value.
  return mark_ok(std::move(*value), response->status);
}

CommandResult cmd_auth_fetch(const Invocation& inv) {
  auto auth_url = args::text(inv, "authUrl");
  if (!auth_url) return fail(auth_url.error());
  auto path = args::text(inv, "path");
  if (!path) return fail(path.error());
  auto method = args::text(inv, "method");
  if (!method) return fail(method.error());
  auto body = args::opt_text(inv, "body");
  if (!body) return fail(body.error());
  auto authorization = args::opt_text(inv, "authorization");
  if (!authorization) return fail(authorization.error());
  return auth_fetch({*auth_url, *path, *method, *body, *authorization});
}

}  // namespace quillamar
