#pragma once
// Starting a task that nobody awaits. co_spawn with a bare `detached` drops an exception that escapes
// the task without a trace; here it is logged (target glacis::util) with the task's name, and the
// executor goes on running the other tasks.
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

namespace glacis::util {

inline constexpr std::string_view kLogSpawn = "glacis::util";

// The completion of a spawned task: logs "task {name} ended by an exception: {what}".
struct LogEscapedException {
  std::string name;
  void operator()(std::exception_ptr e) const;
};

// `where` is an executor or an execution context, as for co_spawn.
template <class Where>
void spawn(Where&& where, boost::asio::awaitable<void> task, std::string_view name) {
  boost::asio::co_spawn(std::forward<Where>(where), std::move(task), LogEscapedException{std::string(name)});
}

// A task with a result nobody reads: the result is dropped, an escaped exception logged as above.
template <class Where, class T>
void spawn(Where&& where, boost::asio::awaitable<T> task, std::string_view name) {
  boost::asio::co_spawn(std::forward<Where>(where), std::move(task),
                        [log = LogEscapedException{std::string(name)}](std::exception_ptr e, T) { log(e); });
}

}  // namespace glacis::util
