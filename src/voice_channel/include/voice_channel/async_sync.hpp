#pragma once
// The small asynchronous primitives of a voice session: a wake-up for one consumer and an unbounded
// queue whose pushes never wait (the reader-writer lock is base's).
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_rw_lock.hpp"

namespace quillamar::voice_channel {

// A wake-up for one consumer: any number of notify() calls between two waits count as one.
class Wake {
 public:
  explicit Wake(boost::asio::any_io_executor ex) : ch_(std::move(ex), 1) {}
  void notify() { ch_.try_send(boost::system::error_code{}); }
  boost::asio::awaitable<void> wait() {
    auto [ec] = co_await ch_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)ec;
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

// Unbounded, many senders, one consumer. A push never waits; once the consumer has closed the
// queue, pushes answer false and the value is dropped.
template <class T>
class Queue {
 public:
  explicit Queue(std::shared_ptr<Wake> wake) : wake_(std::move(wake)) {}
  bool push(T v) {
    {
      std::lock_guard lk(m_);
      if (closed_) return false;
      q_.push_back(std::move(v));
    }
    wake_->notify();
    return true;
  }
  std::optional<T> try_pop() {
    std::lock_guard lk(m_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  bool ready() const {
    std::lock_guard lk(m_);
    return !q_.empty();
  }
  void close() {
    std::lock_guard lk(m_);
    closed_ = true;
    q_.clear();
  }

 private:
  std::shared_ptr<Wake> wake_;
  mutable std::mutex m_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace quillamar::voice_channel
