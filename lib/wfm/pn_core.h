// Maximal-length (PN) sequence generator: one linear-feedback shift register
// of degree d (1 .. 64) in Galois or Fibonacci form, producing one bit per
// byte (0 or 1). The register state is the object's only mutable state.
//
// Per output bit, with state r and mask m = 2^d - 1:
//   Galois:    output r & 1, then r = m & ((r >> 1) ^ (output ? poly : 0))
//   Fibonacci: output r & 1, then r = (r >> 1) | parity(taps & r) << (d - 1),
//              taps = 1 | (poly << 1), masked to d bits (1 for d = 1).
// Both forms output the lowest register bit. The record is also used by value
// inside the frame assembler, through the same inline step.
#pragma once

#include "clib_common.h"

struct pn_t {
    uint64_t poly;    // masked to d bits
    uint64_t seed;    // non-zero, masked
    uint64_t mask;    // 2^d - 1 (all ones for d = 64)
    uint64_t taps;    // Fibonacci tap set
    uint64_t reg;     // current register, never 0
    uint32_t degree;  // 1 .. 64
    uint32_t fibonacci;

    static constexpr hx::BlobTag kTag{{'P', 'N', '_', '_'}, 1};
    static constexpr size_t kStateBytes = hx::kBlobHeader + 8;

    void reset() { reg = seed; }
    size_t state_bytes() const { return kStateBytes; }
    void save(hx::BlobWriter& w) const { w.put(reg); }
    // A zero register is stuck and bits above the degree belong to no
    // sequence of this register: both are refused.
    bool load(hx::BlobReader& r, uint64_t& s) const
    {
        r.get(s);
        return r.require(s != 0 && (s & ~mask) == 0);
    }
    uint64_t& state() { return reg; }
};

// Mask of a register of degree d (1 .. 64).
static inline uint64_t lfsr_mask(uint32_t d) { return d >= 64 ? ~uint64_t(0) : (uint64_t(1) << d) - 1u; }

// Fills the configuration of a PN register; false (record untouched) when the
// degree is outside 1 .. 64 or the seed is 0 once masked to the degree.
static inline bool pn_init(pn_t* g, uint64_t poly, uint64_t seed, uint32_t degree, int32_t form)
{
    if (degree < 1 || degree > 64) return false;
    const uint64_t m = lfsr_mask(degree);
    if ((seed & m) == 0) return false;
    g->mask = m;
    g->poly = poly & m;
    g->seed = seed & m;
    g->degree = degree;
    g->fibonacci = form == 1;
    g->taps = degree == 1 ? 1u : ((g->poly << 1) | 1u) & m;
    g->reg = g->seed;
    return true;
}

// Writes n bits of the register's sequence and advances it.
static inline void pn_fill(pn_t* g, uint8_t* out, size_t n)
{
    uint64_t r = g->reg;
    if (!g->fibonacci) {
        // poly lies within the mask and r >> 1 below it: no masking needed.
        const uint64_t p = g->poly;
        for (size_t i = 0; i < n; ++i) {
            const uint64_t b = r & 1u;
            out[i] = uint8_t(b);
            r = (r >> 1) ^ (p & (0 - b));
        }
    } else {
        const uint64_t t = g->taps;
        const unsigned d = g->degree, top = d - 1u;
        // The register holds the next d output bits s[i] .. s[i+d-1], and
        // s[i+d] is the sum of s[i+k] over the taps k. With the highest tap
        // at kmax, the next m = d - kmax new bits depend only on bits already
        // in the register: they are made at once, m steps per block.
        const unsigned m = d - (63u - unsigned(__builtin_clzll(t)));
        size_t i = 0;
        if (m >= 4) {
            const uint64_t keep = m >= 64 ? ~uint64_t(0) : (uint64_t(1) << m) - 1u;
            for (; n - i >= m; i += m) {
                for (unsigned j = 0; j < m; ++j) out[i + j] = uint8_t((r >> j) & 1u);
                uint64_t fresh = 0;
                for (uint64_t k = t; k; k &= k - 1u) fresh ^= r >> __builtin_ctzll(k);
                fresh &= keep;
                r = m == d ? fresh : (r >> m) | (fresh << (d - m));
            }
        }
        for (; i < n; ++i) {
            out[i] = uint8_t(r & 1u);
            r = (r >> 1) | (uint64_t(__builtin_parityll(t & r)) << top);
        }
    }
    g->reg = r;
}

// The producing call of a register object: min(n, cap) bits by `fill`.
template <class G, class Fill>
inline size_t lfsr_generate(G* g, size_t n, uint8_t* out, size_t cap, Fill fill)
{
    if (!g || !out) return 0;
    const size_t k = n < cap ? n : cap;
    fill(g, out, k);
    return k;
}

#ifdef __cplusplus
extern "C" {
#endif

// Null when the seed is 0 after masking to the degree, the degree is outside
// 1 .. 64 or memory is short. form 1 selects the Fibonacci form, any other
// value the Galois form. The state starts at the seed.
HX_EXPORT pn_t* pn_create(uint64_t poly, uint64_t seed, uint32_t degree, int32_t form);
HX_EXPORT void pn_destroy(pn_t* g);
HX_EXPORT void pn_reset(pn_t* g);
// Writes min(n, cap) bits (one per byte) and returns that count.
HX_EXPORT size_t pn_generate(pn_t* g, size_t n, uint8_t* out, size_t cap);
HX_EXPORT size_t pn_generate_max_out(const pn_t* g);
// Blob "PN__" version 1: header, the register (u64); 24 bytes. set_state
// returns -4 for a wrong header, a zero register or bits above the degree.
HX_EXPORT size_t pn_state_bytes(const pn_t* g);
HX_EXPORT void pn_get_state(const pn_t* g, void* dst);
HX_EXPORT int pn_set_state(pn_t* g, const void* blob);

#ifdef __cplusplus
}
#endif
