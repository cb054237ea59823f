// Reference detector: buffers an arbitrary stream in a mirrored ring, cuts it
// into consecutive, non-overlapping frames of the reference length M,
// correlates each frame with the reference (frame correlator, Q = M), finds
// the first largest magnitude, estimates the noise level over a window of
// lags (mean, median, minimum or maximum) and reports a detection whenever
// peak / noise exceeds the threshold (every frame when the threshold is 0).
// All input is always consumed; records beyond the caller's room are counted
// as dropped.
#pragma once

#include "corr_core.h"
#include "hx_ring.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct detector_s detector_t;

// One detection: peak lag within the frame, peak magnitude, noise level, ratio.
typedef struct {
    uint64_t lag;
    float peak;
    float noise;
    float ratio;
} detector_event_t;

enum { DETECTOR_NOISE_MEAN = 0, DETECTOR_NOISE_MEDIAN = 1, DETECTOR_NOISE_MIN = 2, DETECTOR_NOISE_MAX = 3 };

HX_EXPORT detector_t* detector_create(const float* ref, uint64_t m, uint64_t integrations, uint64_t lo, uint64_t hi,
                                      int32_t mode, float threshold, int32_t option);
HX_EXPORT void detector_destroy(detector_t* d);
HX_EXPORT void detector_reset(detector_t* d);
// Takes all n samples; writes at most max_det records to out and returns
// their count.
HX_EXPORT size_t detector_push(detector_t* d, const float* x, size_t n, detector_event_t* out, size_t max_det);
HX_EXPORT int detector_set_ref(detector_t* d, const float* ref);
HX_EXPORT void detector_set_threshold(detector_t* d, float threshold);
HX_EXPORT size_t detector_state_bytes(const detector_t* d);
HX_EXPORT void detector_get_state(const detector_t* d, void* dst);
HX_EXPORT int detector_set_state(detector_t* d, const void* blob);

// The last frame's result (kept until the next frame or a reset).
HX_EXPORT int detector_get_has_result(const detector_t* d);
HX_EXPORT uint64_t detector_get_last_lag(const detector_t* d);
HX_EXPORT float detector_get_last_peak(const detector_t* d);
HX_EXPORT float detector_get_last_noise(const detector_t* d);
HX_EXPORT float detector_get_last_ratio(const detector_t* d);
// Detections not written because the caller's room was full, since creation
// or reset.
HX_EXPORT uint64_t detector_get_dropped(const detector_t* d);
HX_EXPORT float detector_get_threshold(const detector_t* d);
// Samples waiting in the ring for the next frame, and the ring's capacity.
HX_EXPORT uint64_t detector_get_pending(const detector_t* d);
HX_EXPORT uint64_t detector_get_capacity(const detector_t* d);
// Real parts of the last frame's correlation at lags peak - 1, peak, peak + 1
// (modulo M) into out[0..2]; returns 3, or 0 when no frame has been
// correlated since creation, reset or a state restore.
HX_EXPORT size_t detector_get_peak_real(const detector_t* d, float* out);

#ifdef __cplusplus
}

struct detector_s {
    static constexpr hx::BlobTag kTag{{'D', 'E', 'T', '1'}, 1};

    struct Result {
        uint64_t lag = 0;
        float peak = 0.0f, noise = 0.0f, ratio = 0.0f;
        uint32_t has = 0;
    };

    static std::unique_ptr<detector_s> make(const hx::cf32* ref, uint64_t m, uint64_t integrations, uint64_t lo,
                                            uint64_t hi, int32_t mode, float threshold);

    size_t push(const hx::cf32* x, size_t n, detector_event_t* out, size_t max_det);
    bool set_ref(const hx::cf32* ref);
    void set_threshold(float t) { threshold_ = t; }
    void reset();

    const Result& last() const { return last_; }
    uint64_t dropped() const { return dropped_; }
    float threshold() const { return threshold_; }
    uint64_t pending() const { return ring_->fill(); }
    uint64_t capacity() const { return ring_->capacity(); }
    bool peak_real(float* out) const;

    size_t state_bytes() const { return 48 + 8 * size_t(ring_->capacity()) + corr_->state_bytes(); }
    void save(void* dst) const;
    // Checks a blob completely; applies it only when `apply` (and valid).
    bool restore(const void* blob, bool apply);

private:
    // Correlates the frame at x; true when the correlator produced an output
    // (then last_ is updated).
    bool frame(const hx::cf32* x);

    size_t M_ = 0, lo_ = 0, hi_ = 0;
    int32_t mode_ = 0;
    float threshold_ = 0.0f;
    uint64_t dropped_ = 0;
    bool corr_valid_ = false;
    Result last_;
    std::unique_ptr<corr_s> corr_;
    std::unique_ptr<hx::MirrorRing> ring_;
    hx::avec<hx::cf32> c_;   // correlation output (M)
    hx::avec<float> mag_;    // magnitudes (M)
    hx::avec<uint32_t> sort_;  // selection keys of the noise window (hi - lo + 1)
};
#endif
