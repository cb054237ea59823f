/*
 * Correlates frames circularly with a reference through the FFT. Each execute multiplies the
 * frame's spectrum by the conjugated reference spectrum and adds the product to an accumulator;
 * the call that completes the set number of frames transforms the sum back into lags and starts
 * over. set_ref replaces the reference and clears the sum. Calls share the accumulator and work
 * buffers, so one object must not be used by two threads at once.
 */
#include "corr_core.h"

#include <algorithm>

using hx::cf32;
using hx::cf64;

namespace hx {
// Puts q - m zeros between the positive and negative frequencies, which interpolates the lags. For
// m = 4, q = 8, bins 0 to 2 stay, bin 3 moves to 7 and the gap is cleared. Needs q >= m and
// separate buffers.
void spectral_zeropad(const cf32* s, size_t m, cf32* d, size_t q)
{
    if (q == m) {
        std::copy(s, s + m, d);
        return;
    }
    size_t lo = m / 2 + 1;  // bins 0 .. floor(m/2)
    std::copy(s, s + lo, d);
    std::fill(d + lo, d + (q - m + lo), cf32{});
    std::copy(s + lo, s + m, d + (q - m + lo));
    // For even m the middle bin stands for both signs of its frequency, so half goes to each side:
    // bins 2 and 6 in the example. Left whole on one side, it would make a real result complex.
    if (m % 2 == 0) d[q - m / 2] = d[m / 2] = s[m / 2] * 0.5f;
}
}  // namespace hx

std::unique_ptr<corr_s> corr_s::make(const cf32* ref, uint64_t m, uint64_t integrations, uint64_t q)
{
    if (!ref || m == 0 || integrations == 0) return nullptr;
    if (q == 0) q = m;
    size_t bytes, blob;
    if (q < m || !hx::mul_all(&bytes, {q, 16}) || !hx::mul_all(&blob, {m, 8}) || blob > 0xFFFFFFFFu - 64)
        return nullptr;
    return hx::guarded_create([&]() -> std::unique_ptr<corr_s> {
        auto c = std::make_unique<corr_s>();
        c->M_ = size_t(m);
        c->Q_ = size_t(q);
        c->K_ = integrations;
        c->cref_.resize(c->M_);
        c->spec_.resize(c->M_);
        c->work_.resize(c->Q_);
        c->st_.acc.resize(c->M_);
        // (planned on two distinct buffers: the frame is transformed out of place)
        if (!c->fwd_.plan_rows(c->M_, 1, 1, c->M_, -1, c->spec_.data(), c->work_.data()) ||
            !c->bwd_.plan_rows(c->Q_, 1, 1, c->Q_, +1, c->work_.data(), c->work_.data()) || !c->set_ref(ref))
            return nullptr;
        return c;
    });
}

// The conjugated reference spectrum, transformed in double precision.
bool corr_s::set_ref(const cf32* ref)
{
    if (!ref) return false;
    hx_fftw_plan_t* p = hx_fftw_plan_1d(M_, -1);
    if (!p) return false;
    std::unique_ptr<hx_fftw_plan_t, void (*)(hx_fftw_plan_t*)> guard(p, hx_fftw_destroy_plan);
    hx::avec<cf64> w;
    if (!hx::try_resize(w, M_)) return false;
    for (size_t i = 0; i < M_; ++i) w[i] = cf64(ref[i]);
    hx_fftw_execute_1d(p, reinterpret_cast<double*>(w.data()), reinterpret_cast<double*>(w.data()));
    // Written only after the plan and buffer succeeded, so a failed call keeps the old reference.
    for (size_t i = 0; i < M_; ++i) cref_[i] = cf32(float(w[i].real()), float(-w[i].imag()));
    // Products formed with the old reference must not mix with new ones.
    reset();
    return true;
}

void corr_s::reset()
{
    st_.frames = 0;
    std::fill(st_.acc.begin(), st_.acc.end(), cf32{});
}

size_t corr_s::execute(const cf32* frame, size_t m, cf32* out, size_t cap)
{
    // A null frame counts as all zeros: it adds nothing but still advances the frame count. A
    // short one is padded with zeros.
    size_t k = frame ? std::min(m, M_) : 0;
    // Straight from the caller's frame when it is whole and aligned as the
    // plan wants; else through the spectrum buffer, zero-filled.
    if (k < M_ || !fwd_.run(frame, spec_.data())) {
        if (k) std::copy(frame, frame + k, spec_.data());
        std::fill(spec_.begin() + ptrdiff_t(k), spec_.end(), cf32{});
        fwd_.run(spec_.data());
    }
    cf32* acc = st_.acc.data();
    const cf32* X = spec_.data();
    const cf32* R = cref_.data();
    // plain complex product (no Annex G special cases), single precision
    for (size_t j = 0; j < M_; ++j)
        acc[j] += cf32(X[j].real() * R[j].real() - X[j].imag() * R[j].imag(),
                       X[j].real() * R[j].imag() + X[j].imag() * R[j].real());
    if (++st_.frames < K_) return 0;
    cf32* res = acc;  // without padding the transform runs in place on the accumulator
    if (Q_ > M_) {
        hx::spectral_zeropad(acc, M_, work_.data(), Q_);
        res = work_.data();
    }
    bwd_.run(res);
    // The scale is 1/M even when padded, so with M = 4 and Q = 8 every second output equals the
    // unpadded lag.
    const float scale = float(1.0 / double(M_));
    size_t w = std::min(Q_, cap);
    for (size_t j = 0; j < w; ++j) out[j] = cf32(res[j].real() * scale, res[j].imag() * scale);
    // Has to follow the copy, since res may be the accumulator itself. Lags beyond cap are gone
    // after this.
    reset();
    return w;
}

// ---- C interface -------------------------------------------------------------------------

HX_OBJECT_SHIMS(corr, corr_t)

HX_EXPORT corr_t* corr_create(const float* ref, uint64_t m, uint64_t integrations, int32_t, uint64_t q)
{
    return corr_s::make(reinterpret_cast<const cf32*>(ref), m, integrations, q).release();
}

HX_EXPORT int corr_set_ref(corr_t* c, const float* ref)
{
    return c && c->set_ref(reinterpret_cast<const cf32*>(ref)) ? HX_OK : HX_EINVAL;
}

HX_EXPORT size_t corr_execute(corr_t* c, const float* frame, size_t m, float* out, size_t cap)
{
    // A null out is allowed with cap 0; the frame is still accumulated.
    if (!c || (!out && cap)) return 0;
    return c->execute(reinterpret_cast<const cf32*>(frame), m, reinterpret_cast<cf32*>(out), cap);
}

HX_EXPORT size_t corr_execute_max_out(const corr_t* c) { return c ? c->out_len() : 0; }
HX_GETTER(corr, corr_t, uint64_t, frames, o->frames())
