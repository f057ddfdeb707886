/*
 * Turns the exception a finished task hands over into one error line.
 */
#include "util/spawn.hpp"

#include <stdexcept>

#include "util/log.hpp"

namespace glacis::util {

void LogEscapedException::operator()(std::exception_ptr e) const {
  // Null means the task ended normally, so nothing is logged.
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    logger(kLogSpawn)->error("task {} ended by an exception: {}", name, x.what());
  } catch (...) {
    logger(kLogSpawn)->error("task {} ended by an exception: unknown", name);
  }
}

}  // namespace glacis::util
