#include "p2p/outbox.hpp"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "p2p/signaling.hpp"

namespace quillamar::p2p {
namespace {
std::atomic<uint64_t> g_dropped_total{0};
}

boost::asio::awaitable<void> Wake::wait() {
  auto [ec] = co_await ch_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)ec;
}

SendOutcome OutboxChannel::push(Json value) {
  bool full = false;
  bool first_drop = false;
  {
    std::lock_guard lk(mu_);
    if (!receiver_alive_) return SendOutcome::Closed;
    full = queue_.size() >= capacity_;
    if (full) {
      first_drop = dropped_++ == 0;
      g_dropped_total.fetch_add(1, std::memory_order_relaxed);
    } else {
      queue_.push_back(std::move(value));
    }
  }
  if (full) {
    // Once per outbox: a stalled socket would otherwise write one line per value.
    if (first_drop)
      logger(kLogTarget)->warn("[signaling] siuntimo eilė pilna ({} žinučių): naujos žinutės atmetamos, kol ji ištuštės",
                               capacity_);
    return SendOutcome::Full;
  }
  wake_->notify();
  return SendOutcome::Queued;
}

std::optional<Json> OutboxChannel::try_pop() {
  std::lock_guard lk(mu_);
  if (queue_.empty()) return std::nullopt;
  Json v = std::move(queue_.front());
  queue_.pop_front();
  return v;
}

bool OutboxChannel::finished() const {
  std::lock_guard lk(mu_);
  return !sender_alive_ && queue_.empty();
}

bool OutboxChannel::ready() const {
  std::lock_guard lk(mu_);
  return !sender_alive_ || !queue_.empty();
}

uint64_t OutboxChannel::dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

void OutboxChannel::sender_dropped() {
  {
    std::lock_guard lk(mu_);
    sender_alive_ = false;
  }
  wake_->notify();
}

void OutboxChannel::receiver_dropped() {
  std::lock_guard lk(mu_);
  receiver_alive_ = false;
  queue_.clear();
}

Outbox make_outbox(std::shared_ptr<Wake> wake, size_t capacity) {
  auto ch = std::make_shared<OutboxChannel>(std::move(wake), capacity);
  return Outbox{std::make_shared<OutboxSender>(ch), OutboxReceiver(ch)};
}

uint64_t outbox_dropped_total() { return g_dropped_total.load(std::memory_order_relaxed); }

}  // namespace quillamar::p2p
