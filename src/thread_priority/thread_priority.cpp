#include "thread_priority/thread_priority.hpp"

#include "base/log.hpp"

namespace quillamar::thread_priority {
namespace {

// Per device thread: raised once, registration released by the thread-exit destructor.
struct Holder {
  bool raised = false;
  std::optional<realtime::Registration> registration;
  Holder() = default;
  Holder(const Holder&) = delete;  // a copy would leave real-time scheduling twice
  Holder& operator=(const Holder&) = delete;
  ~Holder() {
    if (registration) realtime::leave_realtime(*registration);
  }
};

thread_local Holder t_holder;

}  // namespace

void raise_audio_thread_priority() {
  Holder& h = t_holder;
  if (h.raised) return;
  h.raised = true;  // before trying: a refusal is not retried on this thread
  if (auto r = realtime::enter_realtime()) {
    if (h.registration) realtime::leave_realtime(*h.registration);
    h.registration = r;
  } else {
    logger("quillamar_lib::thread_priority")->warn("[thread_priority] MMCSS „Pro Audio“ (garso įrenginio gija) nepavyko");
  }
  (void)realtime::raise_nice();
}

OwnThreadPriority::OwnThreadPriority(std::string_view target, std::string_view warning)
    : registration_(realtime::enter_realtime()) {
  if (!registration_) logger(target)->warn("{}", warning);
  (void)realtime::raise_nice();
}

OwnThreadPriority::~OwnThreadPriority() {
  if (registration_) realtime::leave_realtime(*registration_);
}

}  // namespace quillamar::thread_priority
