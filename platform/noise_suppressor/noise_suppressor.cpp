#include "noise_suppressor/noise_suppressor.hpp"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <mutex>

#include "rnnoise_module.hpp"

// The runtime's trap target: wasm_rt_trap() long-jumps to it. This runtime build keeps one for the
// whole process (not per thread), so entering any module instance takes g_trap_target below.
extern "C" sigjmp_buf wasm_rt_jmp_buf;

namespace {
constexpr uint64_t kPageBytes = 65536;

wasm_rt_memory_t& memory_of(Z_a_instance_t* host) { return host->module->w2c_c; }
}  // namespace

extern "C" {

// emscripten_resize_heap(requested bytes): grow the instance's memory to at least that size;
// 1 when it did, 0 when the limit is reached (the module's malloc then reports failure).
u32 Z_aZ_a(Z_a_instance_t* host, u32 requested) {
  wasm_rt_memory_t& mem = memory_of(host);
  if (requested <= mem.size) return 1;
  const uint64_t pages = (uint64_t(requested) - mem.size + kPageBytes - 1) / kPageBytes;
  if (uint64_t(mem.pages) + pages > mem.max_pages) return 0;
  return wasm_rt_grow_memory(&mem, u32(pages)) == UINT32_MAX ? 0 : 1;
}

// emscripten_memcpy_big(dest, src, n): a memmove inside the instance's memory, which the module
// uses for large copies; ranges outside its memory trap as a load or store there would.
void Z_aZ_b(Z_a_instance_t* host, u32 dest, u32 src, u32 n) {
  wasm_rt_memory_t& mem = memory_of(host);
  if (uint64_t(dest) + n > mem.size || uint64_t(src) + n > mem.size) wasm_rt_trap(WASM_RT_TRAP_OOB);
  std::memmove(mem.data + dest, mem.data + src, n);
}

}  // extern "C"

namespace quillamar::noise_suppressor {
namespace {

using namespace rnnoise_module;

std::mutex g_trap_target;

// Runs `f` (which calls into a module instance) with the trap target set to this frame; false
// when the module trapped. The frames a trap unwinds are the translated module's plain C frames.
// The signal mask is not saved: traps come from wasm_rt_trap() calls, never from a signal
// handler, since the runtime's SIGSEGV handler is not installed (it would take over fault
// handling for the whole process). Out-of-bounds accesses fault on the guard pages of the
// instance's memory reservation and end the process like any other invalid access.
template <class F>
bool guarded(F& f) {
  std::lock_guard lock(g_trap_target);
  if (sigsetjmp(wasm_rt_jmp_buf, 0) != 0) return false;
  f();
  return true;
}

class RnnoiseSuppressor final : public NoiseSuppressor {
 public:
  RnnoiseSuppressor() {
    host_.module = &module_;
    Z_rnnoise_instantiate(&module_, &host_);
  }
  ~RnnoiseSuppressor() override { Z_rnnoise_free(&module_); }

  bool start() {
    auto setup = [this] {
      module_ctors(&module_);
      state_ = rnnoise_create(&module_);
      in_ = module_malloc(&module_, kFrameSamples * sizeof(float));
      out_ = module_malloc(&module_, kFrameSamples * sizeof(float));
    };
    return guarded(setup) && state_ != 0 && in_ != 0 && out_ != 0;
  }

  float process_frame(std::span<const float> in, std::span<float> out) override {
    if (broken_) {
      std::copy_n(in.begin(), kFrameSamples, out.begin());
      return 0.0f;
    }
    float* mem_in = frame_at(in_);
    // Non-finite values would poison the network's recurrent state for good.
    for (std::size_t i = 0; i < kFrameSamples; ++i) mem_in[i] = std::isfinite(in[i]) ? std::clamp(in[i], -32768.0f, 32767.0f) : 0.0f;
    float vad = 0.0f;
    auto step = [this, &vad] { vad = rnnoise_process_frame(&module_, state_, out_, in_); };
    if (!guarded(step)) {
      broken_ = true;
      std::copy_n(in.begin(), kFrameSamples, out.begin());
      return 0.0f;
    }
    const float* mem_out = frame_at(out_);
    for (std::size_t i = 0; i < kFrameSamples; ++i) out[i] = std::clamp(mem_out[i], -32768.0f, 32767.0f);
    return std::isfinite(vad) ? std::clamp(vad, 0.0f, 1.0f) : 0.0f;
  }

 private:
  // Linear memory is little-endian, like this host, and never moves: the runtime reserves the
  // instance's whole address range up front and grows in place.
  float* frame_at(u32 addr) { return reinterpret_cast<float*>(module_.w2c_c.data + addr); }

  Z_rnnoise_instance_t module_{};
  Z_a_instance_t host_;
  u32 state_ = 0, in_ = 0, out_ = 0;
  bool broken_ = false;
};

}  // namespace

void rnnoise_module::init_once() {
  static std::once_flag once;
  std::call_once(once, [] { Z_rnnoise_init_module(); });
}

std::unique_ptr<NoiseSuppressor> NoiseSuppressor::create() {
  rnnoise_module::init_once();
  auto ns = std::make_unique<RnnoiseSuppressor>();
  if (!ns->start()) return nullptr;
  return ns;
}

}  // namespace quillamar::noise_suppressor
