#pragma once
// The ten process-wide call-audio counters. The audio paths update them lock-free on every frame;
// the diagnostics snapshot reads them one by one and the reset command zeroes them one by one.
#include <atomic>
#include <cstdint>

namespace quillamar::audio_diagnostic {

struct CallAudioCounters {
    std::atomic<std::uint64_t> encodeFrames{0};
    std::atomic<std::uint64_t> decodeFrames{0};
    std::atomic<std::uint64_t> decodeErrors{0};
    std::atomic<std::uint64_t> playbackStallEvents{0};
    std::atomic<std::uint32_t> encodePeakMaxScaled{0};
    std::atomic<std::uint32_t> decodePeakMaxScaled{0};
    std::atomic<std::uint32_t> queueLenMaxMonoSamples{0};
    std::atomic<std::uint64_t> backpressureWaitMsTotal{0};
    std::atomic<std::uint64_t> backpressureFrames{0};
    std::atomic<std::uint64_t> relayExpandEvents{0};
};

// The one instance of the process; lives until exit.
inline CallAudioCounters& call_audio_counters() {
    static CallAudioCounters counters;
    return counters;
}

// Stores zero into each counter, one after the other (not one atomic step over the ten).
inline void reset_call_audio_counters() {
    auto& c = call_audio_counters();
    c.encodeFrames.store(0);
    c.decodeFrames.store(0);
    c.decodeErrors.store(0);
    c.playbackStallEvents.store(0);
    c.encodePeakMaxScaled.store(0);
    c.decodePeakMaxScaled.store(0);
    c.queueLenMaxMonoSamples.store(0);
    c.backpressureWaitMsTotal.store(0);
    c.backpressureFrames.store(0);
    c.relayExpandEvents.store(0);
}

}  // namespace quillamar::audio_diagnostic
