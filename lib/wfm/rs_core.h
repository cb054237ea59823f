// Generic Reed-Solomon codec over GF(2^m), m = 2 .. 8: systematic encoding
// and errors-only decoding (syndromes, Berlekamp-Massey, Chien search,
// Forney) of full-length codes of n = 2^m - 1 symbols, k = n - P of them data.
//
// Conventions (fixed; the codec works entirely in its own field, the
// conventional polynomial basis):
//  - symbols are bytes holding m bits (higher bits must be 0);
//  - a codeword is stored highest-degree coefficient first: the k data
//    symbols, then the P parity symbols, highest-order parity first;
//  - the generator g(x) = prod_{j=0}^{P-1} (x - a^(prim (fcr + j))), a the
//    root of the field polynomial, is stored as P + 1 coefficients, highest
//    degree first (g[0] = 1);
//  - syndrome j is the received word evaluated at a^(prim (fcr + j)).
// The records below are part of the library's C interface.
#pragma once

#include "clib_common.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { RS_MAX_PARITY = 64 };

// Code parameters: symbol bits m (2 .. 8), field polynomial (its low m bits,
// bit 0 set; x^m implied), parity symbols P (even, 2 .. 64, below 2^m - 1),
// first consecutive root fcr (below 2^m - 1) and the exponent prim of the
// primitive element that spaces the roots (coprime with 2^m - 1).
typedef struct rs_params_s {
    uint32_t m;
    uint32_t poly;
    uint32_t parity;
    uint32_t fcr;
    uint32_t prim;
} rs_params_t;

// Codec record (built by rs_init; read-only afterwards, so one record may be
// shared by any number of threads).
typedef struct rs_codec_s {
    rs_params_t params;
    uint32_t n;                             // 2^m - 1
    uint32_t k;                             // n - P
    uint32_t iprim;                         // prim^-1 mod n
    uint8_t exp[512];                       // a^i, i = 0 .. 2n - 1
    uint8_t log[256];                       // log_a x; log[0] = n (no logarithm)
    uint8_t gen[RS_MAX_PARITY + 1];         // g(x), highest degree first
    uint8_t fb[256][RS_MAX_PARITY];         // s * g[1 .. P] for every symbol s, zero padded
} rs_codec_t;

// 1 when the parameters describe a code this codec handles (the field
// polynomial is not checked for primitivity here; rs_init does), else 0.
HX_EXPORT int rs_code_valid(const rs_params_t* params);
// Builds the tables: 1 (true) on success, 0 (false; codec untouched) when
// the parameters are invalid or the field polynomial is not primitive.
HX_EXPORT int rs_init(rs_codec_t* codec, const rs_params_t* params);
// The P + 1 generator coefficients, highest degree first, conventional basis.
HX_EXPORT const uint8_t* rs_generator(const rs_codec_t* codec);
// P parity symbols of k data symbols (systematic); 0, or -1 on a null
// argument. Bits above m in the data are ignored.
HX_EXPORT int rs_encode(const rs_codec_t* codec, const uint8_t* data, uint8_t* parity);
// The P syndromes of an n-symbol word into syn; 1 when all are zero, 0 when
// not, -1 on a null argument.
HX_EXPORT int rs_syndromes(const rs_codec_t* codec, const uint8_t* codeword, uint8_t* syn);
// 1 when the n symbols form a codeword (all syndromes zero), else 0.
HX_EXPORT int rs_codeword_ok(const rs_codec_t* codec, const uint8_t* codeword);
// Corrects up to P / 2 symbol errors in place. Returns the number of
// symbols corrected (0: the word was a codeword and nothing was written),
// or a negative value when the word is not correctable, in which case it is
// left unchanged: the locator degree exceeds P / 2, its roots in the field
// are not exactly as many as its degree, or the corrected word would not be
// a codeword. -1 also on a null argument.
HX_EXPORT int rs_decode(const rs_codec_t* codec, uint8_t* codeword);

#ifdef __cplusplus
}

namespace hx::rs {
// Parity of one codeword into parity (the table-driven division; no checks).
void encode(const rs_codec_t& c, const uint8_t* data, uint8_t* parity);
// Corrections of one codeword, in place; the rs_decode result.
int decode(const rs_codec_t& c, uint8_t* cw);
}  // namespace hx::rs
#endif
