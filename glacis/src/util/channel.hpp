#pragma once
// The one channel type for task-to-task queues in glacis and the stack above it: Asio's concurrent
// channel of (error, value). Any operation may be called from any thread; a receive completes on
// the receiver's own executor, and a receive raced with a timer through awaitable_operators is
// cancelled without taking a value. close() ends every waiting and later receive at once (values
// still buffered are dropped); a send on a closed or full channel with try_send is refused.
#include <cstddef>
#include <optional>
#include <utility>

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

}  // namespace glacis::util
