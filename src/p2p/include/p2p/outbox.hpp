#pragma once
// The signaling outbox: a bounded channel (glacis/util/channel.hpp) of JSON values for one
// connection. A push never waits. Its one sender sits in the process-wide outbox slot; dropping
// that sender closes the queue for the consumer once it is empty. Dropping the receiver discards
// what is still queued and makes later pushes answer Closed.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <glacis/util/channel.hpp>

#include "base/result.hpp"

namespace quillamar::p2p {

using glacis::util::AsyncChannel;
using glacis::util::Wake;

enum class SendOutcome { Queued, NoOutbox, Closed, Full };

class OutboxChannel {
 public:
  OutboxChannel(std::shared_ptr<Wake> wake, size_t capacity) : wake_(wake), capacity_(capacity), queue_(wake, capacity) {}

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
  AsyncChannel<Json> queue_;
  std::atomic<bool> sender_alive_{true};
  std::atomic<uint64_t> dropped_{0};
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
