// Complex- and real-input digital down-converters.
#include "ddc_core.h"

#include <algorithm>
#include <cmath>

using hx::cf32;

namespace {

constexpr size_t kLoBlob = lo_t::kStateBytes;  // 20

// Builds the oscillator and the work buffer around a converter (null when
// the converter is null or the buffer cannot be made).
bool finish(ddc_s& d, RateConverter_s* rc, double freq, bool narrow)
{
    d.rc.reset(rc);
    if (!rc || !hx::try_resize(d.work, ddc_s::kChunk + 2)) return false;
    lo_init(&d.lo, freq);
    d.narrow_pulse = narrow;
    return true;
}

ddc_s* make_ddc(RateConverter_s* rc, double freq, bool narrow)
{
    auto d = hx::try_make<ddc_s>();
    if (!d) {
        RateConverter_destroy(rc);
        return nullptr;
    }
    return finish(*d, rc, freq, narrow) ? d.release() : nullptr;
}

ddcr_s* make_ddcr(RateConverter_s* rc, double freq, double rate, bool narrow)
{
    auto d = hx::try_make<ddcr_s>();
    if (!d) {
        RateConverter_destroy(rc);
        return nullptr;
    }
    if (!finish(d->d, rc, freq, narrow)) return nullptr;
    d->hb.reset(hbdecim_r2c_create(19, hx::HX_HB_FIR));
    if (!d->hb) return nullptr;
    d->rate = rate;
    return d.release();
}

// Whole-block phase advance of the oscillator over m samples of step `step`.
inline uint32_t advance(uint32_t phase, uint32_t step, size_t m) { return phase + uint32_t(uint64_t(m) * step); }

inline uint32_t dinc_of(double v) { return lo_freq_to_inc_inline(v); }

size_t sat_add(size_t a, size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }

// ceil(n rate) + 3, saturated (rate > 1).
size_t up_bound(size_t n, double rate)
{
    const double v = std::ceil(double(n) * rate) + 3.0;
    return hx::sat_cast<size_t>(v);
}

// The stored rate must be the live one exactly.
bool rate_matches(const uint8_t* blob, double live)
{
    double r;
    std::memcpy(&r, blob + hx::kBlobHeader, sizeof r);
    return r == live;
}

}  // namespace

// ---- shared part --------------------------------------------------------------------------------

size_t ddc_s::block(const cf32* in, size_t n, cf32* out, size_t cap, bool ctrl, double u, uint32_t dinc)
{
    const float* lut = hx::lo_lut();
    const uint32_t step = lo.phase_inc + dinc;
    size_t w = 0;
    for (size_t done = 0; done < n;) {
        const size_t k = std::min(kChunk, n - done);
        if (w >= cap) {  // nothing more can be written: the oscillator still moves
            lo.phase = advance(lo.phase, step, n - done);
            break;
        }
        cf32* wk = work.data();
        lo.phase = hx::lo_mix_block(lut, lo.phase, step, in + done, wk, k);
        // a matched converter runs its timing-control path with u = 0 in the
        // fixed-rate form
        w += ctrl ? rc->process(wk, k, out + w, cap - w, true, u)
                  : rc->process(wk, k, out + w, cap - w, rc->matched(), 0.0);
        done += k;
    }
    return w;
}

size_t ddc_s::state_bytes() const { return hx::kBlobHeader + 8 + kLoBlob + RateConverter_state_bytes(rc.get()); }

void ddc_s::save(hx::BlobWriter& w, double rate) const
{
    w.put(rate);
    w.child(kLoBlob, [&](uint8_t* p) { hx::save_state(lo, p); });
    w.child(RateConverter_state_bytes(rc.get()), [&](uint8_t* p) { rc->save(p); });
}

void ddc_s::reset()
{
    lo_reset(&lo);
    rc->reset();
}

// ---- ddc ------------------------------------------------------------------------------------------

HX_EXPORT ddc_t* ddc_create(double freq, double rate)
{
    if (!(std::isfinite(rate) && rate > 0.0)) return nullptr;
    return make_ddc(RateConverter_create(0, rate), freq, false);
}

HX_EXPORT ddc_t* ddc_create_matched(int32_t pulse, uint64_t span, uint64_t bank_phases, double freq, double rate,
                                    double beta, double sps)
{
    if (pulse < 0 || pulse > 1 || !(std::isfinite(rate) && rate > 0.0)) return nullptr;
    return make_ddc(RateConverter_create_matched(1, uint32_t(pulse), span, bank_phases, rate, beta, sps), freq,
                    pulse == 0 && sps < 4.0);
}

HX_EXPORT void ddc_destroy(ddc_t* d) { delete d; }

HX_EXPORT void ddc_reset(ddc_t* d)
{
    if (d) d->reset();
}

HX_EXPORT size_t ddc_execute(ddc_t* d, const float* in, size_t n, float* out, size_t cap)
{
    if (!d || !in || !n) return 0;
    if (!out) cap = 0;
    return d->block(reinterpret_cast<const cf32*>(in), n, reinterpret_cast<cf32*>(out), cap, false, 0.0, 0);
}

HX_EXPORT size_t ddc_execute_ctrl(ddc_t* d, const float* in, size_t n, float* out, size_t cap, double u, double v)
{
    if (!d || !in || !n) return 0;
    if (!out) cap = 0;
    return d->block(reinterpret_cast<const cf32*>(in), n, reinterpret_cast<cf32*>(out), cap, true, u, dinc_of(v));
}

HX_EXPORT size_t ddc_execute_ctrl_push_tap2(ddc_t* d, float* out, size_t cap, float* mixed, int32_t* mixed_flag,
                                            float* tap, const float* x, double u, double v, int32_t* tap_flag)
{
    if (mixed_flag) *mixed_flag = 0;
    if (tap_flag) *tap_flag = 0;
    if (!d || !x) return 0;
    if (!out) cap = 0;
    return d->push_tap2(reinterpret_cast<cf32*>(out), cap, reinterpret_cast<cf32*>(mixed), mixed_flag,
                        reinterpret_cast<cf32*>(tap), cf32(x[0], x[1]), u, dinc_of(v), tap_flag);
}

HX_EXPORT size_t ddc_execute_ctrl_push_tap(ddc_t* d, float* out, size_t cap, float* mixed, int32_t* mixed_flag,
                                           const float* x, double u, double v)
{
    return ddc_execute_ctrl_push_tap2(d, out, cap, mixed, mixed_flag, nullptr, x, u, v, nullptr);
}

HX_EXPORT size_t ddc_execute_ctrl_push(ddc_t* d, float* out, size_t cap, const float* x, double u, double v)
{
    return ddc_execute_ctrl_push_tap2(d, out, cap, nullptr, nullptr, nullptr, x, u, v, nullptr);
}

HX_EXPORT size_t ddc_execute_max_out(const ddc_t* d, size_t n)
{
    if (!d) return 0;
    return std::max(n, RateConverter_execute_max_out(d->rc.get(), n));
}

HX_EXPORT size_t ddc_execute_ctrl_max_out(const ddc_t* d, size_t n)
{
    if (!d) return 0;
    const double rate = d->rc->rate;
    size_t b = std::max(n, RateConverter_execute_ctrl_max_out(d->rc.get(), n, 0.0));
    if (rate > 1.0) b = std::max(b, up_bound(n, rate));
    return b;
}

HX_EXPORT size_t ddc_execute_ctrl_push_max_out(const ddc_t* d)
{
    if (!d) return 0;
    const double rate = d->rc->rate;
    return rate > 1.0 ? sat_add(hx::sat_cast<size_t>(rate), 2) : 3;
}

HX_GETTER(ddc, ddc_t, double, norm_freq, lo_get_norm_freq(&o->lo))
HX_GETTER(ddc, ddc_t, double, rate, o->rc->rate)
HX_GETTER(ddc, ddc_t, double, bank_sps, RateConverter_get_bank_sps(o->rc.get()))
HX_GETTER(ddc, ddc_t, int32_t, narrow_pulse, o->narrow_pulse)
HX_GETTER(ddc, ddc_t, int32_t, clipped, RateConverter_get_clipped(o->rc.get()))
HX_GETTER(ddc, ddc_t, uint32_t, phase, o->lo.phase)

HX_EXPORT void ddc_set_norm_freq(ddc_t* d, double f)
{
    if (d) lo_set_norm_freq(&d->lo, f);
}

HX_EXPORT int ddc_set_telemetry(ddc_t* d, hx_tlm_t* tlm, const char* prefix, int32_t decim)
{
    return d ? RateConverter_set_telemetry(d->rc.get(), tlm, prefix, decim) : HX_EBLOB;
}

HX_EXPORT size_t ddc_state_bytes(const ddc_t* d) { return d ? d->state_bytes() : 0; }

HX_EXPORT void ddc_get_state(const ddc_t* d, void* dst)
{
    if (!d || !dst) return;
    const size_t s = d->state_bytes();
    hx::BlobWriter w(dst, s);
    w.header(ddc_s::kTag, s);
    d->save(w, d->rc->rate);
}

namespace {

// Checks the oscillator's sub-blob at p and the converter's after it, then
// applies the converter (all or nothing) and the oscillator.
int restore_lo_rc(ddc_s& d, const uint8_t* p)
{
    // any phase word is a valid oscillator state: the header is the check
    if (!hx::blob_header_ok(p, kLoBlob, lo_t::kTag)) return HX_EBLOB;
    if (d.rc->restore(p + kLoBlob) != HX_OK) return HX_EBLOB;
    return hx::restore_state(d.lo, p) == HX_OK ? HX_OK : HX_EBLOB;
}

}  // namespace

HX_EXPORT int ddc_set_state(ddc_t* d, const void* blob)
{
    if (!d || !blob) return HX_EBLOB;
    const uint8_t* p = static_cast<const uint8_t*>(blob);
    if (!hx::blob_header_ok(blob, d->state_bytes(), ddc_s::kTag) || !rate_matches(p, d->rc->rate)) return HX_EBLOB;
    return restore_lo_rc(*d, p + hx::kBlobHeader + 8);
}

HX_EXPORT size_t ddc_run(ddc_t* d, const void* state_in, void* state_out, const float* in, size_t n, float* out,
                         size_t cap)
{
    if (!d) return 0;
    if (state_in) {
        if (ddc_set_state(d, state_in) != HX_OK) return 0;
    } else {
        d->reset();
    }
    const size_t got = ddc_execute(d, in, n, out, cap);
    if (state_out) ddc_get_state(d, state_out);
    return got;
}

// ---- ddcr -----------------------------------------------------------------------------------------

namespace {

bool ddcr_rate_ok(double rate) { return std::isfinite(rate) && rate > 0.0 && rate < 0.5; }

// The half-band stage over a block of real samples in pieces of at most
// 2 kChunk, each piece's complex output mixed and converted: half-band
// output goes to the front of the work buffer, which the mixing overwrites
// in place.
size_t ddcr_block(ddcr_s& r, const float* in, size_t n, cf32* out, size_t cap, bool ctrl, double u, uint32_t dinc)
{
    size_t w = 0;
    const size_t piece = 2 * ddc_s::kChunk;
    for (size_t done = 0; done < n;) {
        const size_t k = std::min(piece, n - done);
        cf32* wk = r.d.work.data();
        const size_t m = r.hb->execute(in + done, k, wk, ddc_s::kChunk + 2);
        done += k;
        if (m == 0) continue;
        // the block form mixes from the work buffer into itself
        w += r.d.block(wk, m, out + w, cap > w ? cap - w : 0, ctrl, u, dinc);
    }
    return w;
}

}  // namespace

HX_EXPORT ddcr_t* ddcr_create(double freq, double rate)
{
    if (!ddcr_rate_ok(rate)) return nullptr;
    return make_ddcr(RateConverter_create(0, 2.0 * rate), freq, rate, false);
}

HX_EXPORT ddcr_t* ddcr_create_matched(int32_t pulse, uint64_t span, uint64_t bank_phases, double freq, double rate,
                                      double beta, double sps)
{
    if (pulse < 0 || pulse > 1 || !ddcr_rate_ok(rate)) return nullptr;
    return make_ddcr(RateConverter_create_matched(1, uint32_t(pulse), span, bank_phases, 2.0 * rate, beta, sps), freq,
                     rate, pulse == 0 && sps < 4.0);
}

HX_EXPORT void ddcr_destroy(ddcr_t* d) { delete d; }

HX_EXPORT void ddcr_reset(ddcr_t* d)
{
    if (!d) return;
    d->hb->reset();
    d->d.reset();
}

HX_EXPORT size_t ddcr_execute(ddcr_t* d, const float* in, size_t n, float* out, size_t cap)
{
    if (!d || !in || !n) return 0;
    if (!out) cap = 0;
    return ddcr_block(*d, in, n, reinterpret_cast<cf32*>(out), cap, false, 0.0, 0);
}

HX_EXPORT size_t ddcr_execute_ctrl(ddcr_t* d, const float* in, size_t n, float* out, size_t cap, double u, double v)
{
    if (!d || !in || !n) return 0;
    if (!out) cap = 0;
    return ddcr_block(*d, in, n, reinterpret_cast<cf32*>(out), cap, true, u, dinc_of(v));
}

HX_EXPORT size_t ddcr_execute_ctrl_push_tap2(ddcr_t* d, float* out, size_t cap, float* mixed, int32_t* mixed_flag,
                                             float* tap, float x, double u, double v, int32_t* tap_flag)
{
    if (mixed_flag) *mixed_flag = 0;
    if (tap_flag) *tap_flag = 0;
    if (!d) return 0;
    if (!out) cap = 0;
    return d->push_tap2(reinterpret_cast<cf32*>(out), cap, reinterpret_cast<cf32*>(mixed), mixed_flag,
                        reinterpret_cast<cf32*>(tap), x, u, dinc_of(v), tap_flag);
}

HX_EXPORT size_t ddcr_execute_ctrl_push_tap(ddcr_t* d, float* out, size_t cap, float* mixed, int32_t* mixed_flag,
                                            float x, double u, double v)
{
    return ddcr_execute_ctrl_push_tap2(d, out, cap, mixed, mixed_flag, nullptr, x, u, v, nullptr);
}

HX_EXPORT size_t ddcr_execute_ctrl_push(ddcr_t* d, float* out, size_t cap, float x, double u, double v)
{
    return ddcr_execute_ctrl_push_tap2(d, out, cap, nullptr, nullptr, nullptr, x, u, v, nullptr);
}

// The converter's bound on the complex samples the half-band stage can yield
// (at most n / 2 + 1), never below n.
HX_EXPORT size_t ddcr_execute_max_out(const ddcr_t* d, size_t n)
{
    if (!d) return 0;
    return std::max(n, RateConverter_execute_max_out(d->d.rc.get(), n / 2 + 1));
}

HX_EXPORT size_t ddcr_execute_ctrl_max_out(const ddcr_t* d, size_t n)
{
    if (!d) return 0;
    return std::max(n, RateConverter_execute_ctrl_max_out(d->d.rc.get(), n / 2 + 1, 0.0));
}

HX_EXPORT size_t ddcr_execute_ctrl_push_max_out(const ddcr_t* d) { return d ? 3 : 0; }

HX_GETTER(ddcr, ddcr_t, double, norm_freq, lo_get_norm_freq(&o->d.lo))
HX_GETTER(ddcr, ddcr_t, double, rate, o->rate)
HX_GETTER(ddcr, ddcr_t, double, bank_sps, RateConverter_get_bank_sps(o->d.rc.get()))
HX_GETTER(ddcr, ddcr_t, int32_t, narrow_pulse, o->d.narrow_pulse)
HX_GETTER(ddcr, ddcr_t, int32_t, clipped, RateConverter_get_clipped(o->d.rc.get()))
HX_GETTER(ddcr, ddcr_t, uint32_t, phase, o->d.lo.phase)

HX_EXPORT void ddcr_set_norm_freq(ddcr_t* d, double f)
{
    if (d) lo_set_norm_freq(&d->d.lo, f);
}

HX_EXPORT int ddcr_set_telemetry(ddcr_t* d, hx_tlm_t* tlm, const char* prefix, int32_t decim)
{
    return d ? RateConverter_set_telemetry(d->d.rc.get(), tlm, prefix, decim) : HX_EBLOB;
}

HX_EXPORT size_t ddcr_state_bytes(const ddcr_t* d)
{
    return d ? d->d.state_bytes() + d->hb->state_bytes() : 0;
}

HX_EXPORT void ddcr_get_state(const ddcr_t* d, void* dst)
{
    if (!d || !dst) return;
    const size_t s = ddcr_state_bytes(d);
    hx::BlobWriter w(dst, s);
    w.header(ddcr_s::kTag, s);
    w.put(d->rate);
    w.child(d->hb->state_bytes(), [&](uint8_t* p) { hx::save_state(*d->hb, p); });
    w.child(kLoBlob, [&](uint8_t* p) { hx::save_state(d->d.lo, p); });
    w.child(RateConverter_state_bytes(d->d.rc.get()), [&](uint8_t* p) { d->d.rc->save(p); });
}

HX_EXPORT int ddcr_set_state(ddcr_t* d, const void* blob)
{
    if (!d || !blob) return HX_EBLOB;
    const uint8_t* p = static_cast<const uint8_t*>(blob);
    if (!hx::blob_header_ok(blob, ddcr_state_bytes(d), ddcr_s::kTag) || !rate_matches(p, d->rate)) return HX_EBLOB;
    const uint8_t* hb = p + hx::kBlobHeader + 8;
    if (!hx::check_state(*d->hb, hb)) return HX_EBLOB;
    if (restore_lo_rc(d->d, hb + d->hb->state_bytes()) != HX_OK) return HX_EBLOB;
    return hx::restore_state(*d->hb, hb) == HX_OK ? HX_OK : HX_EBLOB;
}

HX_EXPORT size_t ddcr_run(ddcr_t* d, const void* state_in, void* state_out, const float* in, size_t n, float* out,
                          size_t cap)
{
    if (!d) return 0;
    if (state_in) {
        if (ddcr_set_state(d, state_in) != HX_OK) return 0;
    } else {
        ddcr_reset(d);
    }
    const size_t got = ddcr_execute(d, in, n, out, cap);
    if (state_out) ddcr_get_state(d, state_out);
    return got;
}
