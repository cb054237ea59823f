// CCSDS TM synchronization and channel coding (CCSDS 131.0-B): the
// pseudo-randomizer, the attached sync marker (ASM) and its tolerant search,
// the Reed-Solomon (255,223) code in dual-basis representation with symbol
// interleaving, the rate-1/2 K = 7 convolutional code, and a TM frame encoder
// and decoder chaining them. Bits are unpacked, one per byte (the low bit of
// each byte is read; 0 or 1 is written); Reed-Solomon works on 8-bit
// symbols; bits are packed into bytes most significant bit first.
//
// Unless stated otherwise the Reed-Solomon functions named ccsds_tm_rs_*
// take and give symbols in the dual basis of the standard (what travels on
// the link); the generic rs_* codec works in the conventional basis.
//
// The code tables (field, generator, dual-basis maps, the leading part of
// both randomizer sequences) are built once per process, on first use,
// under once-only initialisation; they are read-only afterwards.
// The records below are part of the library's C interface.
#pragma once

#include "clib_common.h"
#include "conv_core.h"
#include "rs_core.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- randomizer ------------------------------------------------------------------

// Taps, seed and register length L (1 .. 31 bits).
typedef struct ccsds_tm_rand_params_s {
    uint32_t taps;
    uint32_t seed;
    uint32_t len;
} ccsds_tm_rand_params_t;

// Generator state: the register r (L bits, never 0) and the configuration.
typedef struct ccsds_tm_rand_s {
    uint32_t taps;
    uint32_t reg;
    uint32_t len;
} ccsds_tm_rand_t;

// x^17 + x^14 + 1 (taps 0x10004, seed 0x38E3, L 17): the default; its
// sequence starts 1C 71 B9 1B A9 BA 84 57, period 2^17 - 1 bits.
extern __attribute__((visibility("default"))) const ccsds_tm_rand_params_t CCSDS_TM_RAND;
// x^8 + x^7 + x^5 + x^3 + 1 (taps 0x95, seed 0xFF, L 8): the 8-bit sequence
// FF 48 0E C0 9A 0D 70 BC ..., period 255 bits.
extern __attribute__((visibility("default"))) const ccsds_tm_rand_params_t CCSDS_TM_RAND_LEGACY;

// Loads taps, seed (masked to L bits) and L; null params mean CCSDS_TM_RAND.
// 0, or -1 (state untouched) for a null state, L outside 1 .. 31, taps that
// mask to 0 or a seed that masks to 0 (either would turn randomizing into
// an identity after at most L bits).
HX_EXPORT int ccsds_tm_rand_init(ccsds_tm_rand_t* state, const ccsds_tm_rand_params_t* params);
// One output bit: bit L - 1 of r; then r = ((r << 1) | parity(r & taps)) mod 2^L.
// 0 for a null state.
HX_EXPORT uint8_t ccsds_tm_rand_step(ccsds_tm_rand_t* state);
// The first n bits of the sequence (null params: CCSDS_TM_RAND); 0, or -1
// for invalid parameters or a null output with n > 0.
HX_EXPORT int ccsds_tm_rand_seq_with(const ccsds_tm_rand_params_t* params, uint8_t* out, uint64_t n);
HX_EXPORT int ccsds_tm_rand_seq(uint8_t* out, uint64_t n);
// bits[i] = (bits[i] ^ sequence bit i) & 1 in place; applying it twice
// restores the bits (as 0/1 values). 0, or -1 as for ccsds_tm_rand_seq_with.
HX_EXPORT int ccsds_tm_randomise_with(const ccsds_tm_rand_params_t* params, uint8_t* bits, uint64_t n);
HX_EXPORT int ccsds_tm_randomise(uint8_t* bits, uint64_t n);

// ---- attached sync marker --------------------------------------------------------

#define CCSDS_TM_ASM 0x1ACFFC1Du
enum { CCSDS_TM_ASM_BITS = 32 };

typedef struct ccsds_tm_asm_hit_s {
    uint64_t offset;    // bit index where the marker starts
    uint32_t inverted;  // 1 when the stream carries the complement
    uint32_t errors;    // bit errors in the reported polarity
} ccsds_tm_asm_hit_t;

// The 32 bits of 0x1ACFFC1D, most significant first.
HX_EXPORT void ccsds_tm_asm_bits(uint8_t* out);
// The first offset where the marker or its complement lies within
// max_errors bit errors (the sync-word finder's rule: d mismatches count as
// min(d, 32 - d) errors, inverted when 32 - d < d). 1 with *hit filled, 0
// (hit zeroed) when there is none, n < 32 or bits is null; -1 for a null hit.
HX_EXPORT int ccsds_tm_asm_find(const uint8_t* bits, uint64_t n, uint32_t max_errors, ccsds_tm_asm_hit_t* hit);

// ---- Reed-Solomon (255,223), dual basis --------------------------------------------

// m 8, field polynomial x^8 + x^7 + x^2 + x + 1 (135), P 32, fcr 112, prim 11.
extern __attribute__((visibility("default"))) const rs_params_t CCSDS_TM_RS;

// The dual-basis transformation of the standard and its inverse.
HX_EXPORT uint8_t ccsds_tm_rs_conv_to_dual(uint8_t x);
HX_EXPORT uint8_t ccsds_tm_rs_dual_to_conv(uint8_t x);
// The 33 generator coefficients of the CCSDS code, conventional basis,
// highest degree first (a process-wide table, never null).
HX_EXPORT const uint8_t* ccsds_tm_rs_generator(void);
// 32 dual-basis parity symbols of 223 dual-basis data symbols; 0 or -1.
HX_EXPORT int ccsds_tm_rs_encode(const uint8_t* data, uint8_t* parity);
// 1 when the 255 dual-basis symbols are a codeword, else 0.
HX_EXPORT int ccsds_tm_rs_codeword_ok(const uint8_t* codeword);
// Corrects up to 16 symbol errors of a dual-basis codeword in place; the
// number corrected (0: nothing written) or negative when uncorrectable (the
// word is left unchanged).
HX_EXPORT int ccsds_tm_rs_decode(uint8_t* codeword);

// Decode statistics of an interleaved block, members in this order:
// interleaving depth I, codewords with corrections, codewords that failed
// (left as received), symbols corrected in all.
typedef struct ccsds_tm_rs_stats_s {
    uint32_t depth;
    uint32_t corrected_blocks;
    uint32_t failed_blocks;
    uint32_t corrected_symbols;
} ccsds_tm_rs_stats_t;

// Interleaved block of depth I in {1, 2, 3, 4, 5, 8}: the 223 I data symbols,
// then parity symbol k of codeword i at 223 I + i + k I (codeword i takes
// the data symbols i, i + I, ...). Returns 255 I, or 0 for another I or a
// null pointer.
HX_EXPORT uint64_t ccsds_tm_rs_encode_block(const uint8_t* data, uint32_t depth, uint8_t* out);
// Decodes an interleaved block in place (corrected codewords are written
// back, failed ones are left as received) and returns 223 I, or 0 for an
// invalid I or a null block.
// IMPORTANT: the return is 223 I even when codewords failed: only the
// statistics tell. Pass `stats` and test failed_blocks.
HX_EXPORT uint64_t ccsds_tm_rs_decode_block(uint8_t* block, uint32_t depth, ccsds_tm_rs_stats_t* stats);

// ---- convolutional code ------------------------------------------------------------

// K 7, n 2, g1 = 171 octal (121), g2 = 133 octal (91), second output
// inverted; g3 .. g6 are 0 and unused.
extern __attribute__((visibility("default"))) const conv_params_t CCSDS_TM_CONV;

// ---- TM frames -----------------------------------------------------------------------

// Frame configuration: Reed-Solomon interleaving depth I (0 = no
// Reed-Solomon; otherwise 1, 2, 3, 4, 5 or 8); then three flags (non-zero =
// set): randomize, attach the ASM, convolutional code.
typedef struct ccsds_tm_frame_cfg_s {
    uint32_t rs_depth;
    uint32_t randomize;
    uint32_t asm_flag;
    uint32_t conv;
} ccsds_tm_frame_cfg_t;

// Frame layout, all in bits.
typedef struct ccsds_tm_frame_layout_s {
    uint64_t coded_bits;    // data after Reed-Solomon (2040 I, or 8 D without it)
    uint64_t framed_bits;   // coded + ASM
    uint64_t channel_bits;  // framed, doubled by the convolutional code
    uint64_t reserved0;
    uint64_t data_offset;   // 32 with the ASM, else 0
    uint64_t rs_offset;     // = data_offset with Reed-Solomon, else 0
    uint64_t rs_bits;       // 2040 I, or 0
    uint64_t rand_offset;   // = data_offset when randomized, else 0
    uint64_t rand_bits;     // coded bits when randomized, else 0
    uint64_t reserved1;
    uint64_t conv_in_bits;  // framed bits with the convolutional code, else 0
} ccsds_tm_frame_layout_t;

// Statistics of a frame decode, members in this order: data bytes, then
// (with Reed-Solomon, else 0) codewords I, codewords decoded without
// failure, codewords with corrections, symbols corrected in all.
typedef struct ccsds_tm_frame_stats_s {
    uint64_t data_bytes;
    uint32_t rs_blocks;
    uint32_t rs_ok_blocks;
    uint32_t rs_corrected_blocks;
    uint32_t rs_corrected_symbols;
} ccsds_tm_frame_stats_t;

// Channel bits of a frame of D data bytes (with Reed-Solomon D must be
// 223 I; without, D > 0); 0 for an invalid configuration. Fills *layout
// (when given) on success.
HX_EXPORT uint64_t ccsds_tm_frame_layout(const ccsds_tm_frame_cfg_t* cfg, uint64_t data_bytes,
                                         ccsds_tm_frame_layout_t* layout);
// Encodes D data bytes into channel bits (out_bits, capacity cap bits):
// Reed-Solomon block, unpacked most significant bit first, randomized (the
// default sequence; the ASM never is), ASM first, then the convolutional
// code over the framed bits. conv_state may be null (a fresh zero state) or
// carry the encoder state across frames. The channel bits written, or 0 (for
// an invalid layout, a null pointer or cap too small).
HX_EXPORT uint64_t ccsds_tm_frame_encode(const ccsds_tm_frame_cfg_t* cfg, uint32_t* conv_state, const uint8_t* data,
                                         uint64_t data_bytes, uint8_t* out_bits, uint64_t cap);
// Decodes framed bits (the output of a convolutional decoder when the code is
// configured: n_bits must equal the layout's framed_bits, never its
// channel_bits; no Viterbi decoding happens here): skips the ASM, packs the
// bits and removes the randomizer sequence, Reed-Solomon decodes the block
// and copies the data bytes to data (capacity cap bytes). The data-byte
// count of the layout is derived from n_bits. Returns the data bytes, or 0
// when n_bits matches no layout of cfg or cap is too small.
// IMPORTANT: the return is the full byte count even when Reed-Solomon
// codewords failed (their data are copied as received): only the statistics
// tell. Pass `stats` and compare rs_ok_blocks with rs_blocks.
HX_EXPORT uint64_t ccsds_tm_frame_decode(const ccsds_tm_frame_cfg_t* cfg, const uint8_t* bits, uint64_t n_bits,
                                         uint8_t* data, uint64_t cap, ccsds_tm_frame_stats_t* stats);

#ifdef __cplusplus
}

namespace hx::ccsds {
// The 32 ASM bits, most significant first (one constant copy).
extern const uint8_t kAsmBits[CCSDS_TM_ASM_BITS];
// The CCSDS codec (built once per process).
const rs_codec_t& rs_codec();
// Packs n bits (n a multiple of 8; low bit of each byte) into n / 8 bytes,
// most significant bit first; unpacks the other way.
void pack_bits(const uint8_t* bits, uint64_t n, uint8_t* bytes);
void unpack_bits(const uint8_t* bytes, uint64_t nbytes, uint8_t* bits);
}  // namespace hx::ccsds
#endif
