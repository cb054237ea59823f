#pragma GCC optimize("no-trapping-math")  // see HX_VECTOR_KERNEL
#include "corr2d_core.h"

#include "dsp_fastmath.h"

#include <algorithm>

using hx::cf32;
using hx::cf64;

namespace hx {
HX_VECTOR_KERNEL void cmul_inplace(cf32* __restrict w, const cf32* __restrict c, size_t n)
{
    for (size_t j = 0; j < n; ++j) w[j] = cmul(w[j], c[j]);
}
HX_VECTOR_KERNEL void cmul_to(cf32* __restrict d, const cf32* __restrict a, const cf32* __restrict b, size_t n)
{
    for (size_t j = 0; j < n; ++j) d[j] = cmul(a[j], b[j]);
}
}  // namespace hx

namespace {

// Spectral zero-padding of n units (each `w` contiguous values) to m >= n
// units: low half to the start, high half to the end, an even length's
// Nyquist unit halved into both places.
void zeropad(const cf32* s, size_t n, cf32* d, size_t m, size_t w)
{
    if (m == n) {
        std::copy(s, s + n * w, d);
        return;
    }
    std::fill(d, d + m * w, cf32{});
    size_t lo = n / 2 + 1;  // units 0 .. floor(n/2)
    std::copy(s, s + lo * w, d);
    for (size_t i = lo; i < n; ++i) std::copy(s + i * w, s + (i + 1) * w, d + (m - n + i) * w);
    if (n % 2 == 0) {
        cf32* a = d + (n / 2) * w;
        cf32* b = d + (m - n / 2) * w;
        for (size_t j = 0; j < w; ++j) b[j] = a[j] = a[j] * 0.5f;
    }
}

// Largest prime factor of n >= 1.
uint64_t largest_prime_factor(uint64_t n)
{
    uint64_t best = 1;
    for (uint64_t p = 2; p * p <= n; ++p)
        while (n % p == 0) {
            best = p;
            n /= p;
        }
    return n > 1 ? n : best;
}

// Smallest 2^a 3^b 5^c 7^d >= n (FFTW's fast lengths); 0 on overflow.
uint64_t smooth_at_least(uint64_t n)
{
    for (uint64_t m = n; m != 0 && m < (uint64_t(1) << 62); ++m) {
        uint64_t r = m;
        for (uint64_t p : {2u, 3u, 5u, 7u})
            while (r % p == 0) r /= p;
        if (r == 1) return m;
    }
    return 0;
}

}  // namespace

corr2d_s* corr2d_s::make(const cf32* ref, uint64_t rows, uint64_t cols, uint64_t n_accum, uint64_t out_rows,
                         uint64_t out_cols)
{
    if (!ref || rows == 0 || cols == 0 || n_accum == 0) return nullptr;
    bool rows_given = out_rows != 0;
    if (!out_rows) out_rows = rows;
    if (!out_cols) out_cols = cols;
    if (out_rows < rows || out_cols < cols) return nullptr;
    size_t cells, out, rpad, blob;
    if (!hx::mul_all(&cells, {rows, cols, 16}) || !hx::mul_all(&out, {out_rows, out_cols, 16}) ||
        !hx::mul_all(&rpad, {rows, out_cols, 16}))
        return nullptr;
    cells = rows * cols;
    if (!hx::mul_ok(cells, size_t(8), &blob) || !hx::add_ok(blob, size_t(24), &blob) || blob > 0xFFFFFFFFu)
        return nullptr;
    return hx::guarded_create([&]() -> corr2d_s* {
        auto c = std::make_unique<corr2d_s>();
        c->rows_ = rows;
        c->cols_ = cols;
        c->out_rows_ = out_rows;
        c->out_cols_ = out_cols;
        c->n_accum_ = n_accum;
        c->cells_ = cells;
        c->blob_bytes_ = blob;
        bool pad = out_rows != rows || out_cols != cols;
        if (rows_given && out_rows != rows) {
            c->row_mode_ = false;
        } else {
            c->row_mode_ = true;
            c->row_mode_ = c->ref_fits_mode(ref);
        }
        c->scale_ = 1.0 / (c->row_mode_ ? double(cols) : double(cells));
        c->spec_.resize(cells);
        c->st_.acc.resize(cells);
        if (pad) c->pad_.resize(out_rows * out_cols);
        if (pad && !c->row_mode_) c->rpad_.resize(rows * out_cols);
        // A row length with a large prime factor makes slow transforms: a
        // single output of an unpadded row correlation is then computed from
        // two periods of each row by transforms of a fast length >= 2 cols
        // (the same circular correlation; lags 0 .. cols - 1 never wrap).
        uint64_t wide = 0;
        if (c->row_mode_ && n_accum == 1 && !pad && largest_prime_factor(cols) > 16) wide = smooth_at_least(2 * cols);
        size_t wide_cells;
        if (wide && hx::mul_all(&wide_cells, {rows, wide, 16})) {
            c->wide_len_ = wide;
            c->wide_in_.resize(rows * wide);
            c->wide_.resize(rows * wide);
            c->view_.resize(rows * wide);
            c->cref_wide_.resize(wide);
            c->cref_.resize(cols);
            if (!c->fwd_.plan_rows(wide, rows, 1, wide, -1) || !c->bwd_.plan_rows(wide, rows, 1, wide, +1))
                return nullptr;
        } else if (c->row_mode_) {
            c->cref_.resize(cols);
            if (!c->fwd_.plan_rows(cols, rows, 1, cols, -1) || !c->bwd_.plan_rows(out_cols, rows, 1, out_cols, +1))
                return nullptr;
        } else {
            c->cref_.resize(cells);
            if (!c->fwd_.plan_2d(rows, cols, -1) || !c->bwd_.plan_2d(out_rows, out_cols, +1)) return nullptr;
        }
        if (!c->wide_len_ && n_accum == 1 && !pad) c->view_.resize(cells);
        c->load_ref(ref);
        return c.release();
    });
}

// The conjugated reference spectrum, computed in double precision.
void corr2d_s::load_ref(const cf32* ref)
{
    size_t n = row_mode_ ? cols_ : cells_;
    hx_fftw_plan_t* p = row_mode_ ? hx_fftw_plan_1d(cols_, -1) : hx_fftw_plan_2d(rows_, cols_, -1);
    if (!p) throw std::bad_alloc();
    std::unique_ptr<hx_fftw_plan_t, void (*)(hx_fftw_plan_t*)> guard(p, hx_fftw_destroy_plan);
    hx::avec<cf64> w(n);
    for (size_t i = 0; i < n; ++i) w[i] = cf64(ref[i]);
    hx_fftw_execute_1d(p, reinterpret_cast<double*>(w.data()), reinterpret_cast<double*>(w.data()));
    // conjugated and scaled by the output normalisation
    for (size_t i = 0; i < n; ++i) cref_[i] = cf32(float(w[i].real() * scale_), float(-w[i].imag() * scale_));
    if (!wide_len_) return;
    hx_fftw_plan_t* q = hx_fftw_plan_1d(wide_len_, -1);
    if (!q) throw std::bad_alloc();
    std::unique_ptr<hx_fftw_plan_t, void (*)(hx_fftw_plan_t*)> guard_q(q, hx_fftw_destroy_plan);
    hx::avec<cf64> v(wide_len_);
    for (size_t i = 0; i < cols_; ++i) v[i] = cf64(ref[i]);
    hx_fftw_execute_1d(q, reinterpret_cast<double*>(v.data()), reinterpret_cast<double*>(v.data()));
    // The second period of the input is folded in here: the transform of
    // [x, x, 0...] is that of [x, 0...] times 1 + exp(-2 pi i k cols / L).
    const double sc = 1.0 / double(wide_len_);
    const double kPi = 3.14159265358979323846;
    for (size_t i = 0; i < wide_len_; ++i) {
        double ph = -2.0 * kPi * double(uint64_t((unsigned __int128)i * cols_ % wide_len_)) / double(wide_len_);
        cf64 c = std::conj(v[i]) * cf64(1.0 + std::cos(ph), std::sin(ph)) * sc;
        cref_wide_[i] = cf32(float(c.real()), float(c.imag()));
    }
}

bool corr2d_s::ref_fits_mode(const cf32* ref) const
{
    if (!row_mode_) return true;
    return std::all_of(ref + cols_, ref + cells_, [](cf32 v) { return v.real() == 0.0f && v.imag() == 0.0f; });
}

int corr2d_s::set_ref(const cf32* ref)
{
    if (!ref || !ref_fits_mode(ref)) return HX_EINVAL;
    try {
        load_ref(ref);
    } catch (...) {
        return HX_EINVAL;
    }
    reset();
    return HX_OK;
}

void corr2d_s::reset()
{
    st_.frames = 0;
    std::fill(st_.acc.begin(), st_.acc.end(), cf32{});
}

size_t corr2d_s::execute(const cf32* in, size_t n, cf32* out, size_t capacity)
{
    size_t k = in ? std::min(n, cells_) : 0;
    if (k == cells_ && !wide_len_ && fwd_.run(in, spec_.data())) return product_and_output(out, capacity);
    std::copy(in, in + k, spec_.data());
    std::fill(spec_.begin() + ptrdiff_t(k), spec_.end(), cf32{});
    return execute_loaded(out, capacity);
}

size_t corr2d_s::execute_loaded(cf32* out, size_t capacity)
{
    if (wide_len_) return execute_wide(out, capacity);
    fwd_.run(spec_.data());
    return product_and_output(out, capacity);
}

size_t corr2d_s::product_and_output(cf32* out, size_t capacity)
{
    cf32* src;
    size_t period = row_mode_ ? cols_ : cells_;  // the reference spectrum repeats per row in row mode
    if (n_accum_ == 1) {
        src = spec_.data();
        for (size_t base = 0; base < cells_; base += period) hx::cmul_inplace(src + base, cref_.data(), period);
    } else {
        src = st_.acc.data();
        for (size_t base = 0; base < cells_; base += period)
            for (size_t j = 0; j < period; ++j) src[base + j] += hx::cmul(spec_[base + j], cref_[j]);
    }
    if (++st_.frames < n_accum_) return 0;
    st_.frames = 0;

    cf32* res = src;
    if (!pad_.empty()) {
        if (row_mode_) {
            for (size_t r = 0; r < rows_; ++r) zeropad(src + r * cols_, cols_, pad_.data() + r * out_cols_, out_cols_, 1);
        } else {
            for (size_t r = 0; r < rows_; ++r)
                zeropad(src + r * cols_, cols_, rpad_.data() + r * out_cols_, out_cols_, 1);
            zeropad(rpad_.data(), rows_, pad_.data(), out_rows_, out_cols_);
        }
        res = pad_.data();
    }
    size_t w = std::min(capacity, out_size());
    // the output scale is folded into the reference spectrum
    if (w == out_size() && bwd_.run(res, out)) {
        // straight into the caller's buffer
    } else {
        bwd_.run(res);
        std::copy(res, res + w, out);
    }
    if (n_accum_ > 1) std::fill(st_.acc.begin(), st_.acc.end(), cf32{});
    return w;
}

// Each row zero-padded to the fast length; transform, product with the
// reference spectrum that carries the row's second period, transform back;
// lags 0 .. cols - 1 of each row are the correlation.
void corr2d_s::wide_correlate(const cf32* rows_in)
{
    const size_t L = wide_len_, n = cols_;
    // the padding of wide_in_ is zero from creation on: only the rows are written
    for (size_t r = 0; r < rows_; ++r) std::copy(rows_in + r * n, rows_in + (r + 1) * n, wide_in_.data() + r * L);
    // out of place both ways (FFTW is markedly faster so; the forward plan
    // preserves its input); the result ends in wide_
    fwd_.run(wide_in_.data(), view_.data());
    for (size_t r = 0; r < rows_; ++r) hx::cmul_inplace(view_.data() + r * L, cref_wide_.data(), L);
    bwd_.run(view_.data(), wide_.data());
}

size_t corr2d_s::execute_wide(cf32* out, size_t capacity)
{
    wide_correlate(spec_.data());
    const size_t L = wide_len_, n = cols_;
    size_t total = std::min(capacity, cells_);
    for (size_t r = 0, done = 0; r < rows_ && done < total; ++r) {
        size_t k = std::min(n, total - done);
        std::copy(wide_.data() + r * L, wide_.data() + r * L + k, out + done);
        done += k;
    }
    return total;
}

const cf32* corr2d_s::correlate_view(const cf32* in, size_t* stride)
{
    if (n_accum_ != 1 || !pad_.empty()) return nullptr;
    if (wide_len_) {
        wide_correlate(in ? in : spec_.data());
        *stride = wide_len_;
        return wide_.data();
    }
    const cf32* src = in ? in : spec_.data();
    if (!fwd_.run(src, view_.data())) {
        std::copy(src, src + cells_, spec_.data());
        fwd_.run(spec_.data(), view_.data());
    }
    size_t period = row_mode_ ? cols_ : cells_;
    for (size_t base = 0; base < cells_; base += period) hx::cmul_inplace(view_.data() + base, cref_.data(), period);
    bwd_.run(view_.data(), spec_.data());
    *stride = cols_;
    return spec_.data();
}

void corr2d_s::save(hx::BlobWriter& w) const
{
    w.put(st_.frames);
    w.vec(st_.acc);
}

bool corr2d_s::load(hx::BlobReader& r, State& s) const
{
    return r.get(s.frames) && r.require(s.frames < n_accum_) && r.vec(s.acc);
}

// ---- C interface -------------------------------------------------------------------------

HX_OBJECT_SHIMS(corr2d, corr2d_t)

HX_EXPORT corr2d_t* corr2d_create(const float* ref, uint64_t rows, uint64_t cols, uint64_t n_accum, int32_t,
                                  uint64_t out_rows, uint64_t out_cols)
{
    return corr2d_s::make(reinterpret_cast<const cf32*>(ref), rows, cols, n_accum, out_rows, out_cols);
}

HX_EXPORT int corr2d_set_ref(corr2d_t* c, const float* ref)
{
    return c ? c->set_ref(reinterpret_cast<const cf32*>(ref)) : HX_EINVAL;
}

HX_EXPORT size_t corr2d_execute(corr2d_t* c, const float* in, size_t in_len, float* out, size_t capacity)
{
    if (!c || (!out && capacity)) return 0;
    return c->execute(reinterpret_cast<const cf32*>(in), in_len, reinterpret_cast<cf32*>(out), capacity);
}

HX_EXPORT size_t corr2d_execute_max_out(const corr2d_t* c) { return c ? c->out_size() : 0; }
