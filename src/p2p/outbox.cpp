#include "p2p/outbox.hpp"

#include <atomic>

#include "base/log.hpp"
#include "p2p/signaling.hpp"

namespace quillamar::p2p {
namespace {
std::atomic<uint64_t> g_dropped_total{0};
}

SendOutcome OutboxChannel::push(Json value) {
  if (queue_.push(std::move(value))) return SendOutcome::Queued;
  if (!queue_.is_open()) return SendOutcome::Closed;
  g_dropped_total.fetch_add(1, std::memory_order_relaxed);
  // Once per outbox: a stalled socket would otherwise write one line per value.
  if (dropped_.fetch_add(1, std::memory_order_relaxed) == 0)
    logger(kLogTarget)->warn("[signaling] siuntimo eilė pilna ({} žinučių): naujos žinutės atmetamos, kol ji ištuštės",
                             capacity_);
  return SendOutcome::Full;
}

std::optional<Json> OutboxChannel::try_pop() { return queue_.try_pop(); }

// The sender's end is read first: every push it made is in the channel once it reads as gone.
bool OutboxChannel::finished() const { return !sender_alive_.load(std::memory_order_acquire) && !queue_.ready(); }

bool OutboxChannel::ready() const { return !sender_alive_.load(std::memory_order_acquire) || queue_.ready(); }

uint64_t OutboxChannel::dropped() const { return dropped_.load(std::memory_order_relaxed); }

void OutboxChannel::sender_dropped() {
  sender_alive_.store(false, std::memory_order_release);
  wake_->notify();
}

void OutboxChannel::receiver_dropped() { queue_.close(); }

Outbox make_outbox(std::shared_ptr<Wake> wake, size_t capacity) {
  auto ch = std::make_shared<OutboxChannel>(std::move(wake), capacity);
  return Outbox{std::make_shared<OutboxSender>(ch), OutboxReceiver(ch)};
}

uint64_t outbox_dropped_total() { return g_dropped_total.load(std::memory_order_relaxed); }

}  // namespace quillamar::p2p
