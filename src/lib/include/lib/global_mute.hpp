#pragma once
// GLOBAL_MUTE: the microphone mute of voice channels, false at start, never stored. Shared and
// atomic: a voice channel's capture keeps a reference to this very flag, so a change reaches the
// running capture without a notification.
#include <atomic>
#include <memory>

namespace quillamar {

inline const std::shared_ptr<std::atomic<bool>>& GLOBAL_MUTE() {
  static const std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  return flag;
}

// Flips the flag in one atomic read-modify-write and answers the new value: a hot-key press
// racing the page's toggle is never lost (a load and a later store would let one overwrite the other).
inline bool toggle_mute(std::atomic<bool>& flag) {
  bool was = flag.load();
  while (!flag.compare_exchange_weak(was, !was)) {
  }
  return !was;
}

}  // namespace quillamar
