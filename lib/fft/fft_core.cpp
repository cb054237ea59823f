/*
 * Runs complex transforms from caller buffers of arbitrary length on top of a fixed-size plan. The
 * exported calls cast their raw arrays to complex samples and go through one of two paths,
 * floating-point or integer, which fit the input to m samples before the plan sees it. Scratch
 * memory belongs to the transform object, so concurrent calls on one handle are not allowed.
 */
#include "fft_core.h"

#include <algorithm>

using hx::cf32;
using hx::cf64;

fft_s* fft_s::make(uint64_t rows, uint64_t cols, bool is2d, int32_t sign)
{
    return hx::guarded_create([&]() -> fft_s* {
        auto f = std::make_unique<fft_s>();
        f->plan.reset(is2d ? hx_fftw_plan_2d(rows, cols, sign) : hx_fftw_plan_1d(cols, sign));
        if (!f->plan) return nullptr;
        f->m = size_t(rows * cols);  // checked by the plan constructor
        // The elements are cf64, so the same memory is also large enough for m samples of cf32.
        f->scratch.resize(f->m);     // allocated here so execution cannot fail
        return f.release();
    });
}

static bool overlaps(const void* a, const void* b, size_t bytes)
{
    auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    // Half-open ranges of equal length: with 64 bytes each, starts 1000 and 1064 only touch and do
    // not overlap, while 1000 and 1056 do.
    return x < y + bytes && y < x + bytes;
}

template <class C>
size_t fft_s::execute(const C* in, size_t n_in, C* out, size_t capacity)
{
    if (capacity == 0) return 0;
    C* dst = capacity >= m ? out : reinterpret_cast<C*>(scratch.data());
    size_t k = std::min(n_in, m);
    // The plan accepts buffers that are identical or disjoint, nothing in between. Input beyond m
    // samples is ignored.
    if (k == m && (in == dst || !overlaps(in, dst, m * sizeof(C)))) {
        transform(in, dst);
    } else {
        // short input (zero-extended) or a partial overlap: assemble in place
        if (k) std::memmove(dst, in, k * sizeof(C));
        // With m = 8 and n_in = 5, samples 5 to 7 become zero. The move has to come first, because
        // this fill may overwrite the tail of an overlapping input.
        std::fill(dst + k, dst + m, C{});
        transform(dst, dst);
    }
    if (dst == out) return m;
    std::copy(dst, dst + capacity, out);
    return capacity;
}

template <class I>
size_t fft_s::execute_int(const I* in, size_t n_in, float* out, float scale)
{
    // There is no capacity here: out must hold m complex results. A full input is scaled inside
    // the plan call, so `scale` only serves the short path below and must equal the plan's own
    // factor for that integer type.
    if (n_in >= m) {
        if constexpr (sizeof(I) == 2) hx_fftw_execute_1d_ci16(plan.get(), reinterpret_cast<const int16_t*>(in), out);
        else hx_fftw_execute_1d_ci8(plan.get(), reinterpret_cast<const int8_t*>(in), out);
        return m;
    }
    cf32* s = reinterpret_cast<cf32*>(scratch.data());
    for (size_t i = 0; i < n_in; ++i) s[i] = cf32(float(in[2 * i]) * scale, float(in[2 * i + 1]) * scale);
    std::fill(s + n_in, s + m, cf32{});
    transform(s, reinterpret_cast<cf32*>(out));
    return m;
}

// The template body is visible only in this file, so other users of the header link against these
// two instances.
template size_t fft_s::execute<cf32>(const cf32*, size_t, cf32*, size_t);
template size_t fft_s::execute<cf64>(const cf64*, size_t, cf64*, size_t);

// ---- 1-D interface --------------------------------------------------------------------

HX_EXPORT fft_t* fft_create(uint64_t n, int32_t sign, int32_t) { return fft_s::make(1, n, false, sign); }
HX_EXPORT void fft_destroy(fft_t* f) { delete f; }
// Nothing carries over from one transform to the next, so there is nothing to clear.
HX_EXPORT void fft_reset(fft_t*) {}

HX_EXPORT size_t fft_execute_cf32(fft_t* f, const float* in, size_t in_len, float* out, size_t capacity)
{
    return f->execute(reinterpret_cast<const cf32*>(in), in_len, reinterpret_cast<cf32*>(out), capacity);
}
HX_EXPORT size_t fft_execute_cf64(fft_t* f, const double* in, size_t in_len, double* out, size_t capacity)
{
    return f->execute(reinterpret_cast<const cf64*>(in), in_len, reinterpret_cast<cf64*>(out), capacity);
}
HX_EXPORT size_t fft_execute_inplace_cf32(fft_t* f, const float* in, size_t n, float* out, size_t capacity)
{
    return fft_execute_cf32(f, in, n, out, capacity);
}
HX_EXPORT size_t fft_execute_inplace_cf64(fft_t* f, const double* in, size_t n, double* out, size_t capacity)
{
    return fft_execute_cf64(f, in, n, out, capacity);
}
HX_EXPORT size_t fft_execute_ci16(fft_t* f, const int16_t* in, size_t in_len, float* out)
{
    return f->execute_int(in, in_len, out, 1.0f / 32768.0f);
}
HX_EXPORT size_t fft_execute_ci8(fft_t* f, const int8_t* in, size_t in_len, float* out)
{
    return f->execute_int(in, in_len, out, 1.0f / 128.0f);
}
HX_EXPORT size_t fft_execute_cf32_max_out(const fft_t* f) { return f->m; }
HX_EXPORT size_t fft_execute_cf64_max_out(const fft_t* f) { return f->m; }
HX_EXPORT size_t fft_execute_inplace_cf32_max_out(const fft_t* f) { return f->m; }
HX_EXPORT size_t fft_execute_inplace_cf64_max_out(const fft_t* f) { return f->m; }
HX_EXPORT size_t fft_execute_ci16_max_out(const fft_t* f) { return f->m; }
HX_EXPORT size_t fft_execute_ci8_max_out(const fft_t* f) { return f->m; }
