// Call-audio benchmarks: prints figures, asserts nothing.
//   noise suppressor per 10 ms frame: RNNoise (translated from WebAssembly) beside the WebRTC
//   audio-processing module's suppressor
//   encode path per 20 ms frame (gain, noise suppression, gate, Opus at complexity 8) with each
//   suppressor and without one
//   decode chain per frame (Opus decode, DC blocker, expander, fade and conversion)
//   sample-rate converter: cost per second of audio, SNR on sines and delay, beside libsoxr
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <vector>

#include <opus/opus.h>
#include <soxr.h>

#include "call_audio/encode_loop.hpp"
#include "call_playback/decode.hpp"
#include "noise_suppressor/noise_suppressor.hpp"
#include "resampler/fft_resampler.hpp"
#include "webrtc_suppressor.hpp"
#include "../common/compare.hpp"

using namespace quillamar;
using Clock = std::chrono::steady_clock;

namespace {

// Uses the monotonic steady clock, so a change of system time during a run cannot distort a
// figure; the fractional microseconds are kept.
double us_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

// Speech-like test signal: a few harmonics with a syllable envelope plus background noise.
std::vector<int16_t> speechish(std::size_t n) {
  // The fixed seed gives the same noise on each call, so every round and every suppressor gets
  // identical input.
  std::mt19937 rng(1);
  std::normal_distribution<double> noise(0, 300);
  std::vector<int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = double(i) / 48000.0;
    // The envelope swings between 0 and 1 four times a second, so the signal has both loud
    // stretches and near-pauses where mostly the noise remains.
    const double env = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 4 * t);
    double v = 0;
    // Harmonics of 140 Hz up to 840 Hz, each weaker by its number: the second has half the
    // amplitude of the first, the sixth a sixth.
    for (int h = 1; h <= 6; ++h) v += std::sin(2 * std::numbers::pi * 140.0 * h * t) / h;
    // The normal noise has no upper bound, and converting an out-of-range double to int16_t is
    // undefined, so the sum is clamped before the cast.
    out[i] = int16_t(std::clamp(6000 * env * v + noise(rng), -32768.0, 32767.0));
  }
  return out;
}

using SuppressorFactory = std::unique_ptr<noise_suppressor::NoiseSuppressor> (*)();
struct Suppressor {
  const char* name;
  SuppressorFactory make;
};
// The order matters: index 0 becomes the "ours" side of the comparison and supplies the packets
// for the decode benchmark, index 1 is the peer. The loops below use the fixed count of two.
const Suppressor kSuppressors[] = {
    {"RNNoise (wasm2c)", &noise_suppressor::NoiseSuppressor::create},
    {"webrtc-audio-processing NS", &bench::make_webrtc_suppressor},
};

// Takes its own copy to sort. An odd count gives the middle value (index 2 of 5 rounds, index 1 of
// 3), an even count the upper of the two middle ones, and an empty list 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Mean microseconds per 10 ms frame (480 samples) over `pcm`, the first 50 frames left out
// (start-up), for one fresh suppressor; `worst` gets the slowest frame.
double time_suppressor(const Suppressor& s, const std::vector<int16_t>& pcm, double& worst) {
  auto ns = s.make();
  // -1 marks a suppressor that could not be created; `worst` is left as the caller set it.
  if (!ns) return -1;
  std::vector<float> in(noise_suppressor::kFrameSamples), out(noise_suppressor::kFrameSamples);
  const std::size_t frames = pcm.size() / noise_suppressor::kFrameSamples;
  double total = 0;
  worst = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    // Samples are widened without scaling, so the suppressor sees floats on the 16-bit scale. The
    // copy comes before the timer starts and is not part of the figure.
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = pcm[f * in.size() + i];
    const auto t0 = Clock::now();
    ns->process_frame(in, out);
    const double us = us_since(t0);
    if (f >= 50) {
      total += us;
      worst = std::max(worst, us);
    }
  }
  // Must match the frames summed above: 3000 frames give a divisor of 2950. The count is unsigned,
  // so `pcm` has to hold more than 50 frames.
  return total / double(frames - 50);
}

// Each suppressor alone on 10 ms frames, in alternating rounds so a burst of load from another
// program on a shared machine does not favour one of them; figure = median of the round means.
void bench_suppressors() {
  // 1,440,000 samples, which is 30 seconds at 48 kHz.
  const auto pcm = speechish(3000 * 480);
  const int rounds = 5;
  std::vector<double> means[2], worsts[2];
  for (int r = 0; r < rounds; ++r)
    for (int k = 0; k < 2; ++k) {
      double worst = 0;
      means[k].push_back(time_suppressor(kSuppressors[k], pcm, worst));
      worsts[k].push_back(worst);
    }
  std::printf("noise suppressor per 10 ms frame (480 samples at 48 kHz), median of %d rounds of 3000 frames:\n", rounds);
  for (int k = 0; k < 2; ++k)
    std::printf("  %-28s %7.1f us mean, %7.1f us worst, %.2f %% of one core\n", kSuppressors[k].name, median(means[k]),
                median(worsts[k]), median(means[k]) / 10000.0 * 100.0);
  bench::Comparison c{"noise suppressor, mean per 10 ms frame", "us", {kSuppressors[0].name, means[0]},
                      {kSuppressors[1].name, means[1]}};
  c.print(1);
}

// Microseconds per 20 ms frame. While run_encode loops, `mean`, `ns` and `opus` hold sums, which
// it divides at the end; `worst` is a maximum throughout. `ns` covers all the work ahead of Opus,
// so it includes the rms and the gate as well as gain and suppression.
struct EncodeFigures {
  double mean = 0, worst = 0, ns = 0, opus = 0;
};

// The encode path of one 20 ms frame as the capture loop runs it: rms, voice gate, gain and
// noise suppression (two 10 ms frames), Opus at complexity 8. `suppressor` may be null.
EncodeFigures run_encode(const std::vector<int16_t>& pcm, noise_suppressor::NoiseSuppressor* ns,
                         std::vector<std::vector<uint8_t>>* packets) {
  const std::size_t frames = pcm.size() / 960;
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(96000));
  opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(8));
  opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
  // libopus adds in-band FEC only when the expected loss is above zero, so the FEC switch needs
  // this setting to have an effect.
  opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(2));
  std::vector<float> buf(960);
  // Ample room: a single 20 ms Opus frame cannot exceed 1276 bytes.
  std::vector<uint8_t> packet(4000);
  call_audio::VoiceGate gate;
  EncodeFigures fig;
  for (std::size_t f = 0; f < frames; ++f) {
    std::span<const int16_t> frame(pcm.data() + f * 960, 960);
    const auto t0 = Clock::now();
    const double rms = call_audio::frame_rms(frame);
    // The verdict only decides whether the packet is kept below. Opus still encodes a gated frame,
    // so each frame carries the full encoding cost.
    const bool pass = gate.pass(rms, 450);
    call_audio::fill_frame_buffer(frame, false, 1.0f, ns, buf);
    const double ns_us = us_since(t0);
    const auto t1 = Clock::now();
    const int n = opus_encode_float(enc, buf.data(), 960, packet.data(), 4000);
    const double opus_us = us_since(t1);
    // Measured from t0, so it spans both stages; storing the packet comes afterwards and is not
    // timed.
    const double us = us_since(t0);
    if (packets && pass && n > 0) packets->emplace_back(packet.begin(), packet.begin() + n);
    if (f >= 50) {
      fig.mean += us;
      fig.ns += ns_us;
      fig.opus += opus_us;
      fig.worst = std::max(fig.worst, us);
    }
  }
  opus_encoder_destroy(enc);
  const double n = double(frames - 50);
  fig.mean /= n;
  fig.ns /= n;
  fig.opus /= n;
  return fig;
}

// Besides printing its figures, this fills `packets` with the encoded stream that bench_decode
// plays back.
void bench_encode(std::vector<std::vector<uint8_t>>& packets) {
  const auto pcm = speechish(3000 * 960);
  const int rounds = 3;
  const char* names[] = {kSuppressors[0].name, kSuppressors[1].name, "no suppressor"};
  std::vector<EncodeFigures> figs[3];
  for (int r = 0; r < rounds; ++r)
    for (int k = 0; k < 3; ++k) {
      // Each run gets a new suppressor, so nothing it has adapted to carries over between rounds;
      // the third variant passes null.
      auto ns = k < 2 ? kSuppressors[k].make() : nullptr;
      // Only the very first run collects packets; otherwise the stream would be repeated for each
      // round and variant.
      figs[k].push_back(run_encode(pcm, ns.get(), r == 0 && k == 0 ? &packets : nullptr));
    }
  // Takes the median of one field on its own, so the printed columns can come from different
  // rounds and need not add up exactly.
  auto med = [&](int k, double EncodeFigures::*field) {
    std::vector<double> v;
    for (auto& f : figs[k]) v.push_back(f.*field);
    return median(v);
  };
  std::printf("encode path per 20 ms frame (rms + gate + gain + noise suppression + Opus c8), median of %d rounds of 3000 frames:\n",
              rounds);
  for (int k = 0; k < 3; ++k)
    std::printf("  %-28s %7.1f us mean, %7.1f us worst, %.2f %% of one core (gain + suppression %.1f us, Opus %.1f us)\n",
                names[k], med(k, &EncodeFigures::mean), med(k, &EncodeFigures::worst),
                med(k, &EncodeFigures::mean) / 20000.0 * 100.0, med(k, &EncodeFigures::ns), med(k, &EncodeFigures::opus));
  std::printf("  ratio with RNNoise / with webrtc NS: %.2fx\n", med(0, &EncodeFigures::mean) / med(1, &EncodeFigures::mean));
}

// Mean microseconds per 20 ms packet: our playback chain (Opus to float, DC blocker, expander,
// fade and conversion to 16 bits) or bare libopus decoding straight to 16 bits, the peer's chain.
double time_decode(const std::vector<std::vector<uint8_t>>& packets, bool ours) {
  int err = 0;
  // Decoder, DC blocker and fade are created anew on each call, so every round starts from the
  // same state.
  OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
  std::vector<float> buf(960);
  std::vector<int16_t> out(960);
  call_playback::DcBlocker dc;
  call_playback::FadeIn fade;
  double total = 0;
  for (const auto& p : packets) {
    const auto t0 = Clock::now();
    if (ours) {
      const int n = opus_decode_float(dec, p.data(), int(p.size()), buf.data(), 960, 0);
      // A decode error is a negative count; it becomes an empty frame, and the sample loop then
      // does nothing for that packet.
      std::span<float> frame(buf.data(), std::size_t(std::max(n, 0)));
      dc.process(frame);
      call_playback::expand_frame(frame);
      for (std::size_t i = 0; i < frame.size(); ++i) {
        // The fade gain moves on once per sample, so it has to be read before advance().
        out[i] = call_playback::to_i16(frame[i], fade.gain());
        fade.advance();
      }
    } else {
      if (opus_decode(dec, p.data(), int(p.size()), out.data(), 960, 0) < 0) std::abort();
    }
    total += us_since(t0);
  }
  opus_decoder_destroy(dec);
  // Needs at least one packet, since an empty list would divide zero by zero.
  return total / double(packets.size());
}

void bench_decode(const std::vector<std::vector<uint8_t>>& packets) {
  auto c = bench::compare("decode per 20 ms packet", "us", 5, "Opus + DC blocker + expander + fade/convert",
                          [&] { return time_decode(packets, true); }, "bare libopus opus_decode to int16",
                          [&] { return time_decode(packets, false); });
  c.print(1);
  // A packet lasts 20,000 us, so 100 us of decoding is 0.5 % of a core.
  std::printf("  ours: %.2f %% of one core\n", c.ours.median() / 20000.0 * 100.0);
}

// Fits a*sin + b*cos of the known frequency to y[from, to) by least squares and treats the
// remainder as noise. Since the fit finds amplitude and phase itself, a converter's delay or
// constant gain does not lower the result.
double sine_snr_db(const std::vector<double>& y, double freq, double rate, std::size_t from, std::size_t to) {
  double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double s = std::sin(2 * std::numbers::pi * freq * double(i) / rate), c = std::cos(2 * std::numbers::pi * freq * double(i) / rate);
    ss += s * s; cc += c * c; sc += s * c; ys += y[i] * s; yc += y[i] * c;
  }
  // Solves the two normal equations by Cramer's rule. Over N samples covering whole periods, ss
  // and cc are N/2 and sc is about 0, so a comes to 2*ys/N.
  const double det = ss * cc - sc * sc, a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
  double sig = 0, err = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double fit = a * std::sin(2 * std::numbers::pi * freq * double(i) / rate) + b * std::cos(2 * std::numbers::pi * freq * double(i) / rate);
    sig += fit * fit;
    err += (y[i] - fit) * (y[i] - fit);
  }
  // A ratio of powers, hence the factor 10: a fit with a million times the energy of the residual
  // gives 60 dB.
  return 10 * std::log10(sig / err);
}

std::vector<double> sine(double freq, std::size_t n) {
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = 0.5 * std::sin(2 * std::numbers::pi * freq * double(i) / 48000.0);
  return x;
}

void bench_converter(uint32_t rate) {
  const std::size_t seconds = 10, n = 48000 * seconds;
  for (double freq : {440.0, 3000.0}) {
    auto x = sine(freq, n);
    // Ours, in its fixed chunks.
    auto conv = resampler::FftResampler::create(48000, rate, 256);
    std::vector<double> ours;
    std::vector<double> out((*conv)->output_frames());
    const auto t0 = Clock::now();
    // Only whole chunks are converted. With 258 input frames, 1860 chunks fit into the 480,000
    // samples and the last 120 are left out; the soxr loop stops at the same point.
    for (std::size_t i = 0; i + (*conv)->input_frames() <= n; i += (*conv)->input_frames()) {
      (*conv)->process(std::span<const double>(x.data() + i, (*conv)->input_frames()), out);
      ours.insert(ours.end(), out.begin(), out.end());
    }
    const double ours_us = us_since(t0) / double(seconds);
    // libsoxr, high quality, same input in the same chunk size.
    soxr_error_t e;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    soxr_t sx = soxr_create(48000, rate, 1, &e, &io, &q, nullptr);
    // The expected output plus slack: 441,000 + 1024 samples at 44.1 kHz.
    std::vector<double> theirs(std::size_t(double(n) * rate / 48000.0) + 1024);
    std::size_t produced = 0;
    const auto t1 = Clock::now();
    const std::size_t chunk = (*conv)->input_frames();
    for (std::size_t i = 0; i + chunk <= n; i += chunk) {
      std::size_t idone = 0, odone = 0;
      // soxr holds samples back while its filter fills, so a call may return fewer frames than the
      // ratio suggests, or none. `produced` keeps the output contiguous.
      soxr_process(sx, x.data() + i, chunk, &idone, theirs.data() + produced, theirs.size() - produced, &odone);
      produced += odone;
    }
    const double soxr_us = us_since(t1) / double(seconds);
    // Has to be read before soxr_delete frees the converter.
    const double their_delay = soxr_delay(sx);
    soxr_delete(sx);
    // Drops the unused zeros, so that the skip at the end is counted from real output.
    theirs.resize(produced);
    // Leaves 100 ms out at each end (4410 samples at 44.1 kHz), so start-up transients do not
    // count as noise.
    const std::size_t skip = rate / 10;
    std::printf("  %5u Hz, %4.0f Hz sine: ours %.0f us per second of audio, SNR %.1f dB, delay %.1f samples | "
                "soxr HQ %.0f us/s, SNR %.1f dB, delay %.1f samples | time ours / soxr %.2f\n",
                rate, freq, ours_us, sine_snr_db(ours, freq, rate, skip, ours.size() - skip), (*conv)->delay_output_frames(),
                soxr_us, sine_snr_db(theirs, freq, rate, skip, theirs.size() - skip), their_delay,
                soxr_us > 0 ? ours_us / soxr_us : 0.0);
  }
}

}  // namespace

int main() {
  std::vector<std::vector<uint8_t>> packets;
  bench_suppressors();
  // Must run before bench_decode, which takes its input from the packets collected here.
  bench_encode(packets);
  bench_decode(packets);
  std::printf("converter 48 kHz -> device rate (chunk sizes 320/294, 258/86, 256/512):\n");
  for (uint32_t rate : {44100u, 16000u, 96000u}) bench_converter(rate);
  return 0;
}
