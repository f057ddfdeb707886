#pragma once
// Logging through spdlog. Every record has a target (the module path, e.g. "quillamar_lib::call_audio")
// and its message starts with the area's bracketed tag ("[call_audio] ..."). Never pass a token, a
// password or a TURN credential to a log call.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace quillamar {

// The logger of one target; created on first use with the process-wide sinks.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Replaces the process-wide sinks (standard output by default) for every logger, existing and future.
// Called once by the shell's log plug-in.
void set_log_sinks(std::vector<spdlog::sink_ptr> sinks);

}  // namespace quillamar
