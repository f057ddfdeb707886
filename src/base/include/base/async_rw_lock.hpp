#pragma once
// An asynchronous reader-writer lock for coroutines on Asio. Waiters queue in arrival order and
// are granted first come, first served: a writer waits for the readers ahead of it, and readers
// that arrive after a waiting writer queue behind it, so a steady stream of readers cannot starve
// a writer. Waiting suspends only the awaiting coroutine; the release is synchronous (the guard's
// destructor), so a guard may be dropped anywhere.
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillamar {

class AsyncRwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard() = default;
    explicit ReadGuard(AsyncRwLock* l) : l_(l) {}
    ReadGuard(ReadGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& o) noexcept {
      if (this != &o) {
        release();
        l_ = std::exchange(o.l_, nullptr);
      }
      return *this;
    }
    ~ReadGuard() { release(); }
    void release() {
      if (auto* l = std::exchange(l_, nullptr)) l->unlock_shared();
    }

   private:
    AsyncRwLock* l_ = nullptr;
  };

  class WriteGuard {
   public:
    WriteGuard() = default;
    explicit WriteGuard(AsyncRwLock* l) : l_(l) {}
    WriteGuard(WriteGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& o) noexcept {
      if (this != &o) {
        release();
        l_ = std::exchange(o.l_, nullptr);
      }
      return *this;
    }
    ~WriteGuard() { release(); }
    void release() {
      if (auto* l = std::exchange(l_, nullptr)) l->unlock();
    }

   private:
    AsyncRwLock* l_ = nullptr;
  };

  boost::asio::awaitable<ReadGuard> lock_shared() {
    auto ch = co_await enqueue(false);
    if (ch) co_await ch->async_receive(boost::asio::use_awaitable);
    co_return ReadGuard(this);
  }

  boost::asio::awaitable<WriteGuard> lock() {
    auto ch = co_await enqueue(true);
    if (ch) co_await ch->async_receive(boost::asio::use_awaitable);
    co_return WriteGuard(this);
  }

  // Observers for tests.
  int readers() const {
    std::lock_guard lk(mu_);
    return readers_;
  }
  bool writer() const {
    std::lock_guard lk(mu_);
    return writer_;
  }

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Waiter {
    bool writer;
    std::shared_ptr<Channel> ch;
  };

  // Null: granted at once. Else the channel that the grant is sent on.
  boost::asio::awaitable<std::shared_ptr<Channel>> enqueue(bool writer) {
    auto ex = co_await boost::asio::this_coro::executor;
    std::lock_guard lk(mu_);
    if (q_.empty() && !writer_ && (!writer || readers_ == 0)) {
      if (writer)
        writer_ = true;
      else
        ++readers_;
      co_return nullptr;
    }
    auto ch = std::make_shared<Channel>(ex, 1);
    q_.push_back({writer, ch});
    co_return ch;
  }

  void unlock_shared() {
    std::lock_guard lk(mu_);
    --readers_;
    grant_locked();
  }
  void unlock() {
    std::lock_guard lk(mu_);
    writer_ = false;
    grant_locked();
  }
  void grant_locked() {
    while (!q_.empty() && !writer_) {
      Waiter& w = q_.front();
      if (w.writer) {
        if (readers_ != 0) return;
        writer_ = true;
      } else {
        ++readers_;
      }
      w.ch->try_send(boost::system::error_code{});
      q_.pop_front();
    }
  }

  mutable std::mutex mu_;
  int readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> q_;
};

}  // namespace quillamar
