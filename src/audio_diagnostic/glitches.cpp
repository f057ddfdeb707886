/*
 * Copies the live atomic counters into plain values, subtracts an earlier copy to get one period's
 * figures, and formats them as a single log line. Writers add to the process-wide set at any time;
 * a reader takes one copy before and one after, then calls since on the later one. A new counter
 * has to be added to read, since and glitch_line alike, or it stays zero, shows the process total
 * or goes unprinted.
 */
#include "audio_diagnostic/glitches.hpp"

#include <fmt/format.h>

namespace quillamar::audio_diagnostic {

const char* priority_method_name(PriorityMethod m) {
  switch (m) {
    case PriorityMethod::Rtkit: return "rtkit";
    case PriorityMethod::SchedFifo: return "SCHED_FIFO";
    case PriorityMethod::NiceOnly: return "nice";
    default: return "unknown";
  }
}

// b must be the earlier copy: the fields are unsigned, so subtracting a larger value wraps to a
// huge number. With 7 lost packets now and 5 before, d holds 2. Buffer size and priority are
// states, not sums, and keep their present values.
GlitchCounts GlitchCounts::since(const GlitchCounts& b) const {
  GlitchCounts d = *this;
  d.captureOverruns -= b.captureOverruns;
  d.captureDeviceOverflows -= b.captureDeviceOverflows;
  d.encoderLateFrames -= b.encoderLateFrames;
  d.packetsLost -= b.packetsLost;
  d.packetsConcealed -= b.packetsConcealed;
  d.jitterLate -= b.jitterLate;
  d.jitterEarly -= b.jitterEarly;
  d.playoutUnderruns -= b.playoutUnderruns;
  d.playoutUnderrunSamples -= b.playoutUnderrunSamples;
  d.playoutTrims -= b.playoutTrims;
  d.playoutTrimmedSamples -= b.playoutTrimmedSamples;
  d.outputUnderflows -= b.outputUnderflows;
  d.outputOverflows -= b.outputOverflows;
  d.outputBufferGrowths -= b.outputBufferGrowths;
  return d;
}

// Concealed frames, early packets, trims and buffer growths do not count against a clean result.
bool GlitchCounts::clean() const {
  return captureOverruns == 0 && captureDeviceOverflows == 0 && encoderLateFrames == 0 && packetsLost == 0 &&
         jitterLate == 0 && playoutUnderruns == 0 && outputUnderflows == 0 && outputOverflows == 0;
}

GlitchCounts GlitchCounters::read() const {
  // Relaxed loads give each counter's own value but no common moment, so related fields may differ
  // slightly while audio runs.
  constexpr auto r = std::memory_order_relaxed;
  GlitchCounts c;
  c.captureOverruns = captureOverruns.load(r);
  c.captureDeviceOverflows = captureDeviceOverflows.load(r);
  c.encoderLateFrames = encoderLateFrames.load(r);
  c.packetsLost = packetsLost.load(r);
  c.packetsConcealed = packetsConcealed.load(r);
  c.jitterLate = jitterLate.load(r);
  c.jitterEarly = jitterEarly.load(r);
  c.playoutUnderruns = playoutUnderruns.load(r);
  c.playoutUnderrunSamples = playoutUnderrunSamples.load(r);
  c.playoutTrims = playoutTrims.load(r);
  c.playoutTrimmedSamples = playoutTrimmedSamples.load(r);
  c.outputUnderflows = outputUnderflows.load(r);
  c.outputOverflows = outputOverflows.load(r);
  c.outputBufferGrowths = outputBufferGrowths.load(r);
  c.outputBufferUs = outputBufferUs.load(r);
  c.devicePriority = PriorityMethod(devicePriority.load(r));
  return c;
}

GlitchCounters& glitch_counters() {
  static GlitchCounters counters;
  return counters;
}

void note_device_priority(PriorityMethod m) {
  auto& slot = glitch_counters().devicePriority;
  uint32_t cur = slot.load(std::memory_order_relaxed);
  // The enum's numeric order is the ranking: after SchedFifo (2), a report of NiceOnly (1) changes
  // nothing. A failed exchange refreshes cur before the next test.
  while (cur < uint32_t(m) && !slot.compare_exchange_weak(cur, uint32_t(m), std::memory_order_relaxed)) {
  }
}

// Samples are divided by 48 and microseconds by 1000 to print whole milliseconds; the remainder is
// dropped, so 960 samples print as 20 and 47 as 0.
std::string glitch_line(const GlitchCounts& c, const char* what) {
  return fmt::format(
      "[CALL_DIAG] glitches{}: capture_overruns={} capture_device_overflows={} encoder_late_frames={} "
      "packets_lost={} packets_concealed={} jitter_late={} jitter_early={} playout_underruns={} "
      "playout_underrun_ms={} playout_trims={} playout_trimmed_ms={} output_underflows={} output_overflows={} "
      "output_buffer_growths={} output_buffer_ms={} priority={}",
      what, c.captureOverruns, c.captureDeviceOverflows, c.encoderLateFrames, c.packetsLost, c.packetsConcealed,
      c.jitterLate, c.jitterEarly, c.playoutUnderruns, c.playoutUnderrunSamples / 48, c.playoutTrims,
      c.playoutTrimmedSamples / 48, c.outputUnderflows, c.outputOverflows, c.outputBufferGrowths,
      c.outputBufferUs / 1000, priority_method_name(c.devicePriority));
}

}  // namespace quillamar::audio_diagnostic
