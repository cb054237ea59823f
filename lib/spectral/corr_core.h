// Frame correlator: circular cross-correlation of frames of M complex samples
// with a fixed reference, in the frequency domain. K frames are accumulated
// coherently (their spectra times the conjugated reference spectrum summed)
// before one output of Q >= M lags is produced, interpolated by spectral zero
// padding when Q > M. The output of one frame x is ifft(fft(x) conj(fft(ref)))
// (sum over n of x[n + m] conj(ref[n])); padded outputs are that correlation
// resampled to Q lags, at the scale of the M-lag output.
#pragma once

#include "clib_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct corr_s corr_t;

// ref: m complex values (interleaved I/Q). integrations >= 1; q = 0 means
// Q = m, q < m fails. `option` is passed to the plans (no effect today).
HX_EXPORT corr_t* corr_create(const float* ref, uint64_t m, uint64_t integrations, int32_t option, uint64_t q);
HX_EXPORT void corr_destroy(corr_t* c);
HX_EXPORT void corr_reset(corr_t* c);
HX_EXPORT int corr_set_ref(corr_t* c, const float* ref);
// Accumulates one frame: the first min(m, M) samples of `frame`, the rest of
// the M zero. Returns 0 while integrating, else min(Q, cap) lags written.
HX_EXPORT size_t corr_execute(corr_t* c, const float* frame, size_t m, float* out, size_t cap);
HX_EXPORT size_t corr_execute_max_out(const corr_t* c);
HX_EXPORT uint64_t corr_get_frames(const corr_t* c);
HX_EXPORT size_t corr_state_bytes(const corr_t* c);
HX_EXPORT void corr_get_state(const corr_t* c, void* dst);
HX_EXPORT int corr_set_state(corr_t* c, const void* blob);

#ifdef __cplusplus
}

#include "hx_fftw.h"

struct corr_s {
    static constexpr hx::BlobTag kTag{{'C', 'O', 'R', 'R'}, 1};

    struct State {
        uint64_t frames = 0;      // frames accumulated towards the next output
        hx::avec<hx::cf32> acc;   // M accumulated spectrum products
    };

    static std::unique_ptr<corr_s> make(const hx::cf32* ref, uint64_t m, uint64_t integrations, uint64_t q);

    bool set_ref(const hx::cf32* ref);
    void reset();
    size_t execute(const hx::cf32* frame, size_t m, hx::cf32* out, size_t cap);
    size_t frame_len() const { return M_; }
    size_t out_len() const { return Q_; }
    uint64_t frames() const { return st_.frames; }

    size_t state_bytes() const { return hx::kBlobHeader + 8 + 8 * M_; }
    void save(hx::BlobWriter& w) const
    {
        w.put(st_.frames);
        w.vec(st_.acc);
    }
    bool load(hx::BlobReader& r, State& s) const
    {
        return r.get(s.frames) && r.require(s.frames < K_) && r.vec(s.acc);
    }
    State& state() { return st_; }
    const State& state() const { return st_; }

private:
    size_t M_ = 0, Q_ = 0;
    uint64_t K_ = 1;
    hx::avec<hx::cf32> cref_;  // conj(FFT(ref))
    hx::avec<hx::cf32> spec_;  // frame spectrum (M)
    hx::avec<hx::cf32> work_;  // Q-length padded spectrum / correlation (Q > M)
    hx::FftwBatch fwd_, bwd_;
    State st_;
};

namespace hx {
// Places the M-bin spectrum s into the Q-bin spectrum d (Q >= M): bins
// 0 .. floor(M/2) at the start, the rest at the end, zeros between, an even
// M's Nyquist bin halved into both places.
void spectral_zeropad(const cf32* s, size_t m, cf32* d, size_t q);
}  // namespace hx
#endif
