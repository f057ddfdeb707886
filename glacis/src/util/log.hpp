#pragma once
// glacis logging: one spdlog logger per target ("glacis::agent", "glacis::mdns" …), created on first
// use with the sinks of spdlog's default logger, so the application's sinks apply. Never log a
// password, a ufrag-password pair or TURN credentials.
#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace glacis {
std::shared_ptr<spdlog::logger> logger(std::string_view target);
}  // namespace glacis
