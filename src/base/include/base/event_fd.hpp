#pragma once
// A wake-up from any thread to a task: notify() is one write(2) on an eventfd (no allocation, no
// lock, safe in a device callback); an EventWaiter awaits it on an executor with a time bound and
// honours the awaiting coroutine's cancellation.
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/unique_fd.hpp"

namespace quillamar {

class EventFd {
 public:
  EventFd();

  void notify() const noexcept;
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// Use from one strand (or a single-threaded context) only.
class EventWaiter {
 public:
  EventWaiter(const boost::asio::any_io_executor& ex, const EventFd& ev);
  // True when notified (all pending notifications are consumed), false when `timeout` passed.
  // Throws operation_aborted when the awaiting task is cancelled.
  boost::asio::awaitable<bool> wait(std::chrono::milliseconds timeout);

 private:
  // Shared with the timer's handler, which may run after a wait (or the waiter) is gone.
  struct Inner {
    explicit Inner(const boost::asio::any_io_executor& ex) : desc(ex) {}
    boost::asio::posix::stream_descriptor desc;
    uint64_t generation = 0;
    bool timed_out = false;
  };
  bool consume();
  std::shared_ptr<Inner> inner_;
  boost::asio::steady_timer timer_;
};

}  // namespace quillamar
