#pragma once
// The one channel type for task-to-task queues in glacis, the stack above it and the application:
// Asio's concurrent channel of (error, value). Any operation may be called from any thread (no
// strand owns a channel); a receive completes on the receiver's own executor, and a receive raced
// with a timer through awaitable_operators is cancelled without taking a value. close() ends every
// waiting and later receive at once (values still buffered are dropped); a send on a closed or full
// channel with try_send is refused. Nothing here blocks a thread: sends never wait, receives
// suspend the awaiting coroutine only. Whoever makes a channel owns it (usually through a
// shared_ptr held by both ends' tasks).
//
//  Channel<T>       the channel itself, with receive()/try_send()/try_receive() around it
//  Wake             one consumer's wake-up that several channels' senders notify
//  AsyncChannel<T>  a channel whose accepted values notify such a wake (a consumer serving several
//                   queues waits on the wake, then polls each with try_pop)
// This header includes nothing else of glacis.
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace glacis::util {

template <class T>
using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

// The context a channel made without an executor belongs to. It never runs: every operation here
// completes through the awaiting coroutine's executor or inline (try_*), never through this one.
inline boost::asio::io_context& channel_home() {
  static auto* home = new boost::asio::io_context;  // never destroyed: channels may outlive statics
  return *home;
}

// The next value; nullopt once the channel is closed, or when the wait was cancelled.
// (The channel type is spelled out so that T is deduced; Channel<T> goes through a trait.)
template <class T>
using ChannelOf = boost::asio::experimental::basic_concurrent_channel<
    boost::asio::any_io_executor, boost::asio::experimental::channel_traits<>, void(boost::system::error_code, T)>;

template <class T>
boost::asio::awaitable<std::optional<T>> receive(ChannelOf<T>& ch) {
  auto [ec, v] = co_await ch.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return std::optional<T>(std::move(v));
}

// Never waits: false when the channel is full or closed (the value is dropped).
template <class T, class V>
bool try_send(ChannelOf<T>& ch, V&& value) {
  return ch.try_send(boost::system::error_code{}, std::forward<V>(value));
}

// A channel's capacity when only memory bounds it.
inline constexpr std::size_t UNBOUNDED = static_cast<std::size_t>(-1);

// A value that is there now, without waiting.
template <class T>
std::optional<T> try_receive(ChannelOf<T>& ch) {
  std::optional<T> out;
  ch.try_receive([&](boost::system::error_code ec, T v) {
    if (!ec) out.emplace(std::move(v));
  });
  return out;
}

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

// A channel whose accepted values notify the consumer's wake. Sends never wait: a full channel
// refuses the value, a closed one too; closing drops what it still holds. Any thread may push; one
// task pops.
template <class T>
class AsyncChannel {
 public:
  AsyncChannel(std::shared_ptr<Wake> wake, std::size_t capacity = UNBOUNDED)
      : wake_(std::move(wake)), ch_(wake_->get_executor(), capacity) {}
  AsyncChannel(const AsyncChannel&) = delete;
  AsyncChannel& operator=(const AsyncChannel&) = delete;

  // False when the channel is full or closed; the value is dropped then.
  bool push(T v) {
    if (!util::try_send(ch_, std::move(v))) return false;
    wake_->notify();
    return true;
  }
  // The consumer's side: the oldest value, or none.
  std::optional<T> try_pop() { return util::try_receive(ch_); }
  bool ready() const { return ch_.ready(); }
  bool is_open() const { return ch_.is_open(); }
  // Later pushes answer false; what is queued is dropped.
  void close() { ch_.close(); }

 private:
  std::shared_ptr<Wake> wake_;
  Channel<T> ch_;
};

}  // namespace glacis::util
