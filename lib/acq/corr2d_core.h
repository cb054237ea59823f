// 2-D correlator: circular cross-correlation of an input matrix with a fixed
// reference by FFT, with coherent accumulation of `n_accum` inputs in the
// frequency domain and optional spectral zero-padding of the output.
//
// Row mode (every reference row but the first is zero): each input row is
// correlated on its own with reference row 0 along the columns. 2-D mode: a
// true two-dimensional correlation. out[m] = sum_n x[(n + m) mod cols] *
// conj(ref[n]) (per row, or the 2-D equivalent), normalised by 1/cols (or
// 1/(rows*cols)).
#pragma once

#include "clib_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct corr2d_s corr2d_t;

HX_EXPORT corr2d_t* corr2d_create(const float* ref, uint64_t rows, uint64_t cols, uint64_t n_accum, int32_t fft_hint,
                                  uint64_t out_rows, uint64_t out_cols);
HX_EXPORT void corr2d_destroy(corr2d_t* c);
HX_EXPORT void corr2d_reset(corr2d_t* c);
HX_EXPORT int corr2d_set_ref(corr2d_t* c, const float* ref);
HX_EXPORT size_t corr2d_execute(corr2d_t* c, const float* in, size_t in_len, float* out, size_t capacity);
HX_EXPORT size_t corr2d_execute_max_out(const corr2d_t* c);
HX_EXPORT size_t corr2d_state_bytes(const corr2d_t* c);
HX_EXPORT void corr2d_get_state(const corr2d_t* c, void* dst);
HX_EXPORT int corr2d_set_state(corr2d_t* c, const void* blob);

#ifdef __cplusplus
}

#include "hx_fftw.h"

namespace hx {
// Plain complex product (the library is built without -ffast-math, where
// std::complex's operator* takes the slow C99 Annex G path).
inline cf32 cmul(cf32 a, cf32 b)
{
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}
// w[j] = cmul(w[j], c[j]) for j < n, bit for bit (vectorised, AVX2 where the
// machine has it; the same products and sums in every lane).
void cmul_inplace(cf32* __restrict w, const cf32* __restrict c, size_t n);
// d[j] = cmul(a[j], b[j]), the same way (d distinct from a and b).
void cmul_to(cf32* __restrict d, const cf32* __restrict a, const cf32* __restrict b, size_t n);
}  // namespace hx

struct corr2d_s {
    static constexpr hx::BlobTag kTag{{'C', 'R', '2', 'D'}, 1};

    struct State {
        uint64_t frames = 0;
        hx::avec<hx::cf32> acc;  // rows*cols accumulated spectrum products
    };

    // Null on invalid sizes or allocation failure.
    static corr2d_s* make(const hx::cf32* ref, uint64_t rows, uint64_t cols, uint64_t n_accum, uint64_t out_rows,
                          uint64_t out_cols);

    int set_ref(const hx::cf32* ref);
    void reset();
    // Accumulates `in` (n values used, the rest of rows*cols zero); returns 0
    // while accumulating, else min(capacity, out_size) values written.
    size_t execute(const hx::cf32* in, size_t n, hx::cf32* out, size_t capacity);
    // Same with the forward transform of the input already in input_buffer().
    size_t execute_loaded(hx::cf32* out, size_t capacity);
    hx::cf32* input_buffer() { return spec_.data(); }
    // Single-input correlation without padding (n_accum 1): correlates `in`
    // (rows*cols values), or input_buffer() when null, and returns the rows
    // of the result in place, `*stride` values apart. Null for other set-ups.
    const hx::cf32* correlate_view(const hx::cf32* in, size_t* stride);

    size_t out_size() const { return out_rows_ * out_cols_; }
    size_t rows() const { return rows_; }
    size_t cols() const { return cols_; }
    size_t out_rows() const { return out_rows_; }
    size_t out_cols() const { return out_cols_; }
    bool row_mode() const { return row_mode_; }

    size_t state_bytes() const { return blob_bytes_; }
    void save(hx::BlobWriter& w) const;
    bool load(hx::BlobReader& r, State& s) const;
    State& state() { return st_; }

private:
    bool ref_fits_mode(const hx::cf32* ref) const;
    size_t product_and_output(hx::cf32* out, size_t capacity);
    size_t execute_wide(hx::cf32* out, size_t capacity);
    void wide_correlate(const hx::cf32* rows_in);
    void load_ref(const hx::cf32* ref);

    size_t rows_ = 0, cols_ = 0, out_rows_ = 0, out_cols_ = 0, n_accum_ = 1, cells_ = 0, blob_bytes_ = 0;
    bool row_mode_ = true;
    double scale_ = 1.0;
    hx::avec<hx::cf32> cref_;  // conjugated reference spectrum (cols or rows*cols)
    hx::avec<hx::cf32> spec_;  // input spectrum, rows*cols
    hx::avec<hx::cf32> pad_;   // padded spectrum / output, out_rows*out_cols (empty without padding)
    hx::avec<hx::cf32> rpad_;  // 2-D mode with row padding: rows*out_cols
    size_t wide_len_ = 0;         // fast transform length for rows with a large prime factor (0: unused)
    hx::avec<hx::cf32> wide_in_;  // rows*wide_len_: the rows, each zero-padded (the padding stays zero)
    hx::avec<hx::cf32> wide_;     // rows*wide_len_: the correlation at the fast length
    hx::avec<hx::cf32> cref_wide_;  // conjugated reference spectrum at the fast length, scaled 1/wide_len_
    hx::avec<hx::cf32> view_;     // transform destination of correlate_view (and of the fast length)
    hx::FftwBatch fwd_, bwd_;
    State st_;
};
#endif
