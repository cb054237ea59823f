// Soft-decision Viterbi decoder for the generic convolutional code record
// (conv_params_t: K 2 .. 9, n 1 .. 6, inversion mask), streaming, with an
// optional puncture pattern.
//
// Soft inputs, one per transmitted code symbol, in the order the encoder
// writes them (output j = 0 .. n - 1 of each input bit, punctured symbols
// left out):
//   - float LLRs, positive for bit 0 (NaN is taken as an erasure, values
//     are clamped to +-VITERBI_LLR_MAX), or
//   - 8-bit quantised symbols (the decoder is created for one kind or the
//     other): 0 is a confident 0, 255 a confident 1; the symbol s stands for
//     the LLR 127.5 - s.
// Puncture pattern: `punct_len` flags, P groups of n (P = punct_len / n,
// 1 .. 64 groups); input bit t uses group t mod P, and output j of it is
// transmitted when flag j of the group is non-zero. Missing symbols are
// erasures (no evidence either way). A null pattern means every symbol is
// sent.
//
// Path metrics: with float inputs the branch gain is the sum of +-LLR
// (minus when the branch's code bit is 1), maximised, in single precision;
// every 8 steps the metrics are shifted so that state 0 holds 0. With 8-bit
// inputs the branch cost is the sum of s (code bit 0) or 255 - s (code bit
// 1), minimised in 16-bit arithmetic that wraps (compared through signed
// 16-bit differences; the metric spread never exceeds 255 n (K - 1)).
// A tie keeps the predecessor with the lower index. The states start equal
// (the encoder state is unknown) unless viterbi_start_state says otherwise.
//
// The add-compare-select runs on AVX2, SSE2 or scalar code, picked at create
// from the processor and the code's size; every path performs the same
// IEEE-754 or integer operations in the same order, so the decoded bits do
// not depend on it (viterbi_set_isa selects one, for tests and benchmarks).
//
// Output: decoded bits, unpacked (0 or 1), oldest first. Decisions are kept
// for the traceback depth D plus a block of B = 8 D steps: whenever D + B
// steps are held, the survivor of the best state is traced back D steps and
// the next B bits are written. So bits leave the decoder once they are at
// least D steps old, in blocks of B, at positions that depend on the stream
// only (any split of the input gives the same bits). viterbi_flush writes
// the bits still held.
#pragma once

#include "clib_common.h"
#include "conv_core.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct viterbi_s viterbi_t;

enum {
    VITERBI_ISA_SCALAR = 0,
    VITERBI_ISA_SSE2 = 1,
    VITERBI_ISA_AVX2 = 2,
    VITERBI_PUNCT_GROUPS_MAX = 64,
    VITERBI_TRACEBACK_MAX = 4096,
};
#define VITERBI_LLR_MAX 1.0e6f

// The default traceback depth: 10 K without puncturing, 20 K with it.
HX_EXPORT uint32_t viterbi_default_traceback(const conv_params_t* code, const uint8_t* punct, uint32_t punct_len);
// A decoder, or null for an invalid code, a pattern whose length is not a
// multiple of n, longer than 64 groups or with no transmitted symbol, a
// traceback depth above VITERBI_TRACEBACK_MAX (0 selects the default) or
// `quantized` other than 0 (float LLRs) or 1 (8-bit symbols).
HX_EXPORT viterbi_t* viterbi_create(const conv_params_t* code, const uint8_t* punct, uint32_t punct_len,
                                    uint32_t traceback, uint32_t quantized);
HX_EXPORT void viterbi_destroy(viterbi_t* v);
HX_EXPORT void viterbi_reset(viterbi_t* v);
HX_EXPORT size_t viterbi_state_bytes(const viterbi_t* v);
HX_EXPORT void viterbi_get_state(const viterbi_t* v, void* dst);
HX_EXPORT int viterbi_set_state(viterbi_t* v, const void* blob);

// Decodes n soft symbols (float LLRs: a decoder created with quantized 0;
// 8-bit symbols: quantized 1) and returns the bits written. A call of the
// other kind, a null pointer with n > 0, or a capacity below
// viterbi_decode_max_out(v, n) writes nothing, consumes nothing and returns 0.
HX_EXPORT size_t viterbi_decode(viterbi_t* v, const float* llrs, size_t n, uint8_t* out, size_t cap);
HX_EXPORT size_t viterbi_decode_u8(viterbi_t* v, const uint8_t* syms, size_t n, uint8_t* out, size_t cap);
// The exact number of bits the next decode call of n symbols writes.
HX_EXPORT size_t viterbi_decode_max_out(const viterbi_t* v, size_t n);
// Writes every decoded bit still held (traced back from end_state when it is
// a valid state, else from the best state) and empties the decision store;
// the path metrics, a partial symbol group and the puncture phase stay, so
// decoding may go on. Returns the bits written, 0 (nothing done) when cap is
// below viterbi_flush_max_out.
HX_EXPORT size_t viterbi_flush(viterbi_t* v, int32_t end_state, uint8_t* out, size_t cap);
HX_EXPORT size_t viterbi_flush_max_out(const viterbi_t* v);
// Resets the decoder and makes `state` the known start state (every other
// state starts a full metric spread behind). 0, or -1 for a state >= 2^(K-1).
HX_EXPORT int viterbi_start_state(viterbi_t* v, uint32_t state);

// Selects the add-compare-select code: 0, or -1 (nothing changed) when the
// processor lacks the instructions or the code has too few states for the
// vector width (SSE2: 8 states with float, 16 with 8-bit inputs; AVX2: 16
// and 32).
HX_EXPORT int viterbi_set_isa(viterbi_t* v, int32_t isa);
HX_EXPORT int32_t viterbi_get_isa(const viterbi_t* v);
HX_EXPORT uint32_t viterbi_get_traceback(const viterbi_t* v);
// 1 for a decoder of 8-bit symbols, 0 for float LLRs.
HX_EXPORT uint32_t viterbi_get_quantized(const viterbi_t* v);
// Symbols consumed and bits written since create or reset.
HX_EXPORT uint64_t viterbi_get_symbols_in(const viterbi_t* v);
HX_EXPORT uint64_t viterbi_get_bits_out(const viterbi_t* v);

#ifdef __cplusplus
}
#endif
