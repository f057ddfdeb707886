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
  AsyncQueue(boost::asio::any_io_executor ex, std::size_t capacity = SIZE_MAX) : ex_(std::move(ex)), cap_(capacity) {}

  // False when the queue is closed or full (the value is dropped).
  bool push(T v) {
    {
      std::lock_guard lk(m_);
      if (closed_) return false;
      if (q_.size() >= cap_) {
        ++dropped_;
        return false;
      }
      q_.push_back(std::move(v));
    }
    ring();
    return true;
  }

  // The next value, or nothing once the queue is closed.
  boost::asio::awaitable<std::optional<T>> pop() {
    for (;;) {
      std::shared_ptr<Wake> wake;
      {
        std::lock_guard lk(m_);
        if (closed_) co_return std::nullopt;
        if (!q_.empty()) {
          T v = std::move(q_.front());
          q_.pop_front();
          co_return std::optional<T>(std::move(v));
        }
        // A channel of one slot per wait: a wake sent before the wait starts is kept in it.
        wake = std::make_shared<Wake>(ex_, 1);
        waiters_.push_back(wake);
      }
      auto [ec] = co_await wake->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      (void)ec;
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
    ring();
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
  using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // Wakes every waiter; each looks at the queue again.
  void ring() {
    std::vector<std::shared_ptr<Wake>> woken;
    {
      std::lock_guard lk(m_);
      woken.swap(waiters_);
    }
    for (auto& w : woken) w->try_send(boost::system::error_code{});
  }

  boost::asio::any_io_executor ex_;
  std::vector<std::shared_ptr<Wake>> waiters_;
  mutable std::mutex m_;
  std::deque<T> q_;
  std::size_t cap_;
  bool closed_ = false;
  std::uint64_t dropped_ = 0;
};

}  // namespace rtc::detail
