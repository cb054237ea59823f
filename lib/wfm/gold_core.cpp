// Gold-code generator object.
#include "gold_core.h"

// Checks a Gold-code configuration on the stack before allocating its object, and produces bits
// through the shared lfsr_generate.
HX_EXPORT gold_t* gold_create(uint64_t poly1, uint64_t seed1, uint64_t poly2, uint64_t seed2, uint32_t degree)
{
    gold_t probe{};
    if (!gold_init(&probe, poly1, seed1, poly2, seed2, degree)) return nullptr;
    return new (std::nothrow) gold_t(probe);
}

HX_OBJECT_SHIMS(gold, gold_t)

HX_EXPORT size_t gold_generate(gold_t* g, size_t n, uint8_t* out, size_t cap)
{
    // With n = 10 and cap = 4, both registers advance 4 steps.
    return lfsr_generate(g, n, out, cap, gold_fill);
}

HX_EXPORT size_t gold_generate_max_out(const gold_t*) { return 0; }
