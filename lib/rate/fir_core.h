// Direct-form FIR filter of complex single-precision samples with complex or
// real taps: out[k] = sum_j h[j] x[k - j], accumulated in single precision in
// increasing j (complex taps multiply without conjugation, a real tap scales
// both components). Streams seamlessly across calls; the output buffer may be
// the input buffer.
#pragma once

#include "clib_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct fir_s fir_t;

// taps: `count` interleaved complex values (fir_create) or `count` reals
// (fir_create_real). Null when taps is null, count is 0, the state blob would
// not fit its 32-bit size field or an allocation fails.
HX_EXPORT fir_t* fir_create(const float* taps, uint64_t count);
HX_EXPORT fir_t* fir_create_real(const float* taps, uint64_t count);
HX_EXPORT void fir_destroy(fir_t* f);
HX_EXPORT void fir_reset(fir_t* f);
// Filters n samples of `in` into `out` (which may equal `in`); returns n, or 0
// (nothing written, state unchanged) for a null argument, n = 0 or when the
// work buffer cannot grow.
HX_EXPORT size_t fir_execute(fir_t* f, const float* in, size_t n, float* out);
// 0: fir_execute writes exactly as many samples as it reads.
HX_EXPORT size_t fir_execute_max_out(const fir_t* f);
// Sum of the taps (real parts for complex taps) in double precision.
HX_EXPORT double fir_dc_gain(const fir_t* f);
HX_EXPORT uint64_t fir_get_num_taps(const fir_t* f);
HX_EXPORT int32_t fir_get_is_real(const fir_t* f);
HX_EXPORT size_t fir_state_bytes(const fir_t* f);
HX_EXPORT void fir_get_state(const fir_t* f, void* dst);
HX_EXPORT int fir_set_state(fir_t* f, const void* blob);

#ifdef __cplusplus
}

namespace hx {
// The taps as the FIR kernels read them: real taps as given, complex taps
// split into their real parts then their imaginary parts.
inline void fir_store_taps(avec<float>& dst, const cf32* taps, const float* taps_real, size_t count)
{
    if (taps) {
        dst.resize(2 * count);
        for (size_t j = 0; j < count; ++j) {
            dst[j] = taps[j].real();
            dst[count + j] = taps[j].imag();
        }
    } else {
        dst.assign(taps_real, taps_real + count);
    }
}
}  // namespace hx

struct fir_s {
    static constexpr hx::BlobTag kTag{{'F', 'I', 'R', '_'}, 1};

    struct State {
        hx::avec<hx::cf32> hist;  // the last num_taps - 1 inputs, oldest first
    };

    // Null on invalid arguments or allocation failure.
    static fir_s* make(const hx::cf32* taps, const float* taps_real, uint64_t count);

    void reset();
    // The filtering of fir_execute (n > 0, non-null buffers); false when the
    // work buffer cannot grow (nothing written, state unchanged).
    bool execute(const hx::cf32* in, size_t n, hx::cf32* out);

    size_t num_taps() const { return num_taps_; }
    bool is_real() const { return is_real_; }
    double dc_gain() const;

    size_t state_bytes() const { return hx::kBlobHeader + 8 * st_.hist.size(); }
    void save(hx::BlobWriter& w) const { w.vec(st_.hist); }
    bool load(hx::BlobReader& r, State& s) const { return r.vec(s.hist); }
    State& state() { return st_; }
    const State& state() const { return st_; }

private:
    // Real taps, or the complex taps split: real parts then imaginary parts.
    hx::avec<float> taps_;
    bool is_real_ = false;
    // Work buffer: history then the current block. Real taps: interleaved
    // floats; complex taps: split into real and imaginary planes.
    hx::avec<float> scratch_, scratch_im_;
    size_t scratch_cap_ = 0;  // samples
    size_t num_taps_ = 0;
    State st_;
};
#endif
