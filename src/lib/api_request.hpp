#pragma once
// The page's authenticated proxy to the service API: `api_request`.
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/command.hpp"
#include "base/result.hpp"

namespace quillamar {

struct ApiCall {
  std::string path;
  std::string method;
  std::optional<std::string> body;
  std::string mode;  // "public" or "auth"
};

struct ApiTimeouts {
  std::chrono::milliseconds total{45'000};
  std::chrono::milliseconds connect{15'000};
};

// What the call reads of the process-wide state, copied before the request: the configured auth
// URL and the signed-in session's token (nullopt without a session).
struct ApiAccess {
  std::string auth_url;
  std::optional<std::string> token;
};

// One proxy call on copies of the state. Blocking work runs off the runtime's workers.
boost::asio::awaitable<CommandResult> api_request_with(ApiAccess access, ApiCall call, ApiTimeouts timeouts);

// The answer for one response: the answer forms of the two modes, keys in the service's order.
CommandResult api_answer(const std::string& mode, long status, std::string_view body,
                        const std::optional<std::string>& content_type);

// Command `api_request` ("path", "method", "body" opt., "mode").
boost::asio::awaitable<CommandResult> cmd_api_request(Invocation inv);

}  // namespace quillamar
