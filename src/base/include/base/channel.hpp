#pragma once
// Task-to-task queues. Every queue between tasks is a Boost.Asio concurrent channel of values
// (`AsyncChannel<T>`); a consumer that serves several of them waits on one `Wake` that their
// senders notify. Sends never wait: a full channel refuses the value, a closed one too; closing a
// channel drops what it still holds. Any thread may send; one task receives.
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillamar {

// A wake-up for one consumer: any number of notify() calls between two waits count as one.
class Wake {
 public:
  explicit Wake(boost::asio::any_io_executor ex) : ch_(std::move(ex), 1) {}
  void notify() { ch_.try_send(boost::system::error_code{}); }
  boost::asio::awaitable<void> wait() {
    auto [ec] = co_await ch_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)ec;
  }
  // Ends a wait and every later one at once.
  void close() { ch_.close(); }
  boost::asio::any_io_executor get_executor() { return ch_.get_executor(); }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

// As many values as memory holds: for queues whose senders must never be refused while open.
inline constexpr std::size_t kUnboundedChannel = std::numeric_limits<std::size_t>::max();

// A channel whose accepted values notify the consumer's wake.
template <class T>
class AsyncChannel {
 public:
  AsyncChannel(std::shared_ptr<Wake> wake, std::size_t capacity = kUnboundedChannel)
      : wake_(std::move(wake)), ch_(wake_->get_executor(), capacity) {}
  AsyncChannel(const AsyncChannel&) = delete;
  AsyncChannel& operator=(const AsyncChannel&) = delete;

  // False when the channel is full or closed; the value is dropped then.
  bool push(T v) {
    if (!ch_.try_send(boost::system::error_code{}, std::move(v))) return false;
    wake_->notify();
    return true;
  }
  // The consumer's side: the oldest value, or none.
  std::optional<T> try_pop() {
    std::optional<T> out;
    ch_.try_receive([&out](boost::system::error_code, T v) { out.emplace(std::move(v)); });
    return out;
  }
  bool ready() const { return ch_.ready(); }
  bool is_open() const { return ch_.is_open(); }
  // Later pushes answer false; what is queued is dropped.
  void close() { ch_.close(); }

 private:
  std::shared_ptr<Wake> wake_;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)> ch_;
};

}  // namespace quillamar
