// The default PN masks: every one is primitive, so its register has period
// exactly 2^d - 1 (order of x modulo the characteristic polynomial, with the
// prime factors of 2^d - 1), and short registers step through that period.
#include <gtest/gtest.h>

#include <vector>

#include "pn_core.h"
#include "wfm_frame.h"

namespace {

using u128 = unsigned __int128;

uint64_t mulmod64(uint64_t a, uint64_t b, uint64_t n) { return uint64_t(u128(a) * b % n); }

uint64_t powmod64(uint64_t a, uint64_t e, uint64_t n)
{
    uint64_t r = 1 % n;
    for (a %= n; e; e >>= 1, a = mulmod64(a, a, n))
        if (e & 1) r = mulmod64(r, a, n);
    return r;
}

bool is_prime(uint64_t n)
{
    if (n < 2) return false;
    for (uint64_t p : {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37})
        if (n % p == 0) return n == p;
    uint64_t d = n - 1;
    int s = 0;
    for (; !(d & 1); d >>= 1) ++s;
    for (uint64_t a : {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37}) {  // exact below 2^64
        uint64_t x = powmod64(a, d, n);
        if (x == 1 || x == n - 1) continue;
        bool composite = true;
        for (int i = 1; i < s && composite; ++i)
            if ((x = mulmod64(x, x, n)) == n - 1) composite = false;
        if (composite) return false;
    }
    return true;
}

uint64_t gcd(uint64_t a, uint64_t b)
{
    while (b) {
        uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

void factor(uint64_t n, std::vector<uint64_t>& out)
{
    if (n == 1) return;
    if (is_prime(n)) {
        for (uint64_t q : out)
            if (q == n) return;
        out.push_back(n);
        return;
    }
    for (uint64_t c = 1;; ++c) {  // Pollard's rho
        uint64_t x = 2, y = 2, d = 1;
        auto f = [&](uint64_t v) { return (mulmod64(v, v, n) + c) % n; };
        while (d == 1) {
            x = f(x);
            y = f(f(y));
            d = gcd(x > y ? x - y : y - x, n);
        }
        if (d != n) {
            factor(d, out);
            factor(n / d, out);
            return;
        }
    }
}

// Polynomials over GF(2) of degree <= 64 as bit masks; f has degree d.
u128 polymulmod(u128 a, u128 b, u128 f, unsigned d)
{
    u128 r = 0;
    for (; b; b >>= 1) {
        if (b & 1) r ^= a;
        a <<= 1;
        if ((a >> d) & 1) a ^= f;
    }
    return r;
}

u128 xpow(uint64_t e, u128 f, unsigned d)
{
    u128 r = 1, b = 2;
    for (; e; e >>= 1, b = polymulmod(b, b, f, d))
        if (e & 1) r = polymulmod(r, b, f, d);
    return r;
}

// Characteristic polynomial of the right-shifting Galois register with
// feedback mask m: 1 + the sum of x^(k+1) over the set bits k of m.
u128 galois_poly(uint64_t m, unsigned d)
{
    u128 f = 1;
    for (unsigned k = 0; k < d; ++k)
        if ((m >> k) & 1) f |= u128(1) << (k + 1);
    return f;
}

}  // namespace

TEST(PnMasks, EveryDefaultMaskIsPrimitive)
{
    for (unsigned d = 2; d <= 64; ++d) {
        const uint64_t m = wfm_default_pn_poly(d);
        ASSERT_EQ(m >> (d - 1), 1u) << d;
        const u128 f = galois_poly(m, d);
        const uint64_t period = d == 64 ? ~uint64_t(0) : (uint64_t(1) << d) - 1;
        EXPECT_EQ(xpow(period, f, d), u128(1)) << d;
        std::vector<uint64_t> primes;
        factor(period, primes);
        for (uint64_t q : primes) EXPECT_NE(xpow(period / q, f, d), u128(1)) << d << " " << q;
    }
}

TEST(PnMasks, ShortRegistersStepThroughTheirPeriod)
{
    for (unsigned d = 2; d <= 20; ++d)
        for (int form : {0, 1}) {
            pn_t g{};
            ASSERT_TRUE(pn_init(&g, wfm_default_pn_poly(d), 1, d, form));
            const uint64_t period = (uint64_t(1) << d) - 1;
            std::vector<uint8_t> bits(period);
            uint64_t first_return = 0;
            for (uint64_t i = 1; i <= period && !first_return; ++i) {
                pn_fill(&g, bits.data(), 1);
                if (g.reg == 1) first_return = i;
            }
            EXPECT_EQ(first_return, period) << d << " form " << form;
        }
}
