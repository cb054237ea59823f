// Pulse shaping and spreading.
#include "wfm_dsp.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Root-raised-cosine impulse response at t symbols (roll-off beta), with
// its two removable singularities.
double rrc_at(double t, double beta)
{
    if (std::fabs(t) < 1e-9) return 1.0 + beta * (4.0 / kPi - 1.0);
    if (beta > 0.0 && std::fabs(std::fabs(t) - 1.0 / (4.0 * beta)) < 1e-9) {
        const double a = kPi / (4.0 * beta);
        return beta / std::sqrt(2.0) * ((1.0 + 2.0 / kPi) * std::sin(a) + (1.0 - 2.0 / kPi) * std::cos(a));
    }
    const double x = 4.0 * beta * t;
    return (std::sin(kPi * t * (1.0 - beta)) + x * std::cos(kPi * t * (1.0 + beta))) / (kPi * t * (1.0 - x * x));
}

bool rrc_args_ok(int32_t sps, int32_t span, const float* dst, double beta)
{
    return sps >= 1 && span >= 0 && dst && beta >= 0.0 && beta <= 1.0;  // NaN fails
}

// Tap i of the RRC prototype (stored precision), i = 0 .. 2 sps span.
float rrc_tap(uint64_t i, int32_t sps, int32_t span, double beta)
{
    const double t = (double(i) - double(sps) * double(span)) / double(sps);
    return float(rrc_at(t, beta));
}

// Unit-energy scale of taps whose squares sum to `energy`.
double unit_scale(double energy) { return energy > 0.0 ? 1.0 / std::sqrt(energy) : 1.0; }

}  // namespace

HX_EXPORT uint64_t wfm_rrc_taps(int32_t sps, int32_t span, float* taps, double beta)
{
    if (!rrc_args_ok(sps, span, taps, beta)) return 0;
    const uint64_t n = 2u * uint64_t(sps) * uint64_t(span) + 1u;
    double energy = 0.0;
    for (uint64_t i = 0; i < n; ++i) {
        taps[i] = rrc_tap(i, sps, span, beta);
        energy += double(taps[i]) * double(taps[i]);
    }
    const double s = unit_scale(energy);
    for (uint64_t i = 0; i < n; ++i) taps[i] = float(double(taps[i]) * s);
    return n;
}

HX_EXPORT void wfm_polyphase_bank(const float* taps, uint64_t n_taps, uint64_t phases, uint64_t taps_per_phase,
                                  float* bank)
{
    if (!taps || !bank || !phases || !taps_per_phase) return;
    for (uint64_t p = 0; p < phases; ++p)
        for (uint64_t k = 0; k < taps_per_phase; ++k) {
            uint64_t kp, i;
            const bool in = hx::mul_ok(k, phases, &kp) && hx::add_ok(kp, p, &i) && i < n_taps;
            bank[p * taps_per_phase + k] = in ? taps[i] : 0.0f;
        }
}

// The prototype's taps are computed in index order straight into their bank
// positions (the energy summed in the same order as wfm_rrc_taps), then
// scaled in place: the bank equals wfm_rrc_taps, times sqrt(phases), split by
// wfm_polyphase_bank, without a temporary.
HX_EXPORT uint64_t wfm_rrc_polyphase_bank(int32_t phases, int32_t span, float* bank, double beta)
{
    if (!rrc_args_ok(phases, span, bank, beta)) return 0;
    const uint64_t P = uint64_t(phases), tpp = 2u * uint64_t(span) + 1u, n = 2u * P * uint64_t(span) + 1u;
    const uint64_t total = P * tpp;
    double energy = 0.0;
    for (uint64_t i = 0; i < total; ++i) {
        const uint64_t p = i % P, k = i / P;
        float v = 0.0f;
        if (i < n) {
            v = rrc_tap(i, phases, span, beta);
            energy += double(v) * double(v);
        }
        bank[p * tpp + k] = v;
    }
    const double s = unit_scale(energy), g = std::sqrt(double(P));
    for (uint64_t j = 0; j < total; ++j) bank[j] = float(double(float(double(bank[j]) * s)) * g);
    return total;
}

HX_EXPORT uint64_t wfm_kelvo_spread(const float* symbols, uint64_t n_symbols, const uint8_t* chips, uint64_t n_chips,
                                    float* out)
{
    uint64_t total;
    if (!symbols || !chips || !out || !n_symbols || !n_chips || !hx::mul_ok(n_symbols, n_chips, &total)) return 0;
    // A chip of 1 flips the sign bits of both components: each output is the
    // symbol's 64-bit image XOR the chip's mask. The masks of a block of
    // chips are made once and applied to every symbol.
    constexpr uint64_t kSigns = 0x8000000080000000ull;
    constexpr uint64_t kBlock = 512;
    uint64_t mask[kBlock];
    uint64_t* o = reinterpret_cast<uint64_t*>(out);
    for (uint64_t c0 = 0; c0 < n_chips; c0 += kBlock) {
        const uint64_t m = std::min(kBlock, n_chips - c0);
        for (uint64_t c = 0; c < m; ++c) mask[c] = kSigns & (0u - uint64_t(chips[c0 + c] & 1u));
        for (uint64_t s = 0; s < n_symbols; ++s) {
            uint64_t v;
            std::memcpy(&v, symbols + 2 * s, sizeof v);
            uint64_t* row = o + s * n_chips + c0;
            for (uint64_t c = 0; c < m; ++c) {
                const uint64_t w = v ^ mask[c];
                std::memcpy(row + c, &w, sizeof w);
            }
        }
    }
    return total;
}

HX_EXPORT uint64_t wfm_cont_kelvo_chips(const uint8_t* code, uint64_t n_code, const uint8_t* data, uint64_t n_data,
                                        uint64_t n, uint8_t* out, double chips_per_bit)
{
    if (!code || !data || !out || !n_code || !n_data || !n || !(chips_per_bit > 0.0)) return 0;
    // Data bit of chip i: floor(i / chips_per_bit), computed as written (a
    // reciprocal would misplace whole-number boundaries: 49 * (1/49) < 1);
    // the quotient is never negative, so truncation is the floor.
    const double cpb = chips_per_bit;
    auto bit_of = [cpb](uint64_t i) { return hx::sat_cast<uint64_t>(double(i) / cpb); };
    uint64_t ci = 0;
    if (cpb < 2.0) {
        for (uint64_t i = 0; i < n; ++i) {
            out[i] = (code[ci] ^ data[bit_of(i) % n_data]) & 1u;
            if (++ci == n_code) ci = 0;
        }
        return n;
    }
    // Longer runs: the bit index never decreases with i, so each run of chips
    // sharing a data bit ends at the first chip whose index exceeds it; the
    // estimate (b + 1) cpb, truncated, is moved onto that chip by the exact rule.
    for (uint64_t i = 0; i < n;) {
        const uint64_t b = bit_of(i);
        uint64_t e = hx::sat_cast<uint64_t>((double(b) + 1.0) * cpb);
        e = std::min(std::max(e, i + 1), n);
        while (e > i + 1 && bit_of(e - 1) > b) --e;
        while (e < n && bit_of(e) <= b) ++e;
        const uint8_t bit = data[b % n_data] & 1u;
        while (i < e) {
            const uint64_t k = std::min(e - i, n_code - ci);
            for (uint64_t j = 0; j < k; ++j) out[i + j] = (code[ci + j] ^ bit) & 1u;
            i += k;
            ci += k;
            if (ci == n_code) ci = 0;
        }
    }
    return n;
}
