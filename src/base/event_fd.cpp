/*
 * Wakes a coroutine through an eventfd, with a time limit. notify() adds to the kernel counter;
 * wait() returns true once it has read and reset that counter, so several notifications before a
 * read count as one.
 */
#include "base/event_fd.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace quillamar {
namespace asio = boost::asio;

EventFd::EventFd() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!fd_) throw std::system_error(errno, std::generic_category(), "eventfd");
}

void EventFd::notify() const noexcept {
  const uint64_t one = 1;
  // EAGAIN means the counter is saturated: a wake-up is pending anyway.
  [[maybe_unused]] auto n = ::write(fd_.get(), &one, sizeof one);
}

EventWaiter::EventWaiter(const asio::any_io_executor& ex, const EventFd& ev)
    : inner_(std::make_shared<Inner>(ex)), timer_(ex) {
  // The duplicate shares the counter with the original but is closed separately, by the descriptor
  // that takes it over here.
  const int fd = ::dup(ev.fd());
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "dup eventfd");
  inner_->desc.assign(fd);
}

bool EventWaiter::consume() {
  uint64_t v = 0;
  return ::read(inner_->desc.native_handle(), &v, sizeof v) == sizeof v;
}

asio::awaitable<bool> EventWaiter::wait(std::chrono::milliseconds timeout) {
  if (consume()) co_return true;
  const uint64_t generation = ++inner_->generation;
  inner_->timed_out = false;
  timer_.expires_after(timeout);
  // The handler holds inner itself, because it may run after the waiter is gone.
  timer_.async_wait([inner = inner_, generation](const boost::system::error_code& ec) {
    if (ec || inner->generation != generation) return;
    inner->timed_out = true;
    inner->desc.cancel();
  });
  boost::system::error_code ec;
  co_await inner_->desc.async_wait(asio::posix::descriptor_base::wait_read,
                                   asio::redirect_error(asio::use_awaitable, ec));
  // Both a timeout and an outside cancel end with operation_aborted; this flag tells them apart,
  // and only the outside cancel is thrown.
  const bool by_timer = inner_->timed_out;
  ++inner_->generation;  // a late timer completion must not cancel a later wait
  timer_.cancel();
  if (ec == asio::error::operation_aborted && !by_timer)
    throw boost::system::system_error(asio::error::operation_aborted);
  // Reading again after a timeout still catches a notification that came at the last moment.
  co_return consume();
}

}  // namespace quillamar
