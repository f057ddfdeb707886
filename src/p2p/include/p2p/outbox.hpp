#pragma once
// The signaling outbox: a bounded multi-producer, single-consumer queue of JSON values for one
// connection. A push never waits. Its one sender sits in the process-wide outbox slot; dropping
// that sender closes the queue for the consumer once it is empty. Dropping the receiver discards
// what is still queued and makes later pushes answer Closed.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/result.hpp"

namespace quillamar::p2p {

// A wake-up for one consumer: any number of notify() calls between two waits count as one.
class Wake {
 public:
  explicit Wake(boost::asio::any_io_executor ex) : ch_(std::move(ex), 1) {}
  void notify() { ch_.try_send(boost::system::error_code{}); }
  boost::asio::awaitable<void> wait();
  void close() { ch_.close(); }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

enum class SendOutcome { Queued, NoOutbox, Closed, Full };

class OutboxChannel {
 public:
  OutboxChannel(std::shared_ptr<Wake> wake, size_t capacity) : wake_(std::move(wake)), capacity_(capacity) {}

  SendOutcome push(Json value);
  // The consumer's side: the next value, or none.
  std::optional<Json> try_pop();
  // True once every sender is gone and nothing is queued: the consumer's end of the outbox.
  bool finished() const;
  // Something for the consumer: a queued value, or the end.
  bool ready() const;
  uint64_t dropped() const;

  void sender_dropped();
  void receiver_dropped();

 private:
  std::shared_ptr<Wake> wake_;
  size_t capacity_;
  mutable std::mutex mu_;
  std::deque<Json> queue_;
  bool sender_alive_ = true;
  bool receiver_alive_ = true;
  uint64_t dropped_ = 0;
};

class OutboxSender {
 public:
  explicit OutboxSender(std::shared_ptr<OutboxChannel> ch) : ch_(std::move(ch)) {}
  ~OutboxSender() { ch_->sender_dropped(); }
  OutboxSender(const OutboxSender&) = delete;
  OutboxSender& operator=(const OutboxSender&) = delete;
  SendOutcome push(Json v) const { return ch_->push(std::move(v)); }
  const OutboxChannel* channel() const { return ch_.get(); }

 private:
  std::shared_ptr<OutboxChannel> ch_;
};

class OutboxReceiver {
 public:
  explicit OutboxReceiver(std::shared_ptr<OutboxChannel> ch) : ch_(std::move(ch)) {}
  ~OutboxReceiver() {
    if (ch_) ch_->receiver_dropped();
  }
  OutboxReceiver(OutboxReceiver&& o) noexcept = default;
  OutboxReceiver(const OutboxReceiver&) = delete;
  OutboxReceiver& operator=(const OutboxReceiver&) = delete;
  std::optional<Json> try_pop() const { return ch_->try_pop(); }
  bool finished() const { return ch_->finished(); }
  bool ready() const { return ch_->ready(); }
  const OutboxChannel* channel() const { return ch_.get(); }

 private:
  std::shared_ptr<OutboxChannel> ch_;
};

struct Outbox {
  std::shared_ptr<OutboxSender> sender;
  OutboxReceiver receiver;
};
// A new outbox whose pushes and closing notify `wake`.
Outbox make_outbox(std::shared_ptr<Wake> wake, size_t capacity);

// Values dropped because an outbox was full, over the life of the process.
uint64_t outbox_dropped_total();

}  // namespace quillamar::p2p
