/*
 * Starts coroutines that nobody awaits and sends their failures to the log. Both spawn overloads
 * give co_spawn a TaskEnd as completion handler, which passes the task's exception, if there is
 * one, to log_task_end. The second overload also lets the owner of a cancellation slot stop the
 * task.
 */
#include "base/spawn.hpp"

#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/log.hpp"

namespace quillamar {

void log_task_end(std::string_view log_target, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    if (x.code() == boost::asio::error::operation_aborted)
      logger(log_target)->debug("task cancelled");
    else
      logger(log_target)->error("task ended by an exception: {}", x.what());
  } catch (const std::exception& x) {
    logger(log_target)->error("task ended by an exception: {}", x.what());
  } catch (...) {
    logger(log_target)->error("task ended by an exception of unknown type");
  }
}

namespace {
struct TaskEnd {
  // An owned copy, since the handler runs after spawn has returned and the caller's view may be
  // dangling by then.
  std::string target;
  void operator()(std::exception_ptr e) const { log_task_end(target, e); }
};
}  // namespace

void spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task, std::string_view log_target) {
  boost::asio::co_spawn(ex, std::move(task), TaskEnd{std::string(log_target)});
}

void spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task, std::string_view log_target,
           boost::asio::cancellation_slot slot) {
  // co_spawn looks for the slot on its completion handler, so the slot is bound there.
  boost::asio::co_spawn(ex, std::move(task),
                        boost::asio::bind_cancellation_slot(slot, TaskEnd{std::string(log_target)}));
}

}  // namespace quillamar
