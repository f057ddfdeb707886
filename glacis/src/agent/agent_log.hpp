#pragma once
// Loggers of the agent's targets ("glacis::agent", "glacis::agent::agent_internal", …). A logger the
// application registered under that name is used as it is; otherwise one is made on the default
// logger's sinks, so glacis logs wherever the process logs without knowing the application.
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace glacis {

std::shared_ptr<spdlog::logger> agent_logger(const std::string& target);

inline const std::string kLogAgent = "glacis::agent";
inline const std::string kLogInternal = "glacis::agent::agent_internal";
inline const std::string kLogSelector = "glacis::agent::agent_selector";
inline const std::string kLogGather = "glacis::agent::agent_gather";

}  // namespace glacis
