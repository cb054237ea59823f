// Generic feed-forward convolutional encoder: constraint length K (2 .. 9),
// n outputs (1 .. 6) with generator polynomials g1 .. gn and an inversion
// mask. Bits are unpacked, one per byte (the low bit is used).
//
// Per input bit b with state s: the K-bit register is
// (b << (K - 1)) | (s & (2^(K-1) - 1)); output j (j = 0 .. n - 1, written in
// that order) is parity(g_(j+1) & register) ^ (bit j of the inversion mask);
// then s = register >> 1. The state starts at 0.
// The record below is part of the library's C interface.
#pragma once

#include "clib_common.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { CONV_MAX_OUTPUTS = 6 };

// Nine u32: K, n, g1 .. g6, inversion mask (output j inverted when bit j is
// set). Only the first n generators are used (and checked: each non-zero and
// below 2^K); the remaining ones are ignored, whatever they hold.
typedef struct conv_params_s {
    uint32_t k;
    uint32_t n;
    uint32_t g[CONV_MAX_OUTPUTS];
    uint32_t invert;
} conv_params_t;

// 1 when the code is usable, else 0.
HX_EXPORT int conv_code_valid(const conv_params_t* params);
// Sets the encoder state to 0 (null ignored).
HX_EXPORT void conv_enc_init(uint32_t* state);
// The n outputs of input bit `bit` (its low bit) in state `state`, output j
// in bit j; the state is not changed. 0 also for an invalid code.
HX_EXPORT uint32_t conv_outputs(const conv_params_t* params, uint32_t state, uint32_t bit);
// Encodes n input bits into n x outputs bits, advancing *state. Returns the
// bits written, or 0 (nothing written, state unchanged) for an invalid code,
// a null argument, a count that overflows or a capacity below n x outputs.
// `out` may overlap `bits`: a region that starts at or after out +
// n x (outputs - 1) is encoded in place in one pass (every input bit is read
// before the outputs that replace it are written); any other overlap is
// encoded through a copy of the input.
HX_EXPORT uint64_t conv_encode(uint32_t* state, const conv_params_t* params, const uint8_t* bits, uint64_t n,
                               uint8_t* out, uint64_t cap);

#ifdef __cplusplus
}
#endif
