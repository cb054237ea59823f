// Sync-word finder: locates a known marker (one bit per byte) in a stream of
// hard bits, within a Hamming tolerance and in either polarity (a BPSK carrier
// recovered through its 180-degree ambiguity delivers every bit inverted),
// and sizes the tolerance from a false-alarm budget.
#pragma once

#include "clib_common.h"

struct syncword_t;

// Result of a search. A miss is all zeros.
struct syncword_hit_t {
    int32_t found;     // 1 when a marker was found
    uint64_t offset;   // bit index where the marker starts
    int32_t inverted;  // 1 when the stream carries the complement of the marker
    uint64_t errors;   // Hamming distance at that offset, in the reported polarity
};

// A sync word holding the low bits of bits[0 .. n); null when bits is null,
// n is 0 or memory is short.
HX_EXPORT syncword_t* syncword_create(const uint8_t* bits, size_t n);
HX_EXPORT void syncword_destroy(syncword_t* sw);
// Marker length in bits (binding helper, not exported).
size_t syncword_len(const syncword_t* sw);
// First offset where the marker or its complement lies within max_errors.
HX_EXPORT syncword_hit_t syncword_find(const syncword_t* sw, const uint8_t* bits, size_t n, uint32_t max_errors);
// Probability that one random offset matches within t errors (either polarity).
HX_EXPORT double syncword_pfa(const syncword_t* sw, uint32_t t);
// Largest tolerance whose false-frame probability over window_bits offsets
// stays within pfa; -1 when even an exact match exceeds it.
HX_EXPORT int syncword_max_errors_for(const syncword_t* sw, uint64_t window_bits, double pfa);
