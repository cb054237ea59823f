// Rate synchroniser loop and the stand-alone rate synchroniser.
#include "ratesync_core.h"

#include <algorithm>
#include <cmath>
#include <new>

using hx::cf32;

namespace {

// Five doubles (40 bytes), five 64-bit counters (40), five history samples (40), the previous
// symbol (8) and two 32-bit words (8) add up to 136.
constexpr size_t kLoopPayload = 136;  // fields before the loop filter's blob

// The upper limit keeps sps / 2 + 1 within the five history entries: sps 9 has its mid sample at
// hist[4], the last one.
inline bool loop_sps_ok(uint64_t sps) { return sps >= 2 && sps <= ratesync_loop_s::kMaxSps; }

// The dynamic part of the loop, as the blob carries it.
struct LoopDyn {
    // The widest fields come first, so the struct has no padding and can be copied to and from a
    // blob as raw bytes. Settings such as sps, ted_gain and lock_window are not carried, so a blob
    // only makes sense in a loop configured like the one that saved it.
    double ctrl, error, sps_est, lock_acc, lock_stat;
    uint64_t primed, warmup, sample_count, hist_fill, lock_count;
    cf32 hist[5];
    cf32 prev;
    uint32_t cnt, locked;
};
// A reordered or resized field would silently change the meaning of saved blobs, so the layout is
// pinned at compile time.
static_assert(offsetof(LoopDyn, primed) == 40 && offsetof(LoopDyn, hist) == 80 && offsetof(LoopDyn, prev) == 120 &&
                  offsetof(LoopDyn, cnt) == 128 && offsetof(LoopDyn, locked) == 132 && sizeof(LoopDyn) == kLoopPayload,
              "rate synchroniser loop blob layout");

LoopDyn dyn_of(const ratesync_loop_s& l)
{
    LoopDyn d{};
    d.ctrl = l.ctrl;
    d.error = l.error;
    d.sps_est = l.sps_est;
    d.lock_acc = l.lock_acc;
    d.lock_stat = l.lock_stat;
    // Folded to 0 or 1, because loop_check refuses anything larger.
    d.primed = uint64_t(l.primed != 0);
    d.warmup = l.warmup;
    d.sample_count = l.sample_count;
    d.hist_fill = l.hist_fill;
    d.lock_count = l.lock_count;
    std::copy(l.hist, l.hist + 5, d.hist);
    d.prev = l.prev;
    d.cnt = l.ld.cnt;
    d.locked = l.ld.locked;
    return d;
}

// Checks a loop blob against the loop l; fills *d and *lf when it is whole.
bool loop_check(const ratesync_loop_s& l, const void* blob, LoopDyn* d, loop_filter_t* lf)
{
    // The header check comes before any payload read. *d and *lf can be partly filled when a later
    // check fails, so callers pass locals and use them only after true.
    if (!hx::blob_header_ok(blob, ratesync_loop_s::kStateBytes, ratesync_loop_s::kTag)) return false;
    const uint8_t* p = static_cast<const uint8_t*>(blob) + hx::kBlobHeader;
    std::memcpy(d, p, sizeof *d);
    const uint8_t* f = p + kLoopPayload;
    if (!hx::blob_header_ok(f, loop_filter_t::kStateBytes, loop_filter_t::kTag)) return false;
    *lf = l.lf;
    hx::BlobReader r(f + hx::kBlobHeader, loop_filter_t::kStateBytes - hx::kBlobHeader);
    // The ranges tested next protect array indexing and counting in the step: hist_fill may reach
    // sps / 2 + 1 (3 for sps 4) and warmup at most taps + 1, the value a reset gives it.
    if (!l.lf.load(r, *lf) || !r.done()) return false;
    // the filter keeps t_update 1, as every design of the loop does
    return lf->t_update == 1.0 && d->primed <= 1 && d->locked <= 1 && d->hist_fill <= l.sps / 2 + 1 &&
           d->hist_fill <= 5 && d->warmup <= l.taps + 1;
}

// Cannot fail and checks nothing, so d and lf must have passed loop_check against this same loop.
// Settings outside the blob keep their present values.
void loop_apply(ratesync_loop_s& l, const LoopDyn& d, const loop_filter_t& lf)
{
    l.ctrl = d.ctrl;
    l.error = d.error;
    l.sps_est = d.sps_est;
    l.lock_acc = d.lock_acc;
    l.lock_stat = d.lock_stat;
    l.primed = int32_t(d.primed);
    l.warmup = d.warmup;
    l.sample_count = d.sample_count;
    l.hist_fill = d.hist_fill;
    l.lock_count = d.lock_count;
    std::copy(d.hist, d.hist + 5, l.hist);
    l.prev = d.prev;
    l.ld.cnt = d.cnt;
    l.ld.locked = d.locked;
    l.lf = lf;
    l.bn = lf.bn;  // the loop's own design values follow the restored filter
    l.zeta = lf.zeta;
}

}  // namespace

// ---- loop ---------------------------------------------------------------------------------------

HX_EXPORT int ratesync_loop_init(ratesync_loop_t* l, uint64_t sps, int32_t ted, double in_sps, double bn, double zeta)
{
    if (!l) return HX_EINVAL;
    loop_filter_t lf{};
    // The filter is designed into a local, so the outcome is known before *l is overwritten. The
    // overwrite also clears any cascade and telemetry binding, which must therefore be made after
    // init.
    const bool ok = loop_sps_ok(sps) && std::isfinite(in_sps) && in_sps > 0.0 &&
                    loop_filter_design(&lf, bn, zeta, 1.0) == HX_OK;
    *l = ratesync_loop_s{};
    // Stays 1 until ratesync_loop_bind_cascade finds a usable detector slope.
    l->ted_gain = 1.0;
    l->lock_window = 133;
    // One look above the threshold declares lock and eight below it drop lock; the counts give the
    // hysteresis, as both thresholds are equal.
    lockdet_init(&l->ld, 1, 8, 0.311, 0.311);
    if (!ok) {
        // unbound and unusable: sps 0 never produces a symbol
        l->in_sps = 1.0;
        loop_filter_design(&l->lf, 0.0, 1.0, 1.0);
        l->bn = 0.0;
        l->zeta = 1.0;
        ratesync_loop_reset(l);
        return HX_EINVAL;
    }
    l->sps = sps;
    l->ted = ted;
    l->in_sps = in_sps;
    l->lf = lf;
    l->bn = bn;
    l->zeta = zeta;
    // Has to follow the assignment of in_sps, which the reset copies into sps_est.
    ratesync_loop_reset(l);
    return HX_OK;
}

// Clears the running state only: design, detector gain, lock settings, cascade and telemetry
// binding survive.
HX_EXPORT void ratesync_loop_reset(ratesync_loop_t* l)
{
    if (!l) return;
    l->lf.integ = 0.0;
    l->primed = 0;
    l->ctrl = l->error = 0.0;
    l->sample_count = 0;
    l->hist_fill = 0;
    for (auto& h : l->hist) h = {};
    l->prev = {};
    l->lock_acc = 0.0;
    l->lock_count = 0;
    l->lock_stat = 0.0;
    l->sps_est = l->in_sps;
    l->ld.reset();
    // The next taps + 1 resampler outputs yield no symbol, though they still enter the history;
    // with 32 taps that is 33 outputs.
    l->warmup = l->taps + 1;
}

// Gives the loop the steered resampler's length and rate. The rate scales every control value, so
// while it is 0, as after init, ctrl stays 0. The resampler pointer is dropped, and with it the
// source of the mu probe, which then reads 0.
HX_EXPORT void ratesync_loop_set_cascade(ratesync_loop_t* l, uint64_t taps, double rate)
{
    if (!l) return;
    l->taps = taps;
    l->rate = rate;
    l->warmup = taps + 1;
    l->rs = nullptr;
}

HX_EXPORT void ratesync_loop_bind_cascade(ratesync_loop_t* l, RateConverter_t* rc)
{
    if (!l || !rc || l->sps == 0) return;
    resamp_s* r = rc->final_resampler();
    // Without a final resampler the rate becomes 0, which pins the control value at 0.
    ratesync_loop_set_cascade(l, r ? rc->final_resampler_taps() : 0, r ? rc->final_resampler_rate() : 0.0);
    // Set after ratesync_loop_set_cascade, which clears it. The pointer is borrowed from the
    // converter, so the converter must outlive its use here.
    l->rs = r;
    const int32_t pulse = rc->get_pulse();
    if (pulse == RateConverter_s::kIandD || pulse == RateConverter_s::kRrc) {
        const uint64_t span = rc->get_span();
        const double s =
            symsync_ted_slope(l->ted, pulse, span > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(span), rc->get_beta());
        // Dividing by the slope gives the detector unit gain near lock, so bn and zeta mean the
        // same for each pulse: a slope of 2 gives 0.5. A zero or non-finite slope leaves the
        // earlier gain in place.
        if (s > 0.0 && std::isfinite(s)) l->ted_gain = 1.0 / s;
    }
}

HX_EXPORT int ratesync_loop_configure(ratesync_loop_t* l, double bn, double zeta)
{
    return loop_filter_retune(l, bn, zeta);
}

HX_EXPORT void ratesync_loop_configure_lock_raw(ratesync_loop_t* l, uint64_t lock_window, uint32_t n_up,
                                                uint32_t n_down, double up_thresh, double down_thresh)
{
    if (!l) return;
    // A window of 0 is taken as 1. The partial sums are cleared below because they were gathered
    // under the old window.
    l->lock_window = std::max<uint64_t>(1, lock_window);
    lockdet_init(&l->ld, n_up, n_down, up_thresh, down_thresh);
    l->lock_acc = 0.0;
    l->lock_count = 0;
    l->lock_stat = 0.0;
    l->ld.reset();
}

HX_EXPORT int ratesync_loop_set_telemetry(ratesync_loop_t* l, hx_tlm_t* tlm, const char* prefix, int32_t decim)
{
    // The position of a name is the probe number that ratesync_loop_flush_inline emits, so both
    // lists must change together.
    static constexpr const char* kNames[6] = {"e", "ctrl", "rate", "lock", "locked", "mu"};
    return !l ? HX_EBLOB : l->tlm.attach(tlm, prefix, "sync", kNames, decim);
}

// The step itself emits nothing; whoever drives the loop decides when to flush, as ratesync_steps
// does after an input that gave a symbol.
HX_EXPORT void ratesync_loop_tlm_flush(ratesync_loop_t* l)
{
    if (l) ratesync_loop_flush_inline(l);
}

HX_EXPORT int32_t ratesync_loop_step(ratesync_loop_t* l, const float* z, float* y)
{
    if (!l || !z) return 0;
    cf32 s;
    if (!ratesync_loop_step_inline(l, cf32(z[0], z[1]), &s)) return 0;
    // y may be null: the loop has already advanced and the return value still reports the symbol.
    if (y) {
        y[0] = s.real();
        y[1] = s.imag();
    }
    return 1;
}

HX_EXPORT size_t ratesync_loop_state_bytes(const ratesync_loop_t* l) { return l ? ratesync_loop_s::kStateBytes : 0; }

HX_EXPORT void ratesync_loop_get_state(const ratesync_loop_t* l, void* dst)
{
    if (!l || !dst) return;
    // dst must hold kStateBytes. The order of header, dynamic fields and filter blob is the one
    // loop_check reads back.
    hx::BlobWriter w(dst, ratesync_loop_s::kStateBytes);
    w.header(ratesync_loop_s::kTag, ratesync_loop_s::kStateBytes);
    const LoopDyn d = dyn_of(*l);
    w.put(d);
    w.child(loop_filter_t::kStateBytes, [&](uint8_t* p) { hx::save_state(l->lf, p); });
}

HX_EXPORT int ratesync_loop_set_state(ratesync_loop_t* l, const void* blob)
{
    if (!l || !blob) return HX_EBLOB;
    LoopDyn d;
    loop_filter_t lf;
    // Check first, apply second: a refused blob leaves the loop exactly as it was.
    if (!loop_check(*l, blob, &d, &lf)) return HX_EBLOB;
    loop_apply(*l, d, lf);
    return HX_OK;
}

HX_EXPORT size_t ratesync_loop_record_bytes(void) { return sizeof(ratesync_loop_s); }

// ---- ratesync ------------------------------------------------------------------------------------

struct ratesync_s {
    static constexpr hx::BlobTag kTag{{'R', 'A', 'T', 'S'}, 2};

    RateConverter_s* rc = nullptr;
    // Its rs points into the converter above, so the two live and die together.
    ratesync_loop_s loop{};
    uint32_t pulse = 0;
    uint64_t span = 0;
    double beta = 0.0;
    uint64_t bank_phases = 0;
    // Neither a reset nor the state blob touches this count.
    uint64_t dropped = 0;

    // Releasing the converter here also covers ratesync_create's early return after a failed loop
    // init.
    ~ratesync_s() { RateConverter_destroy(rc); }
    size_t state_bytes() const { return hx::kBlobHeader + RateConverter_state_bytes(rc) + ratesync_loop_s::kStateBytes; }
};

namespace {

// v & (v - 1) clears the lowest set bit: 8 & 7 is 0, while 12 & 11 leaves 8. Zero is excluded
// separately.
bool pow2(uint64_t v) { return v && !(v & (v - 1)); }

}  // namespace

HX_EXPORT ratesync_t* ratesync_create(uint32_t pulse, uint64_t span, uint64_t sps, uint64_t bank_phases, uint32_t ted,
                                      double in_sps, double beta, double bn, double zeta)
{
    double kp, ki;
    // An even sps puts the mid sample exactly sps / 2 outputs before the symbol, and in_sps >= sps
    // keeps the converter's rate at or below 1. The gains are computed only to test bn and zeta
    // before allocating. Negated range tests also refuse NaN.
    if (!(beta >= 0.0 && beta <= 1.0) || sps < 2 || sps > 8 || (sps & 1) || span == 0 || bank_phases < 2 ||
        !pow2(bank_phases) || pulse > 1 || ted > 1 || !(std::isfinite(in_sps) && in_sps >= double(sps)) ||
        !loop_filter_gains(bn, zeta, 1.0, &kp, &ki))
        return nullptr;
    auto rs = hx::try_make<ratesync_s>();
    if (!rs) return nullptr;
    // The nominal rate turns in_sps input samples per symbol into sps outputs: 10 in and 4 out
    // give 0.4.
    rs->rc = RateConverter_create_matched(1, pulse, span, bank_phases, double(sps) / in_sps, beta, double(sps));
    if (!rs->rc) return nullptr;
    rs->pulse = pulse;
    rs->span = span;
    rs->beta = beta;
    rs->bank_phases = bank_phases;
    if (ratesync_loop_init(&rs->loop, sps, int32_t(ted), in_sps, bn, zeta) != HX_OK) return nullptr;
    // Must come after the init, which would wipe the taps, rate and detector gain set here.
    ratesync_loop_bind_cascade(&rs->loop, rs->rc);
    return rs.release();
}

HX_EXPORT void ratesync_destroy(ratesync_t* rs) { delete rs; }

HX_EXPORT void ratesync_reset(ratesync_t* rs)
{
    if (!rs) return;
    // Both halves restart together, since the loop's warm-up counts outputs of a freshly cleared
    // converter.
    RateConverter_reset(rs->rc);
    ratesync_loop_reset(&rs->loop);
}

HX_EXPORT size_t ratesync_steps(ratesync_t* rs, const float* in, size_t n, float* out, size_t cap)
{
    if (!rs || !in || !n) return 0;
    // Without an output buffer the loop still tracks, and each symbol counts as dropped.
    if (!out) cap = 0;
    const cf32* x = reinterpret_cast<const cf32*>(in);
    cf32* y = reinterpret_cast<cf32*>(out);
    ratesync_loop_s& l = rs->loop;
    size_t w = 0;
    cf32 tmp[4];
    for (size_t i = 0; i < n; ++i) {
        // ctrl is read once per input, so a correction computed from these outputs first acts on
        // the next input.
        const size_t m = rs->rc->push(tmp, 4, nullptr, nullptr, x[i], l.ctrl);
        bool any = false;
        for (size_t k = 0; k < m; ++k) {
            cf32 s;
            if (!ratesync_loop_step_inline(&l, tmp[k], &s)) continue;
            any = true;
            if (w < cap) y[w++] = s;
            else rs->dropped += 1;
        }
        // One flush per input, even when it gave two symbols; the probes then show the later one.
        if (any) ratesync_loop_flush_inline(&l);
    }
    return w;
}

HX_EXPORT size_t ratesync_steps_max_out(const ratesync_t*) { return 0; }

HX_EXPORT int ratesync_configure(ratesync_t* rs, double bn, double zeta)
{
    return rs ? ratesync_loop_configure(&rs->loop, bn, zeta) : HX_EINVAL;
}

HX_EXPORT int ratesync_set_bn(ratesync_t* rs, double bn)
{
    // Reuses the stored damping, which loop_apply keeps equal to the restored filter's.
    return rs ? ratesync_loop_configure(&rs->loop, bn, rs->loop.zeta) : HX_EINVAL;
}

HX_EXPORT void ratesync_configure_lock_raw(ratesync_t* rs, uint64_t lock_window, uint32_t n_up, uint32_t n_down,
                                           double up_thresh, double down_thresh)
{
    if (rs) ratesync_loop_configure_lock_raw(&rs->loop, lock_window, n_up, n_down, up_thresh, down_thresh);
}

// The rate getter reports input samples per symbol, held within 0.5 to 1.5 times in_sps, while
// ctrl already includes the resampler's rate.
HX_GETTER(ratesync, ratesync_t, double, bn, o->loop.bn)
HX_GETTER(ratesync, ratesync_t, double, timing_error, o->loop.error)
HX_GETTER(ratesync, ratesync_t, double, rate, o->loop.sps_est)
HX_GETTER(ratesync, ratesync_t, double, ctrl, o->loop.ctrl)
HX_GETTER(ratesync, ratesync_t, double, lock_stat, o->loop.lock_stat)
HX_GETTER(ratesync, ratesync_t, int32_t, locked, o->loop.ld.locked)
HX_GETTER(ratesync, ratesync_t, int32_t, clipped, RateConverter_get_clipped(o->rc))
HX_GETTER(ratesync, ratesync_t, uint64_t, dropped, o->dropped)

HX_EXPORT RateConverter_t* ratesync_get_converter(ratesync_t* rs) { return rs ? rs->rc : nullptr; }

HX_EXPORT int ratesync_set_telemetry(ratesync_t* rs, hx_tlm_t* tlm, const char* prefix, int32_t decim)
{
    return rs ? ratesync_loop_set_telemetry(&rs->loop, tlm, prefix, decim) : HX_EBLOB;
}

HX_EXPORT size_t ratesync_state_bytes(const ratesync_t* rs) { return rs ? rs->state_bytes() : 0; }

HX_EXPORT void ratesync_get_state(const ratesync_t* rs, void* dst)
{
    if (!rs || !dst) return;
    const size_t s = rs->state_bytes();
    hx::BlobWriter w(dst, s);
    w.header(ratesync_s::kTag, s);
    w.child(RateConverter_state_bytes(rs->rc), [&](uint8_t* p) { rs->rc->save(p); });
    w.child(ratesync_loop_s::kStateBytes, [&](uint8_t* p) { ratesync_loop_get_state(&rs->loop, p); });
}

// Both children are checked before either is applied: the loop's blob
// first, then the converter (which applies all or nothing), then the loop.
HX_EXPORT int ratesync_set_state(ratesync_t* rs, const void* blob)
{
    if (!rs || !blob) return HX_EBLOB;
    if (!hx::blob_header_ok(blob, rs->state_bytes(), ratesync_s::kTag)) return HX_EBLOB;
    const uint8_t* p = static_cast<const uint8_t*>(blob) + hx::kBlobHeader;
    // The converter's blob size depends on its configuration; the header check above has already
    // tied the total to this object, so this offset lies inside the blob.
    const uint8_t* lp = p + RateConverter_state_bytes(rs->rc);
    LoopDyn d;
    loop_filter_t lf;
    if (!loop_check(rs->loop, lp, &d, &lf)) return HX_EBLOB;
    const int r = rs->rc->restore(p);
    if (r != HX_OK) return r;
    loop_apply(rs->loop, d, lf);
    return HX_OK;
}
