// Gold-code generator: two shift registers of the same degree d (1 .. 64)
// added bit by bit, one bit per byte. Per output bit, with mask m:
//   output bit d-1 of r1 XOR bit d-1 of r2, then
//   r = m & ((r << 1) | parity(poly & r)) for each register (parity taken on
//   the register before the shift).
// The record is also used by value inside the frame assembler.
#pragma once

#include "pn_core.h"

struct gold_t {
    uint64_t poly1, poly2;  // masked
    uint64_t seed1, seed2;  // non-zero, masked
    uint64_t mask;
    uint32_t degree;
    struct Regs {
        uint64_t r1, r2;
    } regs;

    static constexpr hx::BlobTag kTag{{'G', 'O', 'L', 'D'}, 1};
    static constexpr size_t kStateBytes = hx::kBlobHeader + 16;

    void reset() { regs = {seed1, seed2}; }
    size_t state_bytes() const { return kStateBytes; }
    void save(hx::BlobWriter& w) const
    {
        w.put(regs.r1);
        w.put(regs.r2);
    }
    bool load(hx::BlobReader& r, Regs& s) const
    {
        r.get(s.r1);
        r.get(s.r2);
        return r.require(s.r1 != 0 && s.r2 != 0 && ((s.r1 | s.r2) & ~mask) == 0);
    }
    Regs& state() { return regs; }
};

// Fills the configuration; false (record untouched) when the degree is
// outside 1 .. 64 or a seed is 0 once masked to the degree.
static inline bool gold_init(gold_t* g, uint64_t poly1, uint64_t seed1, uint64_t poly2, uint64_t seed2,
                             uint32_t degree)
{
    if (degree < 1 || degree > 64) return false;
    const uint64_t m = lfsr_mask(degree);
    if ((seed1 & m) == 0 || (seed2 & m) == 0) return false;
    g->mask = m;
    g->poly1 = poly1 & m;
    g->poly2 = poly2 & m;
    g->seed1 = seed1 & m;
    g->seed2 = seed2 & m;
    g->degree = degree;
    g->regs = {g->seed1, g->seed2};
    return true;
}

static inline void gold_fill(gold_t* g, uint8_t* out, size_t n)
{
    uint64_t a = g->regs.r1, b = g->regs.r2;
    const uint64_t m = g->mask, p1 = g->poly1, p2 = g->poly2;
    const unsigned top = g->degree - 1u;
    for (size_t i = 0; i < n; ++i) {
        out[i] = uint8_t(((a ^ b) >> top) & 1u);
        a = m & ((a << 1) | uint64_t(__builtin_parityll(p1 & a)));
        b = m & ((b << 1) | uint64_t(__builtin_parityll(p2 & b)));
    }
    g->regs = {a, b};
}

#ifdef __cplusplus
extern "C" {
#endif

// Null when a seed is 0 after masking, the degree is outside 1 .. 64 or
// memory is short. The registers start at the seeds.
HX_EXPORT gold_t* gold_create(uint64_t poly1, uint64_t seed1, uint64_t poly2, uint64_t seed2, uint32_t degree);
HX_EXPORT void gold_destroy(gold_t* g);
HX_EXPORT void gold_reset(gold_t* g);
// Writes min(n, cap) bits (one per byte) and returns that count.
HX_EXPORT size_t gold_generate(gold_t* g, size_t n, uint8_t* out, size_t cap);
HX_EXPORT size_t gold_generate_max_out(const gold_t* g);
// Blob "GOLD" version 1: header, r1, r2 (u64 each); 32 bytes. set_state
// returns -4 for a wrong header, a zero register or bits above the degree.
HX_EXPORT size_t gold_state_bytes(const gold_t* g);
HX_EXPORT void gold_get_state(const gold_t* g, void* dst);
HX_EXPORT int gold_set_state(gold_t* g, const void* blob);

#ifdef __cplusplus
}
#endif
