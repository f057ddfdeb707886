#pragma once
// The one way tasks start: co_spawn with a completion handler that logs an exception escaping the
// task under the starting module's log target. A task that ends because it was cancelled
// (operation_aborted) is logged at debug level only. Never use a bare `detached` token.
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace quillamar {

// Starts `task` on `ex`. `log_target` is the module's target, e.g. "quillamar_lib::call_audio".
void spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task, std::string_view log_target);

// As above; emitting on the slot's signal cancels the task where it waits.
void spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task, std::string_view log_target,
           boost::asio::cancellation_slot slot);

// What the completion handler does with an escaped exception (exposed for tests).
void log_task_end(std::string_view log_target, std::exception_ptr e);

}  // namespace quillamar
