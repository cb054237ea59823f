// Generic Reed-Solomon codec: table-driven systematic encoder, errors-only
// decoder.
#include "rs_core.h"

#include <emmintrin.h>

#include <algorithm>
#include <numeric>

namespace {

bool params_ok(const rs_params_t& p)
{
    if (p.m < 2 || p.m > 8) return false;
    const uint32_t n = (1u << p.m) - 1u;
    if ((p.poly & 1u) == 0 || p.poly > n) return false;
    if (p.parity < 2 || p.parity > RS_MAX_PARITY || (p.parity & 1u) || p.parity >= n) return false;
    if (p.fcr >= n) return false;
    if (p.prim == 0 || p.prim >= n || std::gcd(p.prim, n) != 1) return false;
    return true;
}

// Product of two field elements through the logarithm tables.
inline uint8_t gmul(const rs_codec_t& c, uint8_t a, uint8_t b)
{
    if (!a || !b) return 0;
    return c.exp[c.log[a] + c.log[b]];
}

// The parity register of the division d(x) x^P mod g(x), P bytes in W
// 16-byte words. Each data symbol drops the register's first byte, shifts the
// rest by one and adds the feedback symbol times g[1 .. P] (one table row);
// the zero padding of the rows keeps the bytes past P at zero.
template <int W>
void encode_w(const rs_codec_t& c, const uint8_t* data, uint8_t* parity)
{
    __m128i r[W];
    for (int w = 0; w < W; ++w) r[w] = _mm_setzero_si128();
    const uint32_t k = c.k;
    const uint8_t mask = uint8_t(c.n);
    for (uint32_t i = 0; i < k; ++i) {
        const uint32_t f = uint32_t((data[i] & mask) ^ uint8_t(_mm_cvtsi128_si32(r[0]))) & mask;
        const uint8_t* row = c.fb[f];
        for (int w = 0; w < W; ++w) {
            __m128i s = _mm_srli_si128(r[w], 1);
            if (w + 1 < W) s = _mm_or_si128(s, _mm_slli_si128(r[w + 1], 15));
            r[w] = _mm_xor_si128(s, _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16 * w)));
        }
    }
    alignas(16) uint8_t buf[16 * W];
    for (int w = 0; w < W; ++w) _mm_store_si128(reinterpret_cast<__m128i*>(buf + 16 * w), r[w]);
    std::memcpy(parity, buf, c.params.parity);
}

// Syndromes of the remainder rem(x) = r(x) mod g(x) (P coefficients, highest
// first): at the roots of g they equal those of the received word. True when
// all are zero.
bool syndromes_of_rem(const rs_codec_t& c, const uint8_t* rem, uint8_t* syn)
{
    const uint32_t n = c.n, P = c.params.parity;
    bool zero = true;
    for (uint32_t j = 0; j < P; ++j) {
        const uint32_t lx = uint32_t((uint64_t(c.params.prim) * (c.params.fcr + j)) % n);
        uint8_t s = 0;
        for (uint32_t t = 0; t < P; ++t) s = uint8_t((s ? c.exp[c.log[s] + lx] : 0) ^ rem[t]);
        syn[j] = s;
        zero = zero && s == 0;
    }
    return zero;
}

// r(x) mod g(x): the parity the data part calls for, plus the parity received.
void remainder(const rs_codec_t& c, const uint8_t* cw, uint8_t* rem)
{
    hx::rs::encode(c, cw, rem);
    const uint8_t mask = uint8_t(c.n);
    for (uint32_t t = 0; t < c.params.parity; ++t) rem[t] ^= cw[c.k + t] & mask;
}

bool all_zero(const uint8_t* v, uint32_t n)
{
    uint8_t acc = 0;
    for (uint32_t i = 0; i < n; ++i) acc |= v[i];
    return acc == 0;
}

}  // namespace

namespace hx::rs {

void encode(const rs_codec_t& c, const uint8_t* data, uint8_t* parity)
{
    switch ((c.params.parity + 15) / 16) {
    case 1: encode_w<1>(c, data, parity); break;
    case 2: encode_w<2>(c, data, parity); break;
    case 3: encode_w<3>(c, data, parity); break;
    default: encode_w<4>(c, data, parity); break;
    }
}

int decode(const rs_codec_t& c, uint8_t* cw)
{
    const uint32_t n = c.n, P = c.params.parity, t = P / 2;
    uint8_t rem[RS_MAX_PARITY], S[RS_MAX_PARITY];
    remainder(c, cw, rem);
    if (all_zero(rem, P)) return 0;
    syndromes_of_rem(c, rem, S);

    // Berlekamp-Massey: the shortest register generating the syndromes.
    uint8_t lam[RS_MAX_PARITY + 1] = {1}, B[RS_MAX_PARITY + 1] = {1}, T[RS_MAX_PARITY + 1];
    uint32_t L = 0, shift = 1;
    uint8_t b = 1;
    for (uint32_t r = 0; r < P; ++r) {
        uint8_t delta = S[r];
        for (uint32_t i = 1; i <= L; ++i) delta ^= gmul(c, lam[i], S[r - i]);
        if (!delta) {
            ++shift;
            continue;
        }
        const uint8_t q = c.exp[c.log[delta] + n - c.log[b]];  // delta / b
        std::memcpy(T, lam, sizeof T);
        for (uint32_t i = 0; i + shift <= P; ++i) lam[i + shift] ^= gmul(c, q, B[i]);
        if (2 * L <= r) {
            L = r + 1 - L;
            std::memcpy(B, T, sizeof B);
            b = delta;
            shift = 1;
        } else {
            ++shift;
        }
    }
    uint32_t deg = 0;
    for (uint32_t i = 0; i <= P; ++i)
        if (lam[i]) deg = i;
    if (deg > t || deg != L) return -1;

    // Chien search: symbol idx carries power e = n - 1 - idx, locator
    // X = b^e (b = a^prim), a root of lam at X^-1 = a^(-prim e).
    uint32_t reg[RS_MAX_PARITY / 2 + 1], inc[RS_MAX_PARITY / 2 + 1];
    for (uint32_t i = 1; i <= deg; ++i) {
        reg[i] = lam[i] ? c.log[lam[i]] : n;
        inc[i] = uint32_t((n - (uint64_t(i) * c.params.prim) % n) % n);
    }
    uint32_t pos[RS_MAX_PARITY / 2], npos = 0;
    for (uint32_t e = 0; e < n; ++e) {
        uint8_t v = 1;  // lam[0]
        for (uint32_t i = 1; i <= deg; ++i) {
            if (reg[i] == n) continue;
            v ^= c.exp[reg[i]];
            reg[i] += inc[i];
            if (reg[i] >= n) reg[i] -= n;
        }
        if (!v) {
            if (npos == deg) return -1;
            pos[npos++] = e;
        }
    }
    if (npos != deg) return -1;

    // Forney: omega = S lam mod x^P; the value at X is
    // X^(1 - fcr) omega(X^-1) / lam'(X^-1).
    uint8_t om[RS_MAX_PARITY] = {};
    for (uint32_t i = 0; i < P; ++i)
        for (uint32_t j = 0; j <= deg && i + j < P; ++j) om[i + j] ^= gmul(c, S[i], lam[j]);
    uint8_t fix[RS_MAX_PARITY / 2];
    for (uint32_t l = 0; l < npos; ++l) {
        const uint64_t le = (uint64_t(c.params.prim) * pos[l]) % n;  // log X
        const uint32_t lxi = uint32_t((n - le) % n);                 // log X^-1
        uint8_t num = 0, den = 0;
        for (uint32_t i = 0; i < P; ++i)
            if (om[i]) num ^= c.exp[(c.log[om[i]] + uint64_t(lxi) * i) % n];
        for (uint32_t i = 1; i <= deg; i += 2)
            if (lam[i]) den ^= c.exp[(c.log[lam[i]] + uint64_t(lxi) * (i - 1)) % n];
        if (!num || !den) return -1;
        // X^(1 - fcr) = a^(le (1 - fcr)), taken mod n with a non-negative exponent.
        const uint64_t lx1 = (le * ((1u + n - c.params.fcr % n) % n)) % n;
        fix[l] = c.exp[(c.log[num] + lx1 + n - c.log[den]) % n];
    }
    uint8_t tmp[256];
    std::memcpy(tmp, cw, n);
    for (uint32_t l = 0; l < npos; ++l) tmp[n - 1 - pos[l]] ^= fix[l];
    remainder(c, tmp, rem);
    if (!all_zero(rem, P)) return -1;
    for (uint32_t l = 0; l < npos; ++l) cw[n - 1 - pos[l]] = tmp[n - 1 - pos[l]];
    return int(npos);
}

}  // namespace hx::rs

HX_EXPORT int rs_code_valid(const rs_params_t* params) { return params && params_ok(*params) ? 1 : 0; }

HX_EXPORT int rs_init(rs_codec_t* codec, const rs_params_t* params)
{
    if (!codec || !params || !params_ok(*params)) return 0;
    const rs_params_t p = *params;
    const uint32_t n = (1u << p.m) - 1u;
    rs_codec_t c{};
    c.params = p;
    c.n = n;
    c.k = n - p.parity;
    std::memset(c.log, 0, sizeof c.log);
    // Powers of a, the root of the field polynomial; the polynomial is
    // primitive exactly when they run through all n non-zero elements.
    bool seen[256] = {};
    uint32_t x = 1;
    for (uint32_t i = 0; i < n; ++i) {
        if (seen[x]) return 0;
        seen[x] = true;
        c.exp[i] = uint8_t(x);
        c.log[x] = uint8_t(i);
        x <<= 1;
        if (x & (1u << p.m)) x ^= (1u << p.m) | p.poly;
    }
    if (x != 1) return 0;
    for (uint32_t i = n; i < 512; ++i) c.exp[i] = c.exp[i % n];
    c.log[0] = uint8_t(n);
    for (c.iprim = 1; (uint64_t(c.iprim) * p.prim) % n != 1; ++c.iprim) {
    }
    // g(x) = prod (x + a^(prim (fcr + j))), highest degree first.
    c.gen[0] = 1;
    for (uint32_t j = 0; j < p.parity; ++j) {
        const uint8_t root = c.exp[(uint64_t(p.prim) * (p.fcr + j)) % n];
        // multiply the degree-(j) polynomial gen[0 .. j] by (x + root)
        c.gen[j + 1] = 0;
        for (uint32_t i = j + 1; i > 0; --i) c.gen[i] ^= gmul(c, c.gen[i - 1], root);
    }
    for (uint32_t s = 0; s <= n; ++s)
        for (uint32_t t = 0; t < p.parity; ++t) c.fb[s][t] = gmul(c, uint8_t(s), c.gen[t + 1]);
    *codec = c;
    return 1;
}

HX_EXPORT const uint8_t* rs_generator(const rs_codec_t* codec) { return codec ? codec->gen : nullptr; }

HX_EXPORT int rs_encode(const rs_codec_t* codec, const uint8_t* data, uint8_t* parity)
{
    if (!codec || !data || !parity) return HX_EINVAL;
    hx::rs::encode(*codec, data, parity);
    return HX_OK;
}

HX_EXPORT int rs_syndromes(const rs_codec_t* codec, const uint8_t* codeword, uint8_t* syn)
{
    if (!codec || !codeword || !syn) return HX_EINVAL;
    uint8_t rem[RS_MAX_PARITY];
    remainder(*codec, codeword, rem);
    return syndromes_of_rem(*codec, rem, syn) ? 1 : 0;
}

HX_EXPORT int rs_codeword_ok(const rs_codec_t* codec, const uint8_t* codeword)
{
    if (!codec || !codeword) return 0;
    uint8_t rem[RS_MAX_PARITY];
    remainder(*codec, codeword, rem);
    return all_zero(rem, codec->params.parity) ? 1 : 0;
}

HX_EXPORT int rs_decode(const rs_codec_t* codec, uint8_t* codeword)
{
    if (!codec || !codeword) return HX_EINVAL;
    return hx::rs::decode(*codec, codeword);
}
