// Streaming convolutional encoder object: the generic code of conv_core with
// an optional puncture pattern (the same form as the Viterbi decoder's:
// P groups of n flags, group t mod P for input bit t, output j sent when its
// flag is non-zero). Bits in and code symbols out are unpacked, one per byte.
#pragma once

#include "clib_common.h"
#include "conv_core.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct conv_encoder_s conv_encoder_t;

// Null for an invalid code or pattern (length not a multiple of n, more than
// 64 groups, or nothing sent).
HX_EXPORT conv_encoder_t* conv_encoder_create(const conv_params_t* code, const uint8_t* punct, uint32_t punct_len);
HX_EXPORT void conv_encoder_destroy(conv_encoder_t* e);
HX_EXPORT void conv_encoder_reset(conv_encoder_t* e);
HX_EXPORT size_t conv_encoder_state_bytes(const conv_encoder_t* e);
HX_EXPORT void conv_encoder_get_state(const conv_encoder_t* e, void* dst);
HX_EXPORT int conv_encoder_set_state(conv_encoder_t* e, const void* blob);
// Encodes n bits; returns the symbols written, or 0 (nothing consumed) when
// cap is below conv_encoder_encode_max_out(e, n) or a pointer is null.
HX_EXPORT size_t conv_encoder_encode(conv_encoder_t* e, const uint8_t* bits, size_t n, uint8_t* out, size_t cap);
// The exact number of symbols the next call of n bits writes.
HX_EXPORT size_t conv_encoder_encode_max_out(const conv_encoder_t* e, size_t n);

#ifdef __cplusplus
}
#endif
