/*
 * Returns the logger registered under a name, or registers one with the default logger's sinks and
 * level.
 */
#include "agent/agent_log.hpp"

#include <mutex>

namespace glacis {

std::shared_ptr<spdlog::logger> agent_logger(const std::string& target) {
  if (auto l = spdlog::get(target)) return l;
  static std::mutex m;
  std::lock_guard lk(m);
  // Looks again under the lock, as another thread may have registered it meanwhile.
  if (auto l = spdlog::get(target)) return l;
  auto def = spdlog::default_logger();
  auto l = std::make_shared<spdlog::logger>(target, def->sinks().begin(), def->sinks().end());
  l->set_level(def->level());
  try {
    spdlog::register_logger(l);
  } catch (const spdlog::spdlog_ex&) {
    // Registered by another thread meanwhile: use that one.
    if (auto other = spdlog::get(target)) return other;
  }
  return l;
}

}  // namespace glacis
