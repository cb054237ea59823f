// Trace accumulator: folds frames of n float values into one per-bin trace,
// as a running mean, an exponential average, a max hold or a min hold. The
// first frame after creation or reset is copied whatever the mode. The PSD
// estimator embeds one and folds every segment's spectrum into it.
#pragma once

#include "clib_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct acc_trace_s acc_trace_t;

enum { ACC_TRACE_MEAN = 0, ACC_TRACE_EXP = 1, ACC_TRACE_MAX = 2, ACC_TRACE_MIN = 3 };

// Null for n = 0, a mode above 3, or a NaN alpha in exponential mode.
HX_EXPORT acc_trace_t* acc_trace_create(uint64_t n, int32_t mode, double alpha);
HX_EXPORT void acc_trace_destroy(acc_trace_t* t);
HX_EXPORT void acc_trace_reset(acc_trace_t* t);
// Folds one frame of n values; a frame shorter than n is ignored (returns 0,
// else 1).
HX_EXPORT int acc_trace_accumulate(acc_trace_t* t, const float* frame, size_t len);
// Copies min(n, cap) values as float32; 0 while the trace is empty.
HX_EXPORT size_t acc_trace_value(const acc_trace_t* t, float* out, size_t cap);
HX_EXPORT size_t acc_trace_value_max_out(const acc_trace_t* t);
HX_EXPORT uint64_t acc_trace_get_frames(const acc_trace_t* t);
HX_EXPORT size_t acc_trace_state_bytes(const acc_trace_t* t);
HX_EXPORT void acc_trace_get_state(const acc_trace_t* t, void* dst);
HX_EXPORT int acc_trace_set_state(acc_trace_t* t, const void* blob);

#ifdef __cplusplus
}

struct acc_trace_s {
    static constexpr hx::BlobTag kTag{{'A', 'T', 'R', 'C'}, 1};

    struct State {
        uint64_t frames = 0;   // frames folded in, 0 = empty
        hx::avec<double> y;    // n accumulated values
    };

    // Null on invalid arguments or allocation failure (never throws).
    static std::unique_ptr<acc_trace_s> make(uint64_t n, int32_t mode, double alpha);

    // Folds one frame of n values.
    void fold(const float* x);
    void reset();
    size_t size() const { return n_; }
    bool empty() const { return st_.frames == 0; }
    const double* values() const { return st_.y.data(); }
    uint64_t frames() const { return st_.frames; }

    size_t state_bytes() const { return hx::kBlobHeader + 8 + 8 * n_; }
    void save(hx::BlobWriter& w) const
    {
        w.put(st_.frames);
        w.vec(st_.y);
    }
    bool load(hx::BlobReader& r, State& s) const { return r.get(s.frames) && r.vec(s.y); }
    State& state() { return st_; }
    const State& state() const { return st_; }

private:
    size_t n_ = 0;
    int32_t mode_ = 0;
    double alpha_ = 0.0;
    State st_;
};

namespace hx {
// The largest n a trace (and so a PSD estimator) takes: its state blob must
// fit the 32-bit size field with room for an enclosing header.
constexpr uint64_t kMaxTraceLen = (uint64_t(0xFFFFFFFFu) - 64) / 8;
}  // namespace hx
#endif
