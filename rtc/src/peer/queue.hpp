#pragma once
// An unbounded-or-capped FIFO between threads with an awaitable pop. Producers never wait: a push
// on a full queue drops the value and counts it, the way a socket's receive buffer would. close()
// ends every pending and later pop with nothing.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace rtc::detail {

template <class T>
class AsyncQueue {
 public:
  AsyncQueue(boost::asio::any_io_executor ex, std::size_t capacity = SIZE_MAX)
      : bell_(std::make_shared<Bell>(std::move(ex), 1)), cap_(capacity) {}

  // False when the queue is closed or full (the value is dropped).
  bool push(T v) {
    bool ring;
    {
      std::lock_guard lk(m_);
      if (closed_) return false;
      if (q_.size() >= cap_) {
        ++dropped_;
        return false;
      }
      q_.push_back(std::move(v));
      ring = waiting_ > 0;
    }
    if (ring) bell_->try_send(boost::system::error_code{});
    return true;
  }

  // The next value, or nothing once the queue is closed.
  boost::asio::awaitable<std::optional<T>> pop() {
    // The bell is held by the waiter, so a queue that goes away under a wait leaves it waiting
    // rather than reading freed memory.
    auto bell = bell_;
    bool woken = false;
    for (;;) {
      bool chain = false;
      std::optional<T> v;
      {
        std::lock_guard lk(m_);
        if (woken) --waiting_;
        if (closed_) co_return std::nullopt;
        if (!q_.empty()) {
          v.emplace(std::move(q_.front()));
          q_.pop_front();
          // One ring may stand for several pushes (the bell holds one): pass it on while
          // values and waiters remain.
          chain = !q_.empty() && waiting_ > 0;
        } else {
          ++waiting_;
        }
      }
      if (v) {
        if (chain) bell->try_send(boost::system::error_code{});
        co_return v;
      }
      auto [ec] = co_await bell->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      (void)ec;
      woken = true;
    }
  }

  std::optional<T> try_pop() {
    std::lock_guard lk(m_);
    if (closed_ || q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }

  void close() {
    {
      std::lock_guard lk(m_);
      if (closed_) return;
      closed_ = true;
      q_.clear();
    }
    bell_->close();  // every wait, now and later, ends at once
  }

  bool closed() const {
    std::lock_guard lk(m_);
    return closed_;
  }
  std::uint64_t dropped() const {
    std::lock_guard lk(m_);
    return dropped_;
  }

 private:
  // Rung by a push that finds a waiter; holds one ring for a waiter that has not begun to wait.
  using Bell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  std::shared_ptr<Bell> bell_;
  mutable std::mutex m_;
  std::deque<T> q_;
  std::size_t cap_;
  std::size_t waiting_ = 0;  // pops between finding the queue empty and waking
  bool closed_ = false;
  std::uint64_t dropped_ = 0;
};

}  // namespace rtc::detail
