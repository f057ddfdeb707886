#include "base/log.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "base/fs_atomic.hpp"
#include "base/unique_fd.hpp"

namespace quillamar {
namespace {
std::mutex g_mu;
std::vector<spdlog::sink_ptr>& sinks() {
  static std::vector<spdlog::sink_ptr> s{std::make_shared<spdlog::sinks::stdout_color_sink_mt>()};
  return s;
}
}  // namespace

spdlog::sink_ptr private_rotating_file_sink(const std::filesystem::path& dir, const std::string& file_name,
                                            std::size_t max_size, std::size_t max_files) {
  if (auto r = ensure_private_dir(dir); !r) throw spdlog::spdlog_ex("log folder " + dir.string() + ": " + r.error());
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) (void)make_private(e.path());
  spdlog::file_event_handlers handlers;
  // spdlog opens its files with fopen, which would create them 0666 less the umask; creating the
  // file first with 0600 leaves fopen only an existing private file to open.
  handlers.before_open = [](const spdlog::filename_t& name) {
    UniqueFd(::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode));
  };
  return std::make_shared<spdlog::sinks::rotating_file_sink_mt>((dir / file_name).string(), max_size, max_files,
                                                                false, handlers);
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  std::string name(target);
  std::lock_guard lk(g_mu);
  if (auto existing = spdlog::get(name)) return existing;
  auto lg = std::make_shared<spdlog::logger>(name, sinks().begin(), sinks().end());
  lg->set_level(spdlog::level::trace);
  lg->set_pattern("[%Y-%m-%d][%H:%M:%S.%e][%n][%l] %v");
  spdlog::register_logger(lg);
  return lg;
}

void set_log_sinks(std::vector<spdlog::sink_ptr> new_sinks) {
  std::lock_guard lk(g_mu);
  sinks() = std::move(new_sinks);
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& lg) { lg->sinks() = sinks(); });
}

}  // namespace quillamar
