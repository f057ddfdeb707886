#pragma once
// Logging through spdlog. Every record has a target (the module path, e.g. "quillamar_lib::call_audio")
// and its message starts with the area's bracketed tag ("[call_audio] ..."). Never pass a token, a
// password or a TURN credential to a log call.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace quillamar {

// The logger of one target; created on first use with the process-wide sinks.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Replaces the process-wide sinks (standard output by default) for every logger, existing and future.
// Called once by the shell's log plug-in, and by tests' log captures while other threads log: once it
// returns, no line goes to the sinks it replaced.
void set_log_sinks(std::vector<spdlog::sink_ptr> sinks);

// The rotating log file `dir`/`file_name` (`max_files` earlier files beside it), private to the
// user: the folder is made 0700, every file 0600 from its creation on (rotation included), and a
// folder or files left wider by an earlier version are tightened. Throws spdlog_ex as spdlog does.
spdlog::sink_ptr private_rotating_file_sink(const std::filesystem::path& dir, const std::string& file_name,
                                            std::size_t max_size, std::size_t max_files);

}  // namespace quillamar
