// Decimating FIR filter of complex single-precision samples, polyphase: only
// the kept outputs are computed. Output m is the direct-form filter's output
// (fir_core.h, the same taps) at input index m D of the stream, with the very
// bits fir_execute gives there: each output sums its products in increasing
// tap order, the lanes of a vector running over outputs, whose inputs the
// call lays out in D phase planes so that every lane reads contiguously.
//
// Streams across calls: the last num_taps - 1 inputs and the number of inputs
// to skip before the next kept one are the state (blob "FIRD" v1: D, that
// phase, then the history, oldest first).
#pragma once

#include "clib_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct fir_decim_s fir_decim_t;

// taps: `count` interleaved complex values (fir_decim_create) or `count`
// reals (fir_decim_create_real); D >= 1. Null when taps is null, count or D
// is 0, D exceeds 65536, the blob would not fit its 32-bit size field or an
// allocation fails.
HX_EXPORT fir_decim_t* fir_decim_create(const float* taps, uint64_t count, uint32_t D);
HX_EXPORT fir_decim_t* fir_decim_create_real(const float* taps, uint64_t count, uint32_t D);
HX_EXPORT void fir_decim_destroy(fir_decim_t* f);
HX_EXPORT void fir_decim_reset(fir_decim_t* f);
// Filters n samples of `in` and writes the kept outputs to `out` (at most
// fir_decim_execute_max_out(f, n), which must fit `cap`); returns the count.
// 0 with nothing consumed (state unchanged) for a null argument, a capacity
// below that bound or when the work buffer cannot grow. `out` may be `in`.
HX_EXPORT size_t fir_decim_execute(fir_decim_t* f, const float* in, size_t n, float* out, size_t cap);
// The exact number of outputs the next n inputs give.
HX_EXPORT size_t fir_decim_execute_max_out(const fir_decim_t* f, size_t n);
HX_EXPORT uint64_t fir_decim_get_num_taps(const fir_decim_t* f);
HX_EXPORT uint32_t fir_decim_get_decim(const fir_decim_t* f);
// Inputs to skip before the next kept one (0 .. D - 1).
HX_EXPORT uint32_t fir_decim_get_phase(const fir_decim_t* f);
HX_EXPORT size_t fir_decim_state_bytes(const fir_decim_t* f);
HX_EXPORT void fir_decim_get_state(const fir_decim_t* f, void* dst);
HX_EXPORT int fir_decim_set_state(fir_decim_t* f, const void* blob);

#ifdef __cplusplus
}

struct fir_decim_s {
    static constexpr hx::BlobTag kTag{{'F', 'I', 'R', 'D'}, 1};

    struct State {
        hx::avec<hx::cf32> hist;  // the last num_taps - 1 inputs, oldest first
        uint32_t phase = 0;       // inputs to skip before the next kept one
    };

    static fir_decim_s* make(const hx::cf32* taps, const float* taps_real, uint64_t count, uint32_t D);

    void reset();
    size_t max_out(size_t n) const { return n > st_.phase ? (n - st_.phase - 1) / D_ + 1 : 0; }
    // n > 0, non-null buffers, cap >= max_out(n); false when the work buffer
    // cannot grow (nothing written, state unchanged).
    bool execute(const hx::cf32* in, size_t n, hx::cf32* out, size_t* written);

    size_t num_taps() const { return num_taps_; }
    uint32_t decim() const { return D_; }
    uint32_t phase() const { return st_.phase; }

    size_t state_bytes() const { return hx::kBlobHeader + 8 + 8 * st_.hist.size(); }
    void save(hx::BlobWriter& w) const
    {
        w.put(D_);
        w.put(st_.phase);
        w.vec(st_.hist);
    }
    bool load(hx::BlobReader& r, State& s) const
    {
        uint32_t d = 0;
        r.get(d);
        r.get(s.phase);
        r.vec(s.hist);
        return r.require(d == D_ && s.phase < D_);
    }
    State& state() { return st_; }
    const State& state() const { return st_; }

private:
    hx::avec<float> taps_;  // real taps, or the real parts then the imaginary parts
    bool is_real_ = false;
    size_t num_taps_ = 0;
    uint32_t D_ = 1;
    hx::avec<float> work_;  // phase planes (real taps: interleaved I/Q; complex: I planes then Q planes)
    State st_;
};
#endif
