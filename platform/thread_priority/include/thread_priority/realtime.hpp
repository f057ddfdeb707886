#pragma once
// Real-time scheduling for audio threads on Linux, in place of a multimedia class scheduler:
// enter_realtime asks rtkit over the system D-Bus to make the calling thread real-time, else sets
// SCHED_FIFO itself when the process may, and reports which one worked; leave_realtime puts the
// thread back to ordinary scheduling. raise_nice lowers the thread's nice value (a higher ordinary
// priority). Tests replace all three with a back end of their own.
//
// Who runs what: each call acts on the calling thread; enter_realtime may block on a D-Bus round
// trip to rtkit (up to a second), so an audio thread calls it once, at its start or in its first
// callback, and never again on its hot path. Nothing is kept but the registration the caller holds.
#include <functional>
#include <optional>

namespace quillamar::realtime {

enum class Method { Rtkit, SchedFifo };

struct Registration {
  Method method = Method::SchedFifo;
  int priority = 0;
};

std::optional<Registration> enter_realtime();
void leave_realtime(const Registration& registration);
bool raise_nice();

struct Backend {
  std::function<std::optional<Registration>()> enter;
  std::function<void(const Registration&)> leave;
  std::function<bool()> raise;
};
// Replaces the system back end (nullopt restores it). Not thread-safe: call before threads start.
void set_backend(std::optional<Backend> backend);

}  // namespace quillamar::realtime
