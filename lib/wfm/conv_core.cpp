// Convolutional encoder.
#include "conv_core.h"

#include <vector>

namespace {

// Encodes by table lookup: each input bit joins the previous K - 1 bits in a register whose value
// selects a ready-made output group. The public functions validate the code first, since the table
// size and shifts depend on its limits. The caller holds the state, so a stream may be split
// across calls.
bool params_ok(const conv_params_t& p)
{
    if (p.k < 2 || p.k > 9 || p.n < 1 || p.n > CONV_MAX_OUTPUTS) return false;
    for (uint32_t j = 0; j < p.n; ++j)
        if (p.g[j] == 0 || p.g[j] >= (1u << p.k)) return false;
    return true;
}

inline uint32_t outputs_of(const conv_params_t& p, uint32_t reg)
{
    uint32_t o = 0;
    for (uint32_t j = 0; j < p.n; ++j) o |= uint32_t(__builtin_parity(p.g[j] & reg)) << j;
    // For K 7, generators 121 and 91 and inversion mask 2, register 64 gives parities 1 and 1,
    // hence outputs 1 then 0.
    return o ^ (p.invert & ((1u << p.n) - 1u));
}

// One pass over the input, every bit read before its outputs are written (so
// an input lying at or after out + n x (outputs - 1) survives until read).
// The outputs of every register value come from a table of whole output
// groups, one 8-byte word per value.
void encode_pass(const conv_params_t& p, uint32_t& state, const uint8_t* in, uint64_t n, uint8_t* out)
{
    const uint32_t K = p.k, no = p.n, regs = 1u << K, low = (1u << (K - 1)) - 1u;
    // Sized for the largest K: 2^9 register values.
    uint64_t tab[512];
    for (uint32_t r = 0; r < regs; ++r) {
        const uint32_t o = outputs_of(p, r);
        uint64_t w = 0;
        for (uint32_t j = 0; j < no; ++j) w |= uint64_t((o >> j) & 1u) << (8 * j);
        tab[r] = w;
    }
    // Dropping stray high bits keeps the register below 2^K and inside the table.
    uint32_t s = state & low;
    if (no == 2) {
        for (uint64_t i = 0; i < n; ++i) {
            const uint32_t reg = ((in[i] & 1u) << (K - 1)) | s;
            // The group is stored as one 16-bit value, which puts output 0 first on a
            // little-endian host.
            const uint16_t w = uint16_t(tab[reg]);
            std::memcpy(out + 2 * i, &w, 2);
            s = reg >> 1;
        }
    } else {
        for (uint64_t i = 0; i < n; ++i) {
            const uint32_t reg = ((in[i] & 1u) << (K - 1)) | s;
            const uint64_t w = tab[reg];
            uint8_t* o = out + uint64_t(no) * i;
            for (uint32_t j = 0; j < no; ++j) o[j] = uint8_t(w >> (8 * j));
            s = reg >> 1;
        }
    }
    state = s;
}

}  // namespace

HX_EXPORT int conv_code_valid(const conv_params_t* params) { return params && params_ok(*params) ? 1 : 0; }

HX_EXPORT void conv_enc_init(uint32_t* state)
{
    if (state) *state = 0;
}

HX_EXPORT uint32_t conv_outputs(const conv_params_t* params, uint32_t state, uint32_t bit)
{
    if (!params || !params_ok(*params)) return 0;
    const uint32_t K = params->k;
    return outputs_of(*params, ((bit & 1u) << (K - 1)) | (state & ((1u << (K - 1)) - 1u)));
}

HX_EXPORT uint64_t conv_encode(uint32_t* state, const conv_params_t* params, const uint8_t* bits, uint64_t n,
                               uint8_t* out, uint64_t cap)
{
    if (!state || !params || !params_ok(*params)) return 0;
    uint64_t total;
    if (!hx::mul_ok(n, uint64_t(params->n), &total) || total > cap) return 0;
    // Empty input also returns 0, leaves the state alone and permits null buffers.
    if (n == 0) return 0;
    if (!bits || !out) return 0;
    const uintptr_t ib = reinterpret_cast<uintptr_t>(bits), ob = reinterpret_cast<uintptr_t>(out);
    const bool overlap = ib < ob + total && ob < ib + n;
    // Input starting at out itself needs the copy: with two outputs, the first step would
    // overwrite input bit 1 before it is read.
    if (overlap && ib < ob + (total - n)) {
        std::vector<uint8_t> copy;
        // A failed allocation returns before the state or output is touched.
        if (!hx::try_resize(copy, n)) return 0;
        std::memcpy(copy.data(), bits, n);
        encode_pass(*params, *state, copy.data(), n, out);
    } else {
        encode_pass(*params, *state, bits, n, out);
    }
    return total;
}
