/*
 * Turns a stream of complex samples into detection records. push cuts the stream into frames of M_
 * samples, taking them straight from the input or from the ring when a frame spans two calls, and
 * hands each to frame. That runs the correlator and, once it yields an output, leaves peak, noise
 * and ratio in last_, which push tests against the threshold. save and restore move the correlator
 * state, waiting samples and last result through a fixed-size blob. The C functions at the end
 * forward to these methods after null checks.
 */
#pragma GCC optimize("no-trapping-math")  // see HX_VECTOR_KERNEL
#include "detector_core.h"

#include "dsp_fastmath.h"
#include "dsp_helpers.h"

#include <algorithm>

using hx::cf32;

namespace {

HX_VECTOR_KERNEL void magnitudes(const cf32* __restrict c, float* __restrict mag, size_t n)
{
    for (size_t j = 0; j < n; ++j) mag[j] = std::sqrt(c[j].real() * c[j].real() + c[j].imag() * c[j].imag());
}

// The largest value, NaN ignored (-inf when there is none).
HX_VECTOR_KERNEL float max_value(const float* v, size_t n)
{
    constexpr size_t kLanes = 16;  // independent lanes: a maximum is exact in any order
    float lane[kLanes];
    std::fill(lane, lane + kLanes, -INFINITY);
    size_t j = 0;
    for (; j + kLanes <= n; j += kLanes)
        for (size_t l = 0; l < kLanes; ++l) lane[l] = v[j + l] > lane[l] ? v[j + l] : lane[l];
    float m = -INFINITY;
    for (size_t l = 0; l < kLanes; ++l) m = lane[l] > m ? lane[l] : m;
    for (; j < n; ++j) m = v[j] > m ? v[j] : m;
    return m;
}

// Index of the first largest value as first_max_index defines it (NaN counts
// as the smallest, 0 when all are NaN), by a vectorised maximum.
size_t first_max(const float* v, size_t n)
{
    // The lanes lose the position, so a second scan looks for the value. With all NaN the maximum
    // stays -inf, nothing compares equal and the result is 0.
    float m = max_value(v, n);
    for (size_t j = 0; j < n; ++j)
        if (v[j] == m) return j;
    return 0;
}

}  // namespace

// Returns null when any part cannot be built. Passing 0 as the correlator's output length gives M
// lags, which c_ and mag_ are sized for.
std::unique_ptr<detector_s> detector_s::make(const cf32* ref, uint64_t m, uint64_t integrations, uint64_t lo,
                                             uint64_t hi, int32_t mode, float threshold)
{
    if (!ref || m == 0) return nullptr;
    return hx::guarded_create([&]() -> std::unique_ptr<detector_s> {
        auto d = std::make_unique<detector_s>();
        d->M_ = size_t(m);
        d->corr_ = corr_s::make(ref, m, integrations, 0);
        if (!d->corr_) return nullptr;
        d->ring_ = hx::MirrorRing::create(sizeof(cf32), std::max<uint64_t>(m, 512), hx::MirrorRing::Retry::Double);
        if (!d->ring_) return nullptr;
        size_t blob;
        if (!hx::mul_all(&blob, {size_t(d->ring_->capacity()), 8}) || blob > 0xFFFFFFFFu - 64 - d->corr_->state_bytes())
            return nullptr;
        // Clamping and then swapping keeps at least one lag in the window, so the mean never
        // divides by zero. With m = 1000, lo = 2000 and hi = 10 become 10 and 999, a window of 990
        // lags.
        lo = std::min<uint64_t>(lo, m - 1);
        hi = std::min<uint64_t>(hi, m - 1);
        if (lo > hi) std::swap(lo, hi);
        d->lo_ = size_t(lo);
        d->hi_ = size_t(hi);
        d->mode_ = mode;
        d->threshold_ = threshold;
        d->c_.resize(d->M_);
        d->mag_.resize(d->M_);
        d->sort_.resize(d->hi_ - d->lo_ + 1);
        return d;
    });
}

// Reference, noise window, mode and threshold survive; only stream progress and results are
// cleared.
void detector_s::reset()
{
    corr_->reset();
    ring_->rewind();
    last_ = Result{};
    dropped_ = 0;
    corr_valid_ = false;
}

// Frames already accumulated were multiplied by the old reference, so a successful change restarts
// everything, including the waiting samples. A refused reference skips the reset.
bool detector_s::set_ref(const cf32* ref)
{
    if (!corr_->set_ref(ref)) return false;
    reset();
    return true;
}

bool detector_s::frame(const cf32* x)
{
    // While the correlator is still integrating, last_ keeps the previous result. With 4
    // integrations, three calls return false and the fourth goes on.
    if (!corr_->execute(x, M_, c_.data(), M_)) return false;
    const cf32* c = c_.data();
    float* mag = mag_.data();
    magnitudes(c, mag, M_);
    size_t k = first_max(mag, M_);
    // The noise window may contain the peak itself, which then counts towards the estimate.
    const float* w = mag + lo_;
    const size_t cnt = hi_ - lo_ + 1;
    float noise = 0.0f;
    switch (mode_) {
    case DETECTOR_NOISE_MEAN: {
        double s = 0.0;
        for (size_t j = 0; j < cnt; ++j) s += w[j];
        noise = float(s / double(cnt));
        break;
    }
    case DETECTOR_NOISE_MEDIAN: {
        // the element at position cnt / 2 of the ascending order (the upper middle)
        noise = hx::select_nth(w, cnt, cnt / 2, sort_.data());
        break;
    }
    case DETECTOR_NOISE_MIN:
        noise = *std::min_element(w, w + cnt, hx::less_nan_last);
        break;
    // NaN orders above every number here, so a single NaN in the window makes the noise NaN and
    // the ratio 0.
    case DETECTOR_NOISE_MAX:
        noise = *std::max_element(w, w + cnt, hx::less_nan_last);
        break;
    // An unknown mode leaves noise at 0, hence ratio 0.
    default:
        break;
    }
    last_.lag = k;
    last_.peak = mag[k];
    last_.noise = noise;
    // The comparison is false for zero and for NaN noise, so neither reaches the division. A peak
    // of 6 over noise 1.5 gives 4.
    last_.ratio = noise > 0.0f ? mag[k] / noise : 0.0f;
    last_.has = 1;
    corr_valid_ = true;
    return true;
}

size_t detector_s::push(const cf32* x, size_t n, detector_event_t* out, size_t max_det)
{
    if (!x) n = 0;
    // Without an output array, each detection is counted in dropped_ instead.
    if (!out) max_det = 0;
    size_t written = 0, off = 0;
    auto run = [&](const cf32* f) {
        if (!frame(f) || !(last_.ratio > threshold_ || threshold_ == 0.0f)) return;
        if (written < max_det) {
            detector_event_t e{};
            e.lag = last_.lag;
            e.peak = last_.peak;
            e.noise = last_.noise;
            e.ratio = last_.ratio;
            out[written++] = e;
        } else {
            ++dropped_;
        }
    };
    // Example with M_ and capacity both 512, 100 samples waiting and n = 1000: 412 are copied to
    // complete a frame, the ring empties, the next 512 are read directly and the last 76 are
    // copied to wait.
    for (;;) {
        // Whole frames are read straight from the input while nothing waits
        // in the ring (the same frames, without the copy).
        for (; ring_->fill() == 0 && n - off >= M_; off += M_) run(x + off);
        // Copy what fits; the ring never holds a whole frame at this point,
        // so there is room for at least one sample.
        uint64_t k = std::min<uint64_t>(n - off, ring_->space());
        if (k) {
            ring_->write(x + off, k);
            off += size_t(k);
        }
        while (ring_->fill() >= M_) {
            // The mirrored ring presents a frame that wraps round its end as contiguous memory.
            // The frame is consumed only after run has read it.
            run(ring_->at<cf32>(ring_->read_index()));
            ring_->consume(M_);
        }
        if (off == n) break;
    }
    return written;
}

bool detector_s::peak_real(float* out) const
{
    if (!corr_valid_ || !last_.has) return false;
    size_t k = size_t(last_.lag);
    // Adding M_ first keeps the unsigned index from wrapping below zero: with M_ = 8 and k = 0 the
    // lags are 7, 0 and 1.
    out[0] = c_[(k + M_ - 1) % M_].real();
    out[1] = c_[k].real();
    out[2] = c_[(k + 1) % M_].real();
    return true;
}

// Reference, noise window, mode, threshold and dropped count are not written, so the receiving
// detector must be configured alike. The field order must match restore.
void detector_s::save(void* dst) const
{
    size_t S = state_bytes(), W = size_t(ring_->capacity()), cb = corr_->state_bytes();
    hx::BlobWriter w(dst, S);
    w.header(kTag, S);
    w.child(cb, [&](uint8_t* p) { hx::save_state(*corr_, p); });
    uint64_t pend = ring_->fill();
    w.put(pend);
    w.array(ring_->at<cf32>(ring_->read_index()), size_t(pend));
    // Padding to the full capacity keeps the blob size independent of how many samples wait.
    w.zeros(8 * (W - size_t(pend)));
    w.put(last_.lag);
    w.put(last_.peak);
    w.put(last_.noise);
    w.put(last_.ratio);
    w.put(last_.has);
}

// Everything is parsed into locals and validated before any member changes, so a rejected blob
// leaves the detector as it was.
bool detector_s::restore(const void* blob, bool apply)
{
    const size_t S = state_bytes(), W = size_t(ring_->capacity()), cb = corr_->state_bytes();
    if (!hx::blob_header_ok(blob, S, kTag)) return false;
    hx::BlobReader r(static_cast<const uint8_t*>(blob) + hx::kBlobHeader, S - hx::kBlobHeader);
    const uint8_t* cblob = r.child(cb);
    uint64_t pend = r.get<uint64_t>();
    const uint8_t* samples = r.child(8 * W);
    Result nl;
    r.get(nl.lag);
    r.get(nl.peak);
    r.get(nl.noise);
    r.get(nl.ratio);
    r.get(nl.has);
    // a pending count of a whole frame or more never leaves a push
    if (!r.done() || pend > W || pend >= M_ || nl.has > 1 || nl.lag >= M_ || !hx::check_state(*corr_, cblob))
        return false;
    if (!apply) return true;
    if (hx::restore_state(*corr_, cblob) != HX_OK) return false;  // checked above: cannot fail
    ring_->rewind();
    ring_->write(samples, pend);
    last_ = nl;
    // The correlation output is not part of the blob, so peak_real must refuse until the next
    // output, although last_ is available again.
    corr_valid_ = false;
    return true;
}

// ---- C interface -------------------------------------------------------------------------

HX_EXPORT detector_t* detector_create(const float* ref, uint64_t m, uint64_t integrations, uint64_t lo, uint64_t hi,
                                      int32_t mode, float threshold, int32_t)
{
    // Ownership passes to the caller, who ends it with detector_destroy. The unnamed last argument
    // is ignored.
    return detector_s::make(reinterpret_cast<const cf32*>(ref), m, integrations, lo, hi, mode, threshold).release();
}

HX_EXPORT void detector_destroy(detector_t* d) { delete d; }
HX_EXPORT void detector_reset(detector_t* d)
{
    if (d) d->reset();
}

HX_EXPORT size_t detector_push(detector_t* d, const float* x, size_t n, detector_event_t* out, size_t max_det)
{
    return d ? d->push(reinterpret_cast<const cf32*>(x), n, out, max_det) : 0;
}

HX_EXPORT int detector_set_ref(detector_t* d, const float* ref)
{
    return d && d->set_ref(reinterpret_cast<const cf32*>(ref)) ? HX_OK : HX_EINVAL;
}

HX_EXPORT void detector_set_threshold(detector_t* d, float threshold)
{
    if (d) d->set_threshold(threshold);
}

HX_EXPORT size_t detector_state_bytes(const detector_t* d) { return d ? d->state_bytes() : 0; }
HX_EXPORT void detector_get_state(const detector_t* d, void* dst)
{
    if (d && dst) d->save(dst);
}
HX_EXPORT int detector_set_state(detector_t* d, const void* blob)
{
    return d && blob && d->restore(blob, true) ? HX_OK : HX_EBLOB;
}

// These read stored values. A last_ratio of 0 can also mean that the noise was zero or NaN, so
// has_result is what tells whether a result exists.
HX_GETTER(detector, detector_t, int, has_result, o->last().has)
HX_GETTER(detector, detector_t, uint64_t, last_lag, o->last().lag)
HX_GETTER(detector, detector_t, float, last_peak, o->last().peak)
HX_GETTER(detector, detector_t, float, last_noise, o->last().noise)
HX_GETTER(detector, detector_t, float, last_ratio, o->last().ratio)
HX_GETTER(detector, detector_t, uint64_t, dropped, o->dropped())
HX_GETTER(detector, detector_t, float, threshold, o->threshold())
HX_GETTER(detector, detector_t, uint64_t, pending, o->pending())
HX_GETTER(detector, detector_t, uint64_t, capacity, o->capacity())

HX_EXPORT size_t detector_get_peak_real(const detector_t* d, float* out)
{
    return d && out && d->peak_real(out) ? 3 : 0;
}
