#pragma once
// The translated RNNoise module as this layer drives it: the host state of its one import
// namespace ("a") and the meaning of its exports, which keep the minified names of the package's
// build (the package's own loader, dist/rnnoise.js, names them). Internal to this layer and its tests.
#include "rnnoise.h"  // made from rnnoise.wasm by wasm2c at build time

// The imports' host state: the instance that imports them (its memory is what they act on).
struct Z_a_instance_t {
  Z_rnnoise_instance_t* module = nullptr;
};

namespace quillamar::noise_suppressor::rnnoise_module {

// Registers the module's function types with the runtime, once per process (read-only metadata
// shared by all instances); needed before the first instantiation.
void init_once();

inline void module_ctors(Z_rnnoise_instance_t* m) { Z_rnnoiseZ_d(m); }
inline u32 rnnoise_create(Z_rnnoise_instance_t* m) { return Z_rnnoiseZ_f(m, 0); }  // 0: the built-in model
inline u32 module_malloc(Z_rnnoise_instance_t* m, u32 bytes) { return Z_rnnoiseZ_g(m, bytes); }
inline void module_free(Z_rnnoise_instance_t* m, u32 addr) { Z_rnnoiseZ_i(m, addr); }
// Returns the frame's voice probability.
inline f32 rnnoise_process_frame(Z_rnnoise_instance_t* m, u32 state, u32 out, u32 in) { return Z_rnnoiseZ_j(m, state, out, in); }

}  // namespace quillamar::noise_suppressor::rnnoise_module
