#pragma once
// Async primitives on Boost.Asio awaitables, shared by every glacis task.
//
// Guarantees common to all of them:
//  - thread-safe: any operation may be called from any thread of any executor;
//  - no lost wake-ups: a state change made before notify is seen by every waiter;
//  - waits support per-operation cancellation, so they can be raced with
//    `boost::asio::experimental::awaitable_operators` (`co_await (rx.recv() || clock.sleep_for(d))`);
//    a cancelled wait completes normally with its "nothing" result (false / nullopt), never throws.
//
//  AsyncCondition  wait until a predicate over shared state holds
//  AsyncMutex      an awaitable lock (`auto g = co_await m.lock();`), FIFO-ish, not re-entrant
//  Sender/Receiver the ends of a one-slot Channel (glacis/util/channel.hpp): send waits while the slot is
//                  full; closes when the last Sender is dropped (the slot's value is still
//                  received before the end) or at once by close()
//  Broadcast       one-to-many signal with a one-value slot; every receiver sees the latest value
//                  it has not seen yet; receivers end when the last sender is dropped
//  Swappable<T>    lock-free atomically replaceable shared_ptr slot (selected pair, handler slots)
//  HandlerSlot<F>  Swappable<std::function<F>> with call-if-set
//  WaitGroup       count of outstanding tasks, awaitable until it returns to zero
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <glacis/util/channel.hpp>

namespace glacis::util {

namespace asio = boost::asio;

// The value of signal channels that carry no data.
struct Unit {
  friend bool operator==(Unit, Unit) { return true; }
};

// ---------------------------------------------------------------------------------------------
// AsyncCondition: waiters register under the owner's mutex, so notify_all() after a state change
// cannot be missed. The mutex is the owner's; wait() locks it only to evaluate the predicate.
class AsyncCondition {
 public:
  explicit AsyncCondition(std::mutex& m) : state_(std::make_shared<State>(m)) {}
  AsyncCondition(const AsyncCondition&) = delete;
  AsyncCondition& operator=(const AsyncCondition&) = delete;

  // Completes with true once pred() (evaluated with the mutex held) is true; false when the wait
  // was cancelled. The mutex is NOT held when the coroutine resumes.
  // GCC 12 destroys a lambda written inside the co_await expression twice: a predicate that
  // captures anything with a destructor (a shared_ptr) must be a named object.
  template <class Pred>
  asio::awaitable<bool> wait(Pred pred) {
    auto ex = co_await asio::this_coro::executor;
    auto st = state_;
    for (;;) {
      std::shared_ptr<Wake> wake;
      std::list<std::shared_ptr<Wake>>::iterator it;
      {
        std::lock_guard lk(st->m);
        if (pred()) co_return true;
        wake = std::make_shared<Wake>(ex, 1);  // only when it really waits
        it = st->waiters.insert(st->waiters.end(), wake);
      }
      auto [ec] = co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
      {
        std::lock_guard lk(st->m);
        if (!wake->notified) st->waiters.erase(it);
      }
      if (ec) co_return false;  // cancelled
    }
  }

  // Wakes every current waiter; each re-checks its predicate. Call after changing the state
  // (holding the owner's mutex or not: it takes the mutex itself, so never while holding it).
  void notify_all() {
    std::list<std::shared_ptr<Wake>> woken;
    {
      std::lock_guard lk(state_->m);
      for (auto& w : state_->waiters) w->notified = true;
      woken.swap(state_->waiters);
    }
    for (auto& w : woken) w->try_send(boost::system::error_code{});
  }

  // notify_all() for a destructor: each waiter is woken from its executor's queue, not from here.
  // A task's frame is destroyed with its execution context, and a context's channel service takes
  // every pending receive out of its channels before destroying them one by one: sending at once to
  // a channel whose receive is among them finds a waiter that is no longer there.
  void post_notify_all() {
    std::list<std::shared_ptr<Wake>> woken;
    {
      std::lock_guard lk(state_->m);
      for (auto& w : state_->waiters) w->notified = true;
      woken.swap(state_->waiters);
    }
    for (auto& w : woken) asio::post(w->get_executor(), [w] { w->try_send(boost::system::error_code{}); });
  }

 private:
  using WakeBase = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Wake : WakeBase {
    using WakeBase::WakeBase;
    bool notified = false;  // guarded by State::m
  };
  struct State {
    explicit State(std::mutex& mm) : m(mm) {}
    std::mutex& m;
    std::list<std::shared_ptr<Wake>> waiters;
  };
  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------------
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept { release(); m_ = std::exchange(o.m_, nullptr); return *this; }
    ~Guard() { release(); }
    bool owns_lock() const { return m_ != nullptr; }
    void release() { if (auto m = std::exchange(m_, nullptr)) m->unlock(); }
   private:
    AsyncMutex* m_ = nullptr;
  };

  // A guard that owns the lock, or an empty guard when the wait was cancelled.
  asio::awaitable<Guard> lock() {
    bool ok = co_await cond_.wait([this] { return !locked_ ? (locked_ = true) : false; });
    co_return ok ? Guard(this) : Guard();
  }
  std::optional<Guard> try_lock() {
    std::lock_guard lk(m_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

 private:
  void unlock() {
    { std::lock_guard lk(m_); locked_ = false; }
    cond_.notify_all();
  }
  std::mutex m_;
  bool locked_ = false;
  AsyncCondition cond_{m_};
};

// ---------------------------------------------------------------------------------------------
// Sender/Receiver: the two ends of one Channel of one slot, with the close that follows the last
// sender. A value still in the slot when the last sender goes is kept for the receiver, which
// sees it before the end.
namespace detail {
template <class T>
struct ChannelEnds {
  Channel<T> ch{channel_home(), 1};
  std::atomic<std::size_t> senders{0};
  std::atomic<bool> closed{false};
  std::mutex m;              // guards `last` only; never held while the channel completes a wait
  std::optional<T> last;     // the slot's value at the last sender's close
  // Closes at once: waiting senders fail, the slot's value is dropped.
  void close() {
    closed = true;
    ch.cancel();
    ch.close();
  }
  // The last sender went: the slot's value stays for the receiver.
  void finish() {
    closed = true;
    {
      std::lock_guard lk(m);
      if (auto v = try_receive(ch)) last = std::move(v);
    }
    ch.close();  // wakes a waiting receiver (the slot was empty then), outside `m`
  }
  std::optional<T> take_last() {
    std::lock_guard lk(m);
    return std::exchange(last, std::nullopt);
  }
};
}  // namespace detail

template <class T> class Receiver;

// Sending end of a one-slot channel. Copyable; the channel closes when the last copy goes away.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelEnds<T>> c) : c_(std::move(c)) { if (c_) ++c_->senders; }
  Sender(const Sender& o) : Sender(o.c_) {}
  Sender(Sender&& o) noexcept : c_(std::move(o.c_)) {}
  Sender& operator=(Sender o) noexcept { drop(); c_ = std::move(o.c_); return *this; }
  ~Sender() { drop(); }
  explicit operator bool() const { return c_ != nullptr; }

  // Waits while the slot is full. false when the channel is closed (the value is dropped) or the
  // wait was cancelled.
  asio::awaitable<bool> send(T value) {
    if (!c_ || c_->closed) co_return false;
    auto c = c_;
    auto [ec] = co_await c->ch.async_send(boost::system::error_code{}, std::move(value),
                                          asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  // Non-blocking: false when the slot is full or the channel closed.
  bool try_send(T value) {
    if (!c_ || c_->closed) return false;
    return c_->ch.try_send(boost::system::error_code{}, std::move(value));
  }
  bool is_closed() const { return !c_ || c_->closed; }
  // Closes the channel for every sender and receiver.
  void close() { if (c_) c_->close(); }

 private:
  void drop() {
    if (auto c = std::exchange(c_, nullptr); c && --c->senders == 0) c->finish();
  }
  std::shared_ptr<detail::ChannelEnds<T>> c_;
};

// Receiving end; one logical consumer (copies share the one slot). Dropping every receiver does not
// close the channel for senders; call close() for that.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelEnds<T>> c) : c_(std::move(c)) {}

  // The next value; nullopt once the channel is closed and the slot empty, or when cancelled.
  // Boost 1.81's buffered channel leaves itself refusing try_send once a waiting receive is
  // cancelled, so the wait itself is never cancelled: a cancellation of this coroutine wakes it
  // with an in-band operation_aborted message instead, and a wake that came too late (a value
  // won the race) is skipped by the next receive.
  asio::awaitable<std::optional<T>> recv() {
    if (!c_) co_return std::nullopt;
    auto c = c_;
    auto cs = co_await asio::this_coro::cancellation_state;
    auto slot = cs.slot();
    if (slot.is_connected()) {
      std::weak_ptr<detail::ChannelEnds<T>> weak = c;
      slot.assign([weak](asio::cancellation_type) {
        if (auto e = weak.lock()) e->ch.try_send(asio::error::operation_aborted, T{});
      });
    }
    for (;;) {
      auto [ec, v] = co_await c->ch.async_receive(
          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
      if (!ec) {
        if (slot.is_connected()) slot.clear();
        co_return std::optional<T>(std::move(v));
      }
      if (ec == asio::error::operation_aborted && cs.cancelled() == asio::cancellation_type::none && !c->closed)
        continue;  // a late wake meant for an earlier, cancelled receive
      if (ec == asio::experimental::error::channel_closed) {
        if (slot.is_connected()) slot.clear();
        co_return c->take_last();
      }
      // Cancelled: this may run inside the wake itself, which must not be cleared under its feet;
      // the slot's owner replaces or drops it.
      co_return std::nullopt;
    }
  }
  std::optional<T> try_recv() {
    if (!c_) return std::nullopt;
    for (;;) {
      std::optional<T> v;
      bool late_wake = false;
      const bool got = c_->ch.try_receive([&](boost::system::error_code ec, T x) {
        if (!ec) v.emplace(std::move(x));
        else late_wake = ec == asio::error::operation_aborted;
      });
      if (v) return v;
      if (got && late_wake) continue;
      return c_->closed ? c_->take_last() : std::nullopt;
    }
  }
  void close() { if (c_) c_->close(); }

 private:
  std::shared_ptr<detail::ChannelEnds<T>> c_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto c = std::make_shared<detail::ChannelEnds<T>>();
  return {Sender<T>(c), Receiver<T>(c)};
}

// ---------------------------------------------------------------------------------------------
namespace detail {
template <class T>
struct BroadcastCore {
  std::mutex m;
  AsyncCondition cond{m};
  std::optional<T> last;
  std::uint64_t seq = 0;  // number of values sent so far
  bool closed = false;
  std::atomic<std::size_t> senders{0};
};
}  // namespace detail

template <class T> class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastCore<T>> c) : c_(std::move(c)) { if (c_) ++c_->senders; }
  BroadcastSender(const BroadcastSender& o) : BroadcastSender(o.c_) {}
  BroadcastSender(BroadcastSender&& o) noexcept : c_(std::move(o.c_)) {}
  BroadcastSender& operator=(BroadcastSender o) noexcept { drop(); c_ = std::move(o.c_); return *this; }
  ~BroadcastSender() { drop(); }
  explicit operator bool() const { return c_ != nullptr; }

  // Never waits: the new value replaces one that a slow receiver has not seen yet.
  void send(T value) {
    if (!c_) return;
    { std::lock_guard lk(c_->m); c_->last.emplace(std::move(value)); ++c_->seq; }
    c_->cond.notify_all();
  }
  // A new receiver that sees values sent from now on.
  BroadcastReceiver<T> subscribe() const;

 private:
  void drop() {
    if (auto c = std::exchange(c_, nullptr); c && --c->senders == 0) {
      { std::lock_guard lk(c->m); c->closed = true; }
      c->cond.notify_all();
    }
  }
  std::shared_ptr<detail::BroadcastCore<T>> c_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastCore<T>> c, std::uint64_t seen) : c_(std::move(c)), seen_(seen) {}

  // The latest unseen value; nullopt once every sender is gone (and nothing unseen remains), or
  // when cancelled. A default-constructed receiver ends at once.
  asio::awaitable<std::optional<T>> recv() {
    if (!c_) co_return std::nullopt;
    auto c = c_;
    std::uint64_t seen = seen_;
    bool ok = co_await c->cond.wait([&] { return c->closed || c->seq > seen; });
    if (!ok) co_return std::nullopt;
    std::lock_guard lk(c->m);
    if (c->seq > seen_) { seen_ = c->seq; co_return c->last; }
    co_return std::nullopt;
  }
  // Completes when every sender is gone (values in between are skipped). false if cancelled.
  asio::awaitable<bool> closed() {
    if (!c_) co_return true;
    auto c = c_;
    co_return co_await c->cond.wait([&] { return c->closed; });
  }
  bool is_closed() const {
    if (!c_) return true;
    std::lock_guard lk(c_->m);
    return c_->closed;
  }

 private:
  std::shared_ptr<detail::BroadcastCore<T>> c_;
  std::uint64_t seen_ = 0;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  if (!c_) return {};
  std::lock_guard lk(c_->m);
  return BroadcastReceiver<T>(c_, c_->seq);
}

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast() {
  auto c = std::make_shared<detail::BroadcastCore<T>>();
  BroadcastSender<T> tx(c);
  return {tx, BroadcastReceiver<T>(c, 0)};
}

// ---------------------------------------------------------------------------------------------
// Readers never see a half-written slot; load() returns a reference that stays valid while held,
// whatever later stores do. The lock is held only to copy or swap the pointer (a value replaced
// is released outside it). Not std::atomic<std::shared_ptr>: libstdc++ 12 releases its reader
// side with relaxed order, so a store after a load has no happens-before edge to it.
template <class T>
class Swappable {
 public:
  Swappable() = default;
  explicit Swappable(std::shared_ptr<T> v) : p_(std::move(v)) {}
  std::shared_ptr<T> load() const {
    std::lock_guard lk(m_);
    return p_;
  }
  void store(std::shared_ptr<T> v) { exchange(std::move(v)); }
  std::shared_ptr<T> exchange(std::shared_ptr<T> v) {
    std::lock_guard lk(m_);
    p_.swap(v);
    return v;
  }
  void clear() { store(nullptr); }
 private:
  mutable std::mutex m_;
  std::shared_ptr<T> p_;
};

template <class Sig> class HandlerSlot;
template <class R, class... A>
class HandlerSlot<R(A...)> {
 public:
  using Fn = std::function<R(A...)>;
  void set(Fn f) { slot_.store(f ? std::make_shared<Fn>(std::move(f)) : nullptr); }
  void clear() { slot_.clear(); }
  bool is_set() const { return slot_.load() != nullptr; }
  std::shared_ptr<Fn> get() const { return slot_.load(); }
  // Calls the handler installed at this moment; false when none is (the arguments are dropped).
  // The handler is called outside any lock, so it may replace itself.
  template <class... B>
  bool call(B&&... args) const {
    auto f = slot_.load();
    if (!f) return false;
    (*f)(std::forward<B>(args)...);
    return true;
  }
 private:
  Swappable<Fn> slot_;
};

// ---------------------------------------------------------------------------------------------
class WaitGroup {
  struct Core {
    std::mutex m;
    AsyncCondition cond{m};
    std::size_t count = 0;
  };

 public:
  // One outstanding share; released when the last copy is destroyed, whatever way the task ends.
  class Share {
   public:
    Share() = default;
    void release() { t_.reset(); }
   private:
    friend class WaitGroup;
    struct Token {
      explicit Token(std::shared_ptr<WaitGroup::Core> c) : c(std::move(c)) {}
      ~Token();
      std::shared_ptr<WaitGroup::Core> c;
    };
    std::shared_ptr<Token> t_;
  };

  WaitGroup() : core_(std::make_shared<Core>()) {}
  Share add() {
    { std::lock_guard lk(core_->m); ++core_->count; }
    Share s;
    s.t_ = std::make_shared<Share::Token>(core_);
    return s;
  }
  std::size_t count() const {
    std::lock_guard lk(core_->m);
    return core_->count;
  }
  // Completes when the count is zero (at once if it is). false if cancelled.
  asio::awaitable<bool> wait() {
    auto c = core_;
    co_return co_await c->cond.wait([&] { return c->count == 0; });
  }

 private:
  std::shared_ptr<Core> core_;
};

inline WaitGroup::Share::Token::~Token() {
  { std::lock_guard lk(c->m); --c->count; }
  c->cond.post_notify_all();  // the last share may go with a pending frame as its context is destroyed
}

}  // namespace glacis::util
