#include "hx_fftw.h"

#include <fftw3.h>

#include <mutex>
#include <string>
#include <type_traits>

#include "fftw_wisdom.h"

namespace hx {

bool fft_single_length(uint64_t n)
{
    if (n < 16 || n % 16 != 0) return false;
    for (uint64_t p : {2u, 3u, 5u})
        while (n % p == 0) n /= p;
    return n == 1;
}

namespace {

// FFTW's planner is not reentrant; execution of a finished plan is.
std::mutex g_planner;

template <class R>
struct Fftw;
template <>
struct Fftw<double> {
    using plan = fftw_plan;
    using iodim = fftw_iodim64;
    static plan make(int rank, const iodim* d, int hrank, const iodim* h, std::complex<double>* in,
                     std::complex<double>* out, int sign, unsigned flags)
    {
        return fftw_plan_guru64_dft(rank, d, hrank, h, reinterpret_cast<fftw_complex*>(in),
                                    reinterpret_cast<fftw_complex*>(out), sign, flags);
    }
    static void exec(void* p, const std::complex<double>* in, std::complex<double>* out)
    {
        fftw_execute_dft(static_cast<plan>(p), reinterpret_cast<fftw_complex*>(const_cast<std::complex<double>*>(in)),
                         reinterpret_cast<fftw_complex*>(out));
    }
    static void destroy(void* p) { fftw_destroy_plan(static_cast<plan>(p)); }
    static bool aligned(const void* p) { return fftw_alignment_of(static_cast<double*>(const_cast<void*>(p))) == 0; }
};
template <>
struct Fftw<float> {
    using plan = fftwf_plan;
    using iodim = fftwf_iodim64;
    static plan make(int rank, const iodim* d, int hrank, const iodim* h, std::complex<float>* in,
                     std::complex<float>* out, int sign, unsigned flags)
    {
        return fftwf_plan_guru64_dft(rank, d, hrank, h, reinterpret_cast<fftwf_complex*>(in),
                                     reinterpret_cast<fftwf_complex*>(out), sign, flags);
    }
    static void exec(void* p, const std::complex<float>* in, std::complex<float>* out)
    {
        fftwf_execute_dft(static_cast<plan>(p), reinterpret_cast<fftwf_complex*>(const_cast<std::complex<float>*>(in)),
                          reinterpret_cast<fftwf_complex*>(out));
    }
    static void destroy(void* p) { fftwf_destroy_plan(static_cast<plan>(p)); }
    static bool aligned(const void* p) { return fftwf_alignment_of(static_cast<float*>(const_cast<void*>(p))) == 0; }
};

}  // namespace

template <class R>
FftwBatchOf<R>::~FftwBatchOf()
{
    if (!ip_ && !oop_) return;
    std::lock_guard<std::mutex> lk(g_planner);
    if (ip_) Fftw<R>::destroy(ip_);
    if (oop_) Fftw<R>::destroy(oop_);
}

template <class R>
bool FftwBatchOf<R>::make(int rank, const void* dims, int howmany_rank, const void* hdims, size_t span, int sign,
                          C* pa, C* pb)
{
    // Planned on scratch buffers of the 64-byte alignment of the buffers it
    // will run on: measuring overwrites the planning buffers, so never on the
    // caller's (whose contents, such as zero padding, must survive).
    using F = Fftw<R>;
    (void)pa;
    (void)pb;
    avec<C> sa, sb;
    if (span == 0) return false;
    if (!try_resize(sa, span) || !try_resize(sb, span)) return false;
    auto* d = static_cast<const typename F::iodim*>(dims);
    auto* h = static_cast<const typename F::iodim*>(hdims);
    int dir = sign < 0 ? FFTW_FORWARD : FFTW_BACKWARD;
    constexpr bool single = std::is_same_v<R, float>;
    std::lock_guard<std::mutex> lk(g_planner);
    if (ip_) F::destroy(ip_);
    if (oop_) F::destroy(oop_);
    ip_ = oop_ = nullptr;
    // the size of one transform: its rows times its columns (2-D) or its length
    unsigned long elements = 1;
    for (int k = 0; k < rank; ++k) elements *= static_cast<unsigned long>(d[k].n);
    unsigned flags = fftw_wisdom::planner_flags(single, elements);
    // the problem, for the wisdom cache: a problem planned before in this
    // process teaches FFTW nothing new
    std::string key;
    for (int k = 0; k < rank; ++k) key += std::to_string(d[k].n) + ',' + std::to_string(d[k].is) + ';';
    for (int k = 0; k < howmany_rank; ++k) key += std::to_string(h[k].n) + ',' + std::to_string(h[k].is) + ';';
    key += std::to_string(dir);
    fftw_wisdom::before_plan(single, flags);
    ip_ = F::make(rank, d, howmany_rank, h, sa.data(), sa.data(), dir, flags);
    oop_ = F::make(rank, d, howmany_rank, h, sa.data(), sb.data(), dir, flags | FFTW_PRESERVE_INPUT);
    fftw_wisdom::after_plan(single, flags, key);
    span_ = ip_ && oop_ ? span : 0;
    return ip_ && oop_;
}

template <class R>
bool FftwBatchOf<R>::plan_rows(size_t n, size_t howmany, size_t stride, size_t dist, int sign, C* sa, C* sb)
{
    // span = (howmany - 1)*dist + (n - 1)*stride + 1 elements, checked
    size_t a, b, span;
    if (n == 0 || howmany == 0 || !mul_ok(howmany - 1, dist, &a) || !mul_ok(n - 1, stride, &b) ||
        !add_ok(a, b, &span) || !add_ok(span, size_t(1), &span) || span > size_t(PTRDIFF_MAX) / 16)
        return false;
    fftw_iodim64 d{ptrdiff_t(n), ptrdiff_t(stride), ptrdiff_t(stride)};
    fftw_iodim64 h{ptrdiff_t(howmany), ptrdiff_t(dist), ptrdiff_t(dist)};
    // a batch of one is a plain transform
    return make(1, &d, howmany > 1 ? 1 : 0, &h, span, sign, sa, sb);
}

template <class R>
bool FftwBatchOf<R>::plan_2d(size_t rows, size_t cols, int sign, C* sa, C* sb)
{
    size_t m;
    if (rows == 0 || cols == 0 || !mul_ok(rows, cols, &m) || m > size_t(PTRDIFF_MAX) / 16) return false;
    fftw_iodim64 d[2] = {{ptrdiff_t(rows), ptrdiff_t(cols), ptrdiff_t(cols)}, {ptrdiff_t(cols), 1, 1}};
    return make(2, d, 0, nullptr, m, sign, sa, sb);
}

template <class R>
void FftwBatchOf<R>::run(C* buf) const
{
    Fftw<R>::exec(ip_, buf, buf);
}

template <class R>
bool FftwBatchOf<R>::run(const C* in, C* out) const
{
    if (!Fftw<R>::aligned(in) || !Fftw<R>::aligned(out)) return false;
    Fftw<R>::exec(oop_, in, out);
    return true;
}

template class FftwBatchOf<float>;
template class FftwBatchOf<double>;

namespace {

// One precision of an exported plan: a contiguous batch (rows transforms of
// cols samples) or a 2-D transform, with aligned buffers that double as
// staging when the caller's buffers are misaligned, so the result never
// depends on the caller's alignment.
template <class R>
struct Engine {
    using C = std::complex<R>;
    FftwBatchOf<R> plans;
    avec<C> a, b;
    size_t m = 0;

    bool build(uint64_t rows, uint64_t cols, bool is2d, int sign)
    {
        m = size_t(rows * cols);
        if (!try_resize(a, m) || !try_resize(b, m)) return false;
        return is2d ? plans.plan_2d(rows, cols, sign, a.data(), b.data())
                    : plans.plan_rows(cols, rows, 1, cols, sign, a.data(), b.data());
    }

    // out = DFT(in) over m elements; out may equal in.
    void run(const C* in, C* out)
    {
        if (in == out) {
            if (Fftw<R>::aligned(out)) {
                plans.run(out);
            } else {
                std::copy(out, out + m, a.data());
                plans.run(a.data());
                std::copy(a.begin(), a.end(), out);
            }
            return;
        }
        const C* src = in;
        if (!Fftw<R>::aligned(in)) {
            std::copy(in, in + m, a.data());
            src = a.data();
        }
        if (!plans.run(src, out)) {
            plans.run(src, b.data());
            std::copy(b.begin(), b.end(), out);
        }
    }
};

}  // namespace
}  // namespace hx

struct hx_fftw_plan_s {
    int32_t sign = -1;
    uint64_t rows = 1, cols = 0;
    bool is2d = false;
    hx::Engine<double> d;
    std::unique_ptr<hx::Engine<float>> f;  // single-precision plans, when the lengths allow
    size_t m() const { return d.m; }
};

using hx::cf32;
using hx::cf64;

static hx_fftw_plan_t* make_plan(uint64_t rows, uint64_t cols, bool is2d, int32_t sign)
{
    size_t m, bytes;
    if (rows == 0 || cols == 0 || !hx::mul_all(&m, {rows, cols}) || !hx::mul_all(&bytes, {m, 64}) ||
        m > uint64_t(PTRDIFF_MAX))
        return nullptr;
    return hx::guarded_create([&]() -> hx_fftw_plan_t* {
        auto p = std::make_unique<hx_fftw_plan_s>();
        p->sign = sign;
        p->rows = rows;
        p->cols = cols;
        p->is2d = is2d;
        if (!p->d.build(rows, cols, is2d, sign)) return nullptr;
        hx_fftw_try_single(p.get());
        return p.release();
    });
}

HX_EXPORT hx_fftw_plan_t* hx_fftw_plan_1d(uint64_t n, int32_t sign) { return make_plan(1, n, false, sign); }

HX_EXPORT hx_fftw_plan_t* hx_fftw_plan_batch_1d(uint64_t n, uint64_t howmany, int32_t sign)
{
    return make_plan(howmany, n, false, sign);
}

HX_EXPORT hx_fftw_plan_t* hx_fftw_plan_2d(uint64_t rows, uint64_t cols, int32_t sign)
{
    return make_plan(rows, cols, true, sign);
}

HX_EXPORT void hx_fftw_destroy_plan(hx_fftw_plan_t* plan) { delete plan; }

HX_EXPORT void hx_fftw_try_single(hx_fftw_plan_t* p)
{
    if (!p || p->f) return;
    if (!hx::fft_single_length(p->cols) || (p->is2d && !hx::fft_single_length(p->rows))) return;
    try {
        auto f = std::make_unique<hx::Engine<float>>();
        if (f->build(p->rows, p->cols, p->is2d, p->sign)) p->f = std::move(f);
    } catch (...) {
        // stays on the double-precision plans
    }
}

HX_EXPORT int hx_fftw_has_single(const hx_fftw_plan_t* p) { return p && p->f ? 1 : 0; }

HX_EXPORT void hx_fftw_execute_1d(hx_fftw_plan_t* p, const double* in, double* out)
{
    p->d.run(reinterpret_cast<const cf64*>(in), reinterpret_cast<cf64*>(out));
}
HX_EXPORT void hx_fftw_execute_2d(hx_fftw_plan_t* p, const double* in, double* out)
{
    hx_fftw_execute_1d(p, in, out);
}

// Single-precision input without single-precision plans: widen, transform in
// double precision, narrow.
template <class Load>
static void run_widened(hx_fftw_plan_t* p, Load load, cf32* out)
{
    cf64* w = p->d.a.data();
    size_t m = p->m();
    for (size_t i = 0; i < m; ++i) w[i] = load(i);
    p->d.plans.run(w);
    for (size_t i = 0; i < m; ++i) out[i] = cf32(float(w[i].real()), float(w[i].imag()));
}

HX_EXPORT void hx_fftw_execute_1d_cf32(hx_fftw_plan_t* p, const float* in, float* out)
{
    const cf32* x = reinterpret_cast<const cf32*>(in);
    cf32* y = reinterpret_cast<cf32*>(out);
    if (p->f) p->f->run(x, y);
    else run_widened(p, [x](size_t i) { return cf64(x[i]); }, y);
}
HX_EXPORT void hx_fftw_execute_2d_cf32(hx_fftw_plan_t* p, const float* in, float* out)
{
    hx_fftw_execute_1d_cf32(p, in, out);
}

// Integer input, each component scaled by `scale` into [-1, 1).
template <class I>
static void run_int(hx_fftw_plan_t* p, const I* in, float* out, float scale)
{
    cf32* y = reinterpret_cast<cf32*>(out);
    size_t m = p->m();
    if (p->f) {
        cf32* s = p->f->a.data();
        for (size_t i = 0; i < m; ++i) s[i] = cf32(float(in[2 * i]) * scale, float(in[2 * i + 1]) * scale);
        p->f->run(s, y);
    } else {
        run_widened(
            p, [in, scale](size_t i) { return cf64(double(in[2 * i]) * scale, double(in[2 * i + 1]) * scale); },
            y);
    }
}

HX_EXPORT void hx_fftw_execute_1d_ci16(hx_fftw_plan_t* p, const int16_t* in, float* out)
{
    run_int(p, in, out, 1.0f / 32768.0f);
}
HX_EXPORT void hx_fftw_execute_1d_ci8(hx_fftw_plan_t* p, const int8_t* in, float* out)
{
    run_int(p, in, out, 1.0f / 128.0f);
}
