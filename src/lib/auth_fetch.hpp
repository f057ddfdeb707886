#pragma once
// `auth_fetch`: one blocking request to a server the caller names, with the caller's own
// "Authorization" value; every HTTP status is an answer.
#include <chrono>
#include <optional>
#include <string>

#include "base/command.hpp"
#include "base/result.hpp"

namespace quillamar {

inline constexpr std::chrono::milliseconds kAuthFetchTimeout{15'000};

struct FetchCall {
  std::string auth_url;
  std::string path;
  std::string method;
  std::optional<std::string> body;
  std::optional<std::string> authorization;
};

Result<Json> auth_fetch(const FetchCall& call, std::chrono::milliseconds timeout = kAuthFetchTimeout);

CommandResult cmd_auth_fetch(const Invocation& inv);

}  // namespace quillamar
