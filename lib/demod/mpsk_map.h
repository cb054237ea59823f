// M-PSK symbol mapping: Gray mapping and hard demapping, their differential
// forms, bits per symbol and the max-log soft demapper.
//
// Point k of M sits at angle theta0 + 2*pi*k/M (theta0 = pi/4 for M = 4,
// otherwise 0); a label is the Gray code k ^ (k >> 1); labels expand into bits
// least significant bit first. A positive LLR favours bit 0. Complex values
// are interleaved single-precision I/Q.
#pragma once

#include "clib_common.h"

#ifdef __cplusplus
extern "C" {
#endif

HX_EXPORT void mpsk_map(const uint8_t* labels, size_t n, float* out, int32_t m);
HX_EXPORT void mpsk_demap(const float* in, size_t n, uint8_t* labels, int32_t m);
HX_EXPORT void mpsk_diff_map(const uint8_t* labels, size_t n, float* out, uint32_t m);
HX_EXPORT void mpsk_diff_demap(const float* in, size_t n, uint8_t* labels, uint32_t m);
// Writes n * bits_per_symbol(m) LLRs, symbol by symbol, bit 0 first; writes
// nothing unless m is 2, 4 or 8, sigma2 > 0 and capacity holds them all.
HX_EXPORT void mpsk_soft_demap(const float* in, size_t n, float* out, size_t capacity, int32_t m, float sigma2);
HX_EXPORT uint32_t mpsk_bits_per_symbol(uint32_t m);

#ifdef __cplusplus
}

namespace hx {

// Phase index of the hard decision for one point (before masking with M - 1).
// A NaN or infinite angle decides index 0.
int64_t mpsk_phase_index(cf32 r, int64_t m);

// Gray label of phase index k.
inline uint64_t mpsk_gray(uint64_t k) { return k ^ (k >> 1); }

}  // namespace hx
#endif
