// CPU of the call audio paths on a real sound server (the private PulseAudio of run.sh):
//   playback8  eight remote tracks at once, each a paced 20 ms Opus stream decoded and played on
//              the null sink "Bench Sink (Test)", with the output label followed through a prefs file
//   capture    one microphone ("Bench Mic (Test)") captured and encoded (noise suppression off, so
//              the figure is the capture path's own cost)
// run.sh builds this file against the baseline tree (BENCH_BASELINE) and the current tree and
// prints the ratio. Prints "RESULT <phase> <cpu ms per s> <underruns>"; underruns are the
// server's "Underrun on" lines (its debug log, BENCH_PULSE_LOG) during the phase.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <opus/opus.h>

#include "call_audio/capture.hpp"
#include "call_playback/decode.hpp"

using namespace quillamar;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<std::vector<uint8_t>> tone_packets(std::size_t count) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(64000));
  std::vector<std::vector<uint8_t>> out;
  std::vector<float> pcm(960);
  std::vector<uint8_t> buf(4000);
  for (std::size_t p = 0; p < count; ++p) {
    for (std::size_t i = 0; i < 960; ++i)
      pcm[i] = 0.3f * std::sin(2 * std::numbers::pi_v<float> * 440.0f * float(p * 960 + i) / 48000.0f);
    const int n = opus_encode_float(enc, pcm.data(), 960, buf.data(), int(buf.size()));
    out.emplace_back(buf.begin(), buf.begin() + n);
  }
  opus_encoder_destroy(enc);
  return out;
}

// A remote peer sending one packet every 20 ms on its own clock.
class PacedTrack final : public call_playback::RemoteTrack {
 public:
  explicit PacedTrack(const std::vector<std::vector<uint8_t>>* packets) : packets_(packets) {}
  boost::asio::awaitable<Result<call_playback::RtpPacket>> read_rtp() override {
    if (!next_) next_ = std::make_unique<Clock::time_point>(Clock::now());
    *next_ += std::chrono::milliseconds(20);
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, *next_);
    co_await t.async_wait(boost::asio::use_awaitable);
    if (closed_) co_return closed();
    co_return call_playback::RtpPacket{(*packets_)[i_++ % packets_->size()], 111};
  }
  void close() { closed_ = true; }

 private:
  static Result<call_playback::RtpPacket> closed() { return std::unexpected(std::string("closed")); }
  const std::vector<std::vector<uint8_t>>* packets_;
  std::unique_ptr<Clock::time_point> next_;
  std::size_t i_ = 0;
  std::atomic<bool> closed_{false};
};

class CountingTrack final : public call_audio::LocalSampleTrack {
 public:
  std::atomic<uint64_t> written{0};
  boost::asio::awaitable<Result<void>> write_sample(call_audio::MediaSample) override {
    ++written;
    co_return Result<void>{};
  }
};

double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (double(u.ru_utime.tv_sec) + double(u.ru_stime.tv_sec)) * 1e3 +
         (double(u.ru_utime.tv_usec) + double(u.ru_stime.tv_usec)) / 1e3;
}

std::size_t underruns() {
  const char* path = std::getenv("BENCH_PULSE_LOG");
  if (!path) return 0;
  std::ifstream in(path);
  std::string line;
  std::size_t n = 0;
  while (std::getline(in, line)) n += line.find("Underrun on") != std::string::npos;
  return n;
}

// Busy child processes (not counted in our CPU) that compete for the cores.
std::vector<pid_t> start_load(int n) {
  std::vector<pid_t> kids;
  for (int i = 0; i < n; ++i) {
    pid_t p = fork();
    if (p == 0) {
      volatile uint64_t x = 0;
      const auto end = Clock::now() + std::chrono::seconds(60);
      while (Clock::now() < end) x = x + 1;
      _exit(0);
    }
    if (p > 0) kids.push_back(p);
  }
  return kids;
}

void stop_load(std::vector<pid_t>& kids) {
  for (pid_t p : kids) kill(p, SIGKILL);
  for (pid_t p : kids) waitpid(p, nullptr, 0);
  kids.clear();
}

// Measures `seconds` of steady state after one second of settling.
void measure(const char* phase, int seconds) {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::size_t u0 = underruns();
  const double c0 = cpu_ms();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = (cpu_ms() - c0) / wall;
  std::printf("RESULT %s %.2f %zu\n", phase, cpu, underruns() - u0);
  std::fflush(stdout);
}

void playback8(const std::filesystem::path& prefs, int seconds, int load) {
  static const auto packets = tone_packets(50);
  std::vector<std::shared_ptr<PacedTrack>> tracks;
  auto ended = std::make_shared<std::atomic<bool>>(false);
#ifndef BENCH_BASELINE
  std::vector<std::unique_ptr<call_playback::RemotePlayback>> owners;
#endif
  for (int i = 0; i < 8; ++i) {
    auto t = std::make_shared<PacedTrack>(&packets);
    tracks.push_back(t);
    call_playback::PlaybackControl c{ended, std::make_shared<std::atomic<bool>>(false), nullptr, nullptr, nullptr, nullptr};
#ifdef BENCH_BASELINE
    call_playback::start_remote_playback(t, c, std::string("Bench Sink (Test)"), prefs);
#else
    owners.push_back(call_playback::start_remote_playback(t, c, std::string("Bench Sink (Test)"), prefs));
#endif
  }
  auto kids = start_load(load);
  measure(load ? "playback8_load" : "playback8", seconds);
  stop_load(kids);
  ended->store(true);
  for (auto& t : tracks) t->close();
#ifdef BENCH_BASELINE
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // its threads only see the flag
#else
  owners.clear();
#endif
}

void capture(int seconds) {
  auto track = std::make_shared<CountingTrack>();
  call_audio::CaptureControl c{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false),
                               std::make_shared<std::atomic<uint32_t>>(0), std::make_shared<std::atomic<bool>>(false),
                               std::make_shared<std::atomic<call_audio::CaptureStatus>>()};
#ifdef BENCH_BASELINE
  call_audio::start_mic_capture(track, c, {false, std::string("Bench Mic (Test)"), 1.0f, false});
#else
  auto owner = call_audio::start_mic_capture(track, c, {false, std::string("Bench Mic (Test)"), 1.0f, false});
#endif
  measure("capture", seconds);
  if (track->written.load() == 0) std::printf("NOTE capture wrote nothing\n");
  c.stop->store(true);
#ifdef BENCH_BASELINE
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
#else
  owner.reset();
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const std::filesystem::path prefs = std::filesystem::temp_directory_path() / ("bench_audio_prefs_" + std::to_string(getpid()) + ".json");
  std::ofstream(prefs) << R"j({"outputDeviceLabel": "Bench Sink (Test)"})j";
  std::freopen("/dev/null", "w", stderr);  // the engine's log lines
  capture(seconds);
  playback8(prefs, seconds, 0);
  playback8(prefs, seconds, 6);
  std::filesystem::remove(prefs);
  return 0;
}
