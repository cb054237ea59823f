// Pulse shaping and spreading for waveform synthesis: root-raised-cosine
// taps of unit energy, the polyphase split of a prototype filter, an RRC
// polyphase bank for an interpolator, spreading of complex symbols by a chip
// sequence and the chips of a continuously spread data signal. Stateless;
// everything is written into caller-provided arrays.
#pragma once

#include "clib_common.h"

#ifdef __cplusplus
extern "C" {
#endif

// Writes 2 sps span + 1 RRC taps (sps samples per symbol, span symbols each
// side, roll-off beta), scaled to unit energy, and returns their count.
// Nothing is written (0) when sps < 1, span < 0, taps is null or beta is not
// within [0, 1].
HX_EXPORT uint64_t wfm_rrc_taps(int32_t sps, int32_t span, float* taps, double beta);
// bank[p taps_per_phase + k] = taps[p + k phases] (0 past n_taps), for
// p < phases and k < taps_per_phase; nothing when a count is 0 or a pointer null.
HX_EXPORT void wfm_polyphase_bank(const float* taps, uint64_t n_taps, uint64_t phases, uint64_t taps_per_phase,
                                  float* bank);
// RRC taps for sps = phases, times sqrt(phases), split into `phases` phases
// of 2 span + 1 taps; written straight into the bank (phases (2 span + 1)
// values, the count returned). Same refusals as wfm_rrc_taps.
HX_EXPORT uint64_t wfm_rrc_polyphase_bank(int32_t phases, int32_t span, float* bank, double beta);
// out[s n_chips + c] = symbols[s], negated when chip c is odd; symbols and out
// are interleaved complex float32. Returns n_symbols x n_chips (0, nothing
// written, for a zero count, a null pointer or a product that overflows).
HX_EXPORT uint64_t wfm_kelvo_spread(const float* symbols, uint64_t n_symbols, const uint8_t* chips, uint64_t n_chips,
                                    float* out);
// Writes n chips, chip i = (code[i mod n_code] ^ data[floor(i / chips_per_bit)
// mod n_data]) & 1, and returns n; 0 (nothing written) for a null pointer, a
// zero count or chips_per_bit not > 0. chips_per_bit may be fractional.
HX_EXPORT uint64_t wfm_cont_kelvo_chips(const uint8_t* code, uint64_t n_code, const uint8_t* data, uint64_t n_data,
                                        uint64_t n, uint8_t* out, double chips_per_bit);

#ifdef __cplusplus
}
#endif
