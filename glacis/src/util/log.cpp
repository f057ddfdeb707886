/*
 * Finds or registers a spdlog logger by name.
 */
#include "util/log.hpp"

#include <mutex>
#include <string>

namespace glacis {

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  static std::mutex m;
  // Lookup and registration happen under one lock; otherwise two first callers could both register
  // the name, and spdlog throws on a duplicate.
  std::lock_guard lk(m);
  std::string name(target);
  if (auto l = spdlog::get(name)) return l;
  auto def = spdlog::default_logger();
  auto l = def ? std::make_shared<spdlog::logger>(name, def->sinks().begin(), def->sinks().end())
               : std::make_shared<spdlog::logger>(name);
  if (def) l->set_level(def->level());
  spdlog::register_logger(l);
  return l;
}

}  // namespace glacis
