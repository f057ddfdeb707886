/*
 * Converts audio chunks by multiplying spectra with plans and a filter made once in advance.
 * chunk_sizes comes first, because the plans and buffers are sized from its result; create then
 * designs the low-pass in the time domain and transforms it with the same forward plan that
 * process uses later. Each process call overwrites the buffers in Plans and carries a tail to the
 * next call in overlap_, so chunks must arrive in stream order and one converter must not run on
 * two threads at once.
 */
#include "resampler/fft_resampler.hpp"

#include <cmath>
#include <complex>
#include <mutex>
#include <numbers>
#include <numeric>

#include <fftw3.h>

namespace quillamar::resampler {
namespace {
// FFTW's planner is not thread-safe; executing distinct plans is.
std::mutex& planner_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

// Rounds the request up to whole steps that give integer frame counts at both rates. For 48000 to
// 44100 and 256 requested, g is 300 and in_step 160, so c = ceil(1.6) = 2 and the result is 320
// in, 294 out.
std::optional<ChunkSizes> chunk_sizes(uint32_t in_rate, uint32_t out_rate, std::size_t requested) {
  if (in_rate == 0 || out_rate == 0 || requested == 0) return std::nullopt;
  const uint32_t g = std::gcd(in_rate, out_rate);
  const uint32_t in_step = in_rate / g;
  const auto c = static_cast<std::size_t>(std::ceil(static_cast<float>(requested) / static_cast<float>(in_step)));
  return ChunkSizes{c * in_step, c * (out_rate / g)};
}

struct FftResampler::Plans {
  // Declared before the pointers because members are initialised in declaration order and the
  // allocations below use both sizes.
  std::size_t n_in2, n_out2;
  double* time_in;
  fftw_complex* spec_in;
  fftw_complex* spec_out;
  double* time_out;
  fftw_plan fwd = nullptr, inv = nullptr;
  std::vector<std::complex<double>> filter;  // spectrum of the low-pass, n_in2 / 2 + 1 bins

  Plans(std::size_t nin, std::size_t nout)
      : n_in2(2 * nin),
        n_out2(2 * nout),
        time_in(fftw_alloc_real(n_in2)),
        spec_in(fftw_alloc_complex(n_in2 / 2 + 1)),
        spec_out(fftw_alloc_complex(n_out2 / 2 + 1)),
        time_out(fftw_alloc_real(n_out2)) {
    std::lock_guard lock(planner_mutex());
    // The plans are tied to these four buffers, so samples and spectra must be copied through
    // them.
    fwd = fftw_plan_dft_r2c_1d(int(n_in2), time_in, spec_in, FFTW_ESTIMATE);
    inv = fftw_plan_dft_c2r_1d(int(n_out2), spec_out, time_out, FFTW_ESTIMATE);
  }
  ~Plans() {
    {
      std::lock_guard lock(planner_mutex());
      if (fwd) fftw_destroy_plan(fwd);
      if (inv) fftw_destroy_plan(inv);
    }
    fftw_free(time_in);
    fftw_free(spec_in);
    fftw_free(spec_out);
    fftw_free(time_out);
  }
};

FftResampler::FftResampler(uint32_t in_rate, uint32_t out_rate, ChunkSizes sizes)
    : in_rate_(in_rate), out_rate_(out_rate), sizes_(sizes), overlap_(sizes.out, 0.0) {}

FftResampler::~FftResampler() = default;

std::expected<std::unique_ptr<FftResampler>, std::string> FftResampler::create(uint32_t in_rate, uint32_t out_rate,
                                                                                std::size_t requested_chunk) {
  auto sizes = chunk_sizes(in_rate, out_rate, requested_chunk);
  if (!sizes) return std::unexpected("invalid sample rate " + std::to_string(in_rate) + " -> " + std::to_string(out_rate));
  std::unique_ptr<FftResampler> r(new FftResampler(in_rate, out_rate, *sizes));
  r->plans_ = std::make_unique<Plans>(sizes->in, sizes->out);
  if (!r->plans_->fwd || !r->plans_->inv) return std::unexpected(std::string("FFT plan"));

  // Low-pass of `taps` = N_in taps: a chunk of N_in convolved with it fits the 2 * N_in transform
  // without circular wrap-around.
  const std::size_t taps = sizes->in;
  r->taps_ = taps;
  const double nyquist = 0.5 * std::min(in_rate, out_rate);
  // For 48000 to 16000, nyquist is 8000 and fc is 0.15, a cut-off of 7200 Hz.
  const double fc = 0.90 * nyquist / in_rate;  // cycles per input sample
  const double mid = (taps - 1) / 2.0;
  std::vector<double> h(taps);
  double sum = 0.0;
  for (std::size_t n = 0; n < taps; ++n) {
    const double t = n - mid;
    // At t = 0 the quotient would be 0/0, so its limit 2 * fc is used.
    const double sinc = t == 0.0 ? 2 * fc : std::sin(2 * std::numbers::pi * fc * t) / (std::numbers::pi * t);
    const double a = 2 * std::numbers::pi * n / (taps - 1);
    const double w = 0.42 - 0.5 * std::cos(a) + 0.08 * std::cos(2 * a);
    h[n] = sinc * w;
    sum += h[n];
  }
  auto& p = *r->plans_;
  // Dividing by the sum gives the filter unit gain at 0 Hz.
  for (std::size_t i = 0; i < p.n_in2; ++i) p.time_in[i] = i < taps ? h[i] / sum : 0.0;
  fftw_execute(p.fwd);
  p.filter.resize(p.n_in2 / 2 + 1);
  // Copied out because process overwrites spec_in with each chunk's spectrum.
  for (std::size_t k = 0; k < p.filter.size(); ++k) p.filter[k] = {p.spec_in[k][0], p.spec_in[k][1]};
  return r;
}

double FftResampler::delay_output_frames() const {
  return (double(taps_) - 1.0) / 2.0 * double(out_rate_) / double(in_rate_);
}

void FftResampler::process(std::span<const double> in, std::span<double> out) {
  auto& p = *plans_;
  const std::size_t nin = sizes_.in, nout = sizes_.out;
  for (std::size_t i = 0; i < nin; ++i) p.time_in[i] = in[i];
  for (std::size_t i = nin; i < p.n_in2; ++i) p.time_in[i] = 0.0;
  fftw_execute(p.fwd);
  // Bin spacing is the same in both transforms (in_rate / 2N_in == out_rate / 2N_out), so the
  // filtered spectrum is copied bin for bin and truncated or zero-extended.
  const std::size_t bins_out = p.n_out2 / 2 + 1;
  const std::size_t common = std::min(p.n_in2 / 2 + 1, bins_out);
  // FFTW leaves its transforms unscaled. The divisor is the input length even though the inverse
  // has another length, since bins copied unchanged then keep their amplitude.
  const double scale = 1.0 / double(p.n_in2);
  for (std::size_t k = 0; k < bins_out; ++k) {
    if (k < common) {
      std::complex<double> v = std::complex<double>(p.spec_in[k][0], p.spec_in[k][1]) * p.filter[k] * scale;
      p.spec_out[k][0] = v.real();
      p.spec_out[k][1] = v.imag();
    } else {
      p.spec_out[k][0] = p.spec_out[k][1] = 0.0;
    }
  }
  fftw_execute(p.inv);
  for (std::size_t i = 0; i < nout; ++i) {
    out[i] = p.time_out[i] + overlap_[i];
    // The second half of the result is the filter's tail, which belongs to the next chunk's time
    // span; it is saved only after the previous tail has been added.
    overlap_[i] = p.time_out[nout + i];
  }
}

}  // namespace quillamar::resampler
