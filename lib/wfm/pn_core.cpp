// PN sequence generator object.
#include "pn_core.h"

// Wraps the inline PN register as a heap object whose successive generate calls continue one
// sequence.
HX_EXPORT pn_t* pn_create(uint64_t poly, uint64_t seed, uint32_t degree, int32_t form)
{
    pn_t probe{};
    if (!pn_init(&probe, poly, seed, degree, form)) return nullptr;
    // Exhausted memory gives null here, not an exception.
    return new (std::nothrow) pn_t(probe);
}

HX_OBJECT_SHIMS(pn, pn_t)

HX_EXPORT size_t pn_generate(pn_t* g, size_t n, uint8_t* out, size_t cap)
{
    return lfsr_generate(g, n, out, cap, pn_fill);
}

HX_EXPORT size_t pn_generate_max_out(const pn_t*) { return 0; }
