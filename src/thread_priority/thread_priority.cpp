#include "thread_priority/thread_priority.hpp"

#include <utility>

#include "audio_diagnostic/glitches.hpp"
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

audio_diagnostic::PriorityMethod method_of(const std::optional<realtime::Registration>& r, bool nice) {
  using M = audio_diagnostic::PriorityMethod;
  if (r) return r->method == realtime::Method::Rtkit ? M::Rtkit : M::SchedFifo;
  return nice ? M::NiceOnly : M::Unknown;
}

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
  const bool nice = realtime::raise_nice();
  // A device thread does not log; the call's glitch line says what it got.
  audio_diagnostic::note_device_priority(method_of(h.registration, nice));
}

void raise_media_thread_priority() {
  thread_local bool raised = false;
  if (std::exchange(raised, true)) return;
  const bool nice = realtime::raise_nice();
  logger("quillamar_lib::thread_priority")
      ->info("[thread_priority] media thread scheduling: {}",
             audio_diagnostic::priority_method_name(method_of(std::nullopt, nice)));
}

OwnThreadPriority::OwnThreadPriority(std::string_view target, std::string_view warning)
    : registration_(realtime::enter_realtime()) {
  if (!registration_) logger(target)->warn("{}", warning);
  const bool nice = realtime::raise_nice();
  logger(target)->info("[thread_priority] audio thread scheduling: {}",
                       audio_diagnostic::priority_method_name(method_of(registration_, nice)));
}

OwnThreadPriority::~OwnThreadPriority() {
  if (registration_) realtime::leave_realtime(*registration_);
}

}  // namespace quillamar::thread_priority
