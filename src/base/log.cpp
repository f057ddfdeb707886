#include "base/log.hpp"

#include <mutex>

#include <spdlog/sinks/stdout_color_sinks.h>

namespace quillamar {
namespace {
std::mutex g_mu;
std::vector<spdlog::sink_ptr>& sinks() {
  static std::vector<spdlog::sink_ptr> s{std::make_shared<spdlog::sinks::stdout_color_sink_mt>()};
  return s;
}
}  // namespace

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
