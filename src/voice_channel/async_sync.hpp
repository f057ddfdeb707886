#pragma once
// The small asynchronous primitives of a voice session: a reader-writer lock that waits without
// holding a thread, a wake-up for one consumer, and an unbounded queue whose pushes never wait.
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillamar::voice_channel {

// A reader-writer lock for coroutines. Waiters park on a channel of their own and re-check when a
// holder lets go; nothing is held across a suspension but the lock itself.
class AsyncRwLock {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(AsyncRwLock* l, bool write) : l_(l), write_(write) {}
    Guard(Guard&& o) noexcept : l_(std::exchange(o.l_, nullptr)), write_(o.write_) {}
    Guard& operator=(Guard&& o) noexcept {
      release();
      l_ = std::exchange(o.l_, nullptr);
      write_ = o.write_;
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (auto* l = std::exchange(l_, nullptr)) l->unlock(write_);
    }

   private:
    AsyncRwLock* l_ = nullptr;
    bool write_ = false;
  };

  boost::asio::awaitable<Guard> write() { return acquire(true); }
  boost::asio::awaitable<Guard> read() { return acquire(false); }

 private:
  using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  // Written as a member coroutine that takes its flag by value (no capturing lambda).
  boost::asio::awaitable<Guard> acquire(bool write) {
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
      auto wake = std::make_shared<Wake>(ex, 1);
      {
        std::lock_guard lk(m_);
        if (write ? (!writer_ && readers_ == 0) : !writer_) {
          if (write)
            writer_ = true;
          else
            ++readers_;
          co_return Guard(this, write);
        }
        waiters_.push_back(wake);
      }
      auto [ec] = co_await wake->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      (void)ec;
    }
  }
  void unlock(bool write) {
    std::list<std::shared_ptr<Wake>> woken;
    {
      std::lock_guard lk(m_);
      if (write)
        writer_ = false;
      else
        --readers_;
      woken.swap(waiters_);
    }
    for (auto& w : woken) w->try_send(boost::system::error_code{});
  }

  std::mutex m_;
  bool writer_ = false;
  int readers_ = 0;
  std::list<std::shared_ptr<Wake>> waiters_;
};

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
