#pragma once
// Sample-rate converter with fixed chunk sizes, one channel, 64-bit floats. Each call converts
// exactly input_frames() samples into exactly output_frames() samples. Filtering is done in the
// frequency domain: every chunk is convolved with a Blackman-windowed sinc low-pass (cut-off at
// 90 % of the lower Nyquist frequency) by FFT, its spectrum is cut or zero-extended to the output
// length and transformed back, and consecutive chunks are joined by overlap-add.
//
// Who runs what: a converter belongs to one output stream. It is made when the stream opens
// (allocating and planning under a process-wide planner lock), and process() then runs on that
// stream's device callback without allocating, locking or logging.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillamar::resampler {

struct ChunkSizes {
  std::size_t in = 0;
  std::size_t out = 0;
};

// With g = gcd(in_rate, out_rate) and c = ceil(requested / (in_rate / g)) (single precision):
// in = c * in_rate / g, out = c * out_rate / g. None when a rate is 0 or requested is 0.
std::optional<ChunkSizes> chunk_sizes(uint32_t in_rate, uint32_t out_rate, std::size_t requested);

class FftResampler {
 public:
  static std::expected<std::unique_ptr<FftResampler>, std::string> create(uint32_t in_rate, uint32_t out_rate,
                                                                           std::size_t requested_chunk);
  ~FftResampler();
  FftResampler(const FftResampler&) = delete;
  FftResampler& operator=(const FftResampler&) = delete;

  std::size_t input_frames() const { return sizes_.in; }
  std::size_t output_frames() const { return sizes_.out; }
  // Group delay of the filter, in output samples.
  double delay_output_frames() const;

  // in.size() == input_frames(), out.size() == output_frames().
  void process(std::span<const double> in, std::span<double> out);

 private:
  struct Plans;
  FftResampler(uint32_t in_rate, uint32_t out_rate, ChunkSizes sizes);
  uint32_t in_rate_, out_rate_;
  ChunkSizes sizes_;
  std::size_t taps_ = 0;
  std::unique_ptr<Plans> plans_;
  std::vector<double> overlap_;
};

}  // namespace quillamar::resampler
