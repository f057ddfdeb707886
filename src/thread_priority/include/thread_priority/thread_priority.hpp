#pragma once
// Real-time priority for audio threads. Device threads (the layer's, not ours) call
// raise_audio_thread_priority at the top of every data callback: the first call on a thread asks
// for real-time scheduling and a raised priority, later calls return at once, and the real-time
// registration is undone when the thread ends. Our own capture and playback threads hold an
// OwnThreadPriority for their lifetime instead, with their own warning text.
//
// Who runs what: each function acts on the calling thread only. The first call on a thread may
// block on a D-Bus round trip (rtkit), which is why device threads pay it once and our own threads
// at their start, before their first frame; later calls take no lock and make no system call. The
// registration is the thread's own and ends with it.
#include <optional>
#include <string_view>

#include "thread_priority/realtime.hpp"

namespace quillamar::thread_priority {

void raise_audio_thread_priority();

// The media thread (the calls' connections, their packets and decode tasks) gets a raised ordinary
// priority, once per thread, and logs it; never real time: a batch of its work has no bound (a
// file transfer can keep it busy), and the kernel stops a real-time thread that runs past its
// CPU-time limit without sleeping. Under CPU hogs of ordinary priority it still wakes in time for
// the packets, where at their priority each wake-up waits its turn behind them.
void raise_media_thread_priority();

class OwnThreadPriority {
 public:
  // Registers the calling thread; logs `warning` on `target` when real-time scheduling is refused.
  OwnThreadPriority(std::string_view target, std::string_view warning);
  ~OwnThreadPriority();
  OwnThreadPriority(const OwnThreadPriority&) = delete;
  OwnThreadPriority& operator=(const OwnThreadPriority&) = delete;
  bool registered() const { return registration_.has_value(); }

 private:
  std::optional<realtime::Registration> registration_;
};

}  // namespace quillamar::thread_priority
