#pragma GCC optimize("no-trapping-math")  // see HX_VECTOR_KERNEL
#include "cic_core.h"

#include "dsp_fastmath.h"

#include <cmath>
#include <cstring>
#include <new>

using hx::cf32;

namespace {

// NaN is 0 and does not saturate; the value is then clamped to [-32768,
// 32767] (flagged when outside) and truncated toward zero (exact: a clamped
// float in that range converts exactly).
HX_VECTOR_KERNEL int32_t quantise_kernel(const float* v, int32_t* q, size_t n)
{
    int32_t sat = 0;
    for (size_t i = 0; i < n; ++i) {
        float t = v[i] * 16384.0f;  // exact
        sat |= int32_t(t > 32767.0f) | int32_t(t < -32768.0f);
        t = t == t ? t : 0.0f;
        t = t > 32767.0f ? 32767.0f : t;
        t = t < -32768.0f ? -32768.0f : t;
        q[i] = int32_t(t);
    }
    return sat;
}

// I and Q in one vector of two wrapping 64-bit lanes.
using u64x2 = uint64_t __attribute__((vector_size(16)));

}  // namespace

bool cic_s::quantise_block(const float* v, int32_t* q, size_t n) { return quantise_kernel(v, q, n) != 0; }

size_t cic_s::decimate(const cf32* in, size_t n, cf32* out, size_t cap)
{
    constexpr size_t kChunk = 256;
    alignas(16) int32_t q[2 * kChunk];
    alignas(16) int64_t q64[2 * kChunk];  // sign-extended, one vector load a sample
    bool clip = false;
    size_t w = 0;
    u64x2 g0 = {st.integ[0][0], st.integ[1][0]}, g1 = {st.integ[0][1], st.integ[1][1]};
    u64x2 g2 = {st.integ[0][2], st.integ[1][2]}, g3 = {st.integ[0][3], st.integ[1][3]};
    uint32_t ph = st.dec_phase;
    for (size_t base = 0; base < n; base += kChunk) {
        const size_t m = std::min(kChunk, n - base);
        clip |= quantise_block(reinterpret_cast<const float*>(in + base), q, 2 * m);
        for (size_t j = 0; j < 2 * m; ++j) q64[j] = q[j];
        for (size_t i = 0; i < m;) {
            // samples up to the next output (one when a restored phase is at
            // or beyond R), or to the end of the chunk
            const size_t due = ph < R ? size_t(R - ph) : 1;
            const size_t k = std::min(due, m - i);
            for (size_t j = i; j < i + k; ++j) {
                u64x2 x;
                std::memcpy(&x, q64 + 2 * j, sizeof x);
                g0 += x;
                g1 += g0;
                g2 += g1;
                g3 += g2;
            }
            i += k;
            if (k < due) {
                ph += uint32_t(k);
                break;
            }
            ph = 0;
            const cf32 y = comb(g3[0], g3[1]);
            if (w < cap) out[w++] = y;
        }
    }
    for (int c = 0; c < 2; ++c) {
        st.integ[c][0] = g0[c];
        st.integ[c][1] = g1[c];
        st.integ[c][2] = g2[c];
        st.integ[c][3] = g3[c];
    }
    st.dec_phase = ph;
    if (clip) st.clipped = 1;
    return w;
}

// ---- C interface -------------------------------------------------------------------------

HX_OBJECT_SHIMS(cic, cic_t)

HX_EXPORT cic_t* cic_create(uint32_t R)
{
    if (!cic_s::valid_r(R)) return nullptr;
    cic_s* c = new (std::nothrow) cic_s{};
    if (c) c->configure(R);
    return c;
}

HX_EXPORT void cic_reconfigure(cic_t* c, uint32_t R)
{
    if (c && cic_s::valid_r(R)) c->configure(R);
}

HX_EXPORT double cic_dc_gain(const cic_t* c)
{
    if (!c) return 0.0;
    const double r2 = double(c->R) * double(c->R);
    return r2 * r2 / std::ldexp(1.0, int(c->shift));
}

HX_GETTER(cic, cic_t, uint32_t, r, o->R)
HX_GETTER(cic, cic_t, int32_t, clipped, o->st.clipped)

HX_EXPORT size_t cic_decimate(cic_t* c, const float* in, size_t n, float* out, size_t cap)
{
    if (!c || !in || n == 0) return 0;
    if (!out) cap = 0;
    return c->decimate(reinterpret_cast<const cf32*>(in), n, reinterpret_cast<cf32*>(out), cap);
}

HX_EXPORT size_t cic_decimate_max_out(const cic_t*) { return 0; }

// ---- compensator -----------------------------------------------------------------------------

namespace {

// Gaussian elimination with partial pivoting on the n x n row-major A and the
// right-hand side b; b is replaced by the solution. No singularity test.
void ciccomp_solve(double* A, double* b, int n)
{
    for (int j = 0; j < n; ++j) {
        int piv = j;
        for (int i = j + 1; i < n; ++i)
            if (std::fabs(A[i * n + j]) > std::fabs(A[piv * n + j])) piv = i;
        if (piv != j) {
            for (int k = 0; k < n; ++k) std::swap(A[j * n + k], A[piv * n + k]);
            std::swap(b[j], b[piv]);
        }
        for (int i = j + 1; i < n; ++i) {
            const double f = A[i * n + j] / A[j * n + j];
            for (int k = j; k < n; ++k) A[i * n + k] -= f * A[j * n + k];
            b[i] -= f * b[j];
        }
    }
    for (int i = n - 1; i >= 0; --i) {
        double s = b[i];
        for (int k = i + 1; k < n; ++k) s -= A[i * n + k] * b[k];
        b[i] = s / A[i * n + i];
    }
}

// Magnitudes are used: the series of the log of the inverse CIC response.
constexpr double kBerno[9] = {0.16666666666666666, -0.03333333333333333, 0.023809523809523808,
                              -0.03333333333333333, 0.07575757575757576, -0.2531135531135531,
                              1.1666666666666667,  -7.092156862745098,  54.971177944862156};

}  // namespace

HX_EXPORT void ciccompmf(double* taps, uint32_t N, uint32_t R, uint32_t count)
{
    if (!taps || count == 0) return;
    const bool odd = count % 2 == 1;
    if (count - 1 > (odd ? 18u : 17u)) {
        for (uint32_t i = 0; i < count; ++i) taps[i] = 0.0;
        return;
    }
    if (count == 1) {
        taps[0] = 1.0;
        return;
    }
    const int n = int(odd ? (count - 1) / 2 : count / 2);

    // series terms d_1 .. d_9 and the right-hand sides m_1 .. m_n
    double d[10] = {};
    for (int k = 1; k <= 9; ++k)
        d[k] = std::fabs(kBerno[k - 1]) * (double(N) / 2.0) / double(k) * (1.0 - std::pow(double(R), -2.0 * k));
    double m[10] = {};
    for (int j = 1; j <= n; ++j)
        for (int p = 1; p <= j; ++p) m[j] += double(2 * p - 1) * std::pow(d[j + 1 - p], double(p));

    // powers k^(2j) (odd) or (k - 1/2)^(2j) (even) through exp2 of their logarithms
    auto power = [&](int k, int j) {
        const double base = odd ? double(k) : double(k) - 0.5;
        return std::exp2(2.0 * double(j) * std::log2(base));
    };
    double A[81], b[9];
    for (int row = 0; row < n; ++row) {
        // odd: row r is the equation j = r + 1; even: row 0 is the DC gain, row r is j = r
        const int j = odd ? row + 1 : row;
        for (int k = 1; k <= n; ++k)
            A[row * n + (k - 1)] = j == 0 ? 2.0 : 2.0 * ((j % 2) ? -1.0 : 1.0) * power(k, j);
        b[row] = j == 0 ? 1.0 : m[j];
    }
    ciccomp_solve(A, b, n);
    if (odd) {
        double s = 0.0;
        for (int k = 1; k <= n; ++k) s += b[k - 1];
        taps[n] = 1.0 - 2.0 * s;
        for (int k = 1; k <= n; ++k) taps[n - k] = taps[n + k] = b[k - 1];
    } else {
        for (int k = 1; k <= n; ++k) taps[n - k] = taps[n - 1 + k] = b[k - 1];
    }
}
