#pragma once
// A process-wide record behind a reader-writer lock. The lock is held only for a copy or a swap,
// never across a suspension point, so asynchronous commands use it without stalling the runtime.
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace quillamar {

template <class T>
class SharedSlot {
 public:
  T get() const {
    std::shared_lock lk(mu_);
    return value_;
  }
  void set(T v) {
    std::unique_lock lk(mu_);
    value_ = std::move(v);
  }
  // Runs f on the value under the read lock / write lock and answers what f answers.
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lk(mu_);
    return std::forward<F>(f)(static_cast<const T&>(value_));
  }
  template <class F>
  auto update(F&& f) {
    std::unique_lock lk(mu_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::shared_mutex mu_;
  T value_{};
};

}  // namespace quillamar
