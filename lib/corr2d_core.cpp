/*
 * Computes the circular cross-correlation of a frame with a reference by multiplying the frame's
 * spectrum by the conjugated reference spectrum and transforming back. make() fixes the sizes, the
 * plans and one of two modes: row mode uses 1-D transforms per row when the reference is zero
 * outside its first row, otherwise 2-D transforms are used. execute() loads a frame and
 * execute_loaded() sums the products of n_accum frames before it yields a result, optionally
 * interpolated by zero-padding the spectrum. The partial sum and the frame count are the state
 * that is saved, restored and reset.
 */
#include "corr2d_core.h"

#include <algorithm>

using hx::cf32;
using hx::cf64;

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
    // For n = 4 and m = 8, units 0, 1, 2 stay, unit 3 moves to 7, and unit 2 is halved into 2 and
    // 6. With m == n both places would coincide and lose half the value, hence the early return.
    if (n % 2 == 0) {
        cf32* a = d + (n / 2) * w;
        cf32* b = d + (m - n / 2) * w;
        for (size_t j = 0; j < w; ++j) b[j] = a[j] = a[j] * 0.5f;
    }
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
    // The factor 16 is the size of a cf64, the widest element stored per cell; these products only
    // prove that the byte counts fit.
    size_t cells, out, rpad, blob;
    if (!hx::mul_all(&cells, {rows, cols, 16}) || !hx::mul_all(&out, {out_rows, out_cols, 16}) ||
        !hx::mul_all(&rpad, {rows, out_cols, 16}))
        return nullptr;
    cells = rows * cols;
    // The accumulator takes 8 bytes per cell, and the total must fit the 32-bit size field of the
    // blob header.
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
            // Set before the test because ref_fits_mode() accepts any reference while row_mode_ is
            // false. Row mode is open only without row padding, which needs a spectrum along the
            // columns too.
            c->row_mode_ = true;
            c->row_mode_ = c->ref_fits_mode(ref);
        }
        // Divides by the input size, not the padded one, so interpolation keeps the level: with 4
        // columns padded to 8 in row mode, every second output equals the unpadded result.
        c->scale_ = float(1.0 / (c->row_mode_ ? double(cols) : double(cells)));
        c->spec_.resize(cells);
        c->st_.acc.resize(cells);
        if (pad) c->pad_.resize(out_rows * out_cols);
        if (pad && !c->row_mode_) c->rpad_.resize(rows * out_cols);
        if (c->row_mode_) {
            c->cref_.resize(cols);
            if (!c->fwd_.plan_rows(cols, rows, 1, cols, -1) || !c->bwd_.plan_rows(out_cols, rows, 1, out_cols, +1))
                return nullptr;
        } else {
            c->cref_.resize(cells);
            if (!c->fwd_.plan_2d(rows, cols, -1) || !c->bwd_.plan_2d(out_rows, out_cols, +1)) return nullptr;
        }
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
    // cref_ is written only after everything that can throw, so a failed set_ref() keeps the
    // previous reference.
    for (size_t i = 0; i < n; ++i) cref_[i] = cf32(float(w[i].real()), float(-w[i].imag()));
}

bool corr2d_s::ref_fits_mode(const cf32* ref) const
{
    if (!row_mode_) return true;
    // The mode and its plans are fixed at creation, so a later reference with a nonzero value
    // below the first row is refused in row mode.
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
    // Products already summed belong to the old reference, so a partly filled accumulation is
    // dropped.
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
    // A short frame is filled up with zeros and excess samples are ignored; a null input counts as
    // an all-zero frame.
    size_t k = in ? std::min(n, cells_) : 0;
    std::copy(in, in + k, spec_.data());
    std::fill(spec_.begin() + ptrdiff_t(k), spec_.end(), cf32{});
    return execute_loaded(out, capacity);
}

size_t corr2d_s::execute_loaded(cf32* out, size_t capacity)
{
    fwd_.run(spec_.data());
    cf32* src;
    size_t period = row_mode_ ? cols_ : cells_;  // the reference spectrum repeats per row in row mode
    // A single frame needs no sum, so the product is formed in place and st_.acc stays untouched.
    if (n_accum_ == 1) {
        src = spec_.data();
        for (size_t base = 0; base < cells_; base += period)
            for (size_t j = 0; j < period; ++j) src[base + j] *= cref_[j];
    } else {
        src = st_.acc.data();
        for (size_t base = 0; base < cells_; base += period)
            for (size_t j = 0; j < period; ++j) src[base + j] += spec_[base + j] * cref_[j];
    }
    // With n_accum 3, the first two calls return 0 and the third delivers the sum and restarts the
    // count.
    if (++st_.frames < n_accum_) return 0;
    st_.frames = 0;

    cf32* res = src;
    if (!pad_.empty()) {
        if (row_mode_) {
            for (size_t r = 0; r < rows_; ++r) zeropad(src + r * cols_, cols_, pad_.data() + r * out_cols_, out_cols_, 1);
        } else {
            for (size_t r = 0; r < rows_; ++r)
                zeropad(src + r * cols_, cols_, rpad_.data() + r * out_cols_, out_cols_, 1);
            // Second pass pads along the columns, moving whole rows of out_cols_ values as one
            // unit.
            zeropad(rpad_.data(), rows_, pad_.data(), out_rows_, out_cols_);
        }
        res = pad_.data();
    }
    bwd_.run(res);
    size_t w = std::min(capacity, out_size());
    for (size_t i = 0; i < w; ++i) out[i] = res[i] * scale_;
    // Without padding the inverse transform has overwritten the sum, and with padding the old sum
    // is still there; either way the next group must start from zero.
    if (n_accum_ > 1) std::fill(st_.acc.begin(), st_.acc.end(), cf32{});
    return w;
}

void corr2d_s::save(hx::BlobWriter& w) const
{
    w.put(st_.frames);
    w.vec(st_.acc);
}

bool corr2d_s::load(hx::BlobReader& r, State& s) const
{
    // execute_loaded() resets the count on reaching n_accum_, so a stored count must lie below it.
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
    // A null out is accepted with zero capacity: the frame is still processed and counted, but
    // nothing is copied. in_len and capacity count complex values, not floats.
    if (!c || (!out && capacity)) return 0;
    return c->execute(reinterpret_cast<const cf32*>(in), in_len, reinterpret_cast<cf32*>(out), capacity);
}

HX_EXPORT size_t corr2d_execute_max_out(const corr2d_t* c) { return c ? c->out_size() : 0; }
