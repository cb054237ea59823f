// M-PSK receiver and its loop block.
#include "mpsk_receiver_core.h"

#include <algorithm>
#include <cmath>

using hx::cf32;

namespace {

// Turns the carrier filter's radians into cycles: create() divides it by the oscillator samples
// per symbol to get freq_scale.
constexpr double kInvTwoPi = 0.15915494309189535;
constexpr double kDefaultZeta = 0.7071067811865476;
constexpr size_t kLoopPayload = 64;  // fields before the timing loop's blob
constexpr size_t kRslpBytes = ratesync_loop_s::kStateBytes;
constexpr size_t kLpflBytes = loop_filter_t::kStateBytes;
// By the layout in the header this is 16 + 64 + 216 + 64 = 360 bytes. A child blob that changes
// size stops the build here, before loop_check could read at a shifted offset.
static_assert(hx::kBlobHeader + kLoopPayload + kRslpBytes + kLpflBytes == mpsk_rx_s::kStateBytes,
              "M-PSK loop block blob layout");

// v & (v - 1) clears the lowest set bit: 64 & 63 is 0, while 48 & 47 leaves 32. Zero is excluded
// explicitly, but 1 passes.
bool pow2(uint64_t v) { return v && !(v & (v - 1)); }

// The dynamic fields of the loop block as its blob carries them.
struct LoopDyn {
    // Field order is the blob's byte order, since the struct is copied whole in both directions.
    double f_corr, last_error, lock;
    int64_t sym_count;
    // Widened to 64 bits so that the struct has no padding; the two 32-bit fields at the end fill
    // the last eight bytes together.
    uint64_t diff_have, diff_prev;
    // -1 until the first lock, afterwards the index of the symbol that reached it.
    int64_t lock_time;
    uint32_t cnt, locked;
};
static_assert(sizeof(LoopDyn) == kLoopPayload && offsetof(LoopDyn, lock_time) == 48 && offsetof(LoopDyn, cnt) == 56,
              "M-PSK loop block payload");

// A checked loop block, ready to apply.
struct LoopImage {
    LoopDyn d;
    // A full loop with its configuration, not just the blob's fields, so it can replace the live
    // one in a single assignment.
    ratesync_loop_s timing;
    loop_filter_t lf;
};

// Checks a loop block blob against l without touching l.
bool loop_check(const mpsk_rx_s& l, const void* blob, LoopImage* im)
{
    if (!hx::blob_header_ok(blob, mpsk_rx_s::kStateBytes, mpsk_rx_s::kTag)) return false;
    const uint8_t* p = static_cast<const uint8_t*>(blob) + hx::kBlobHeader;
    // Copied rather than cast, because the caller's blob need not be aligned for doubles.
    std::memcpy(&im->d, p, sizeof im->d);
    const LoopDyn& d = im->d;
    // The ranges are those the symbol step can produce. It stores sym_count in lock_time before
    // incrementing, so a lock on the first symbol gives 0 and 1, and lock_time stays below
    // sym_count. A label index is masked with m - 1, so index 5 from an 8-PSK blob is refused by a
    // QPSK loop.
    if (!(std::isfinite(d.f_corr) && std::isfinite(d.last_error) && std::isfinite(d.lock)) || d.sym_count < 0 ||
        d.lock_time < -1 || (d.lock_time >= 0 && d.lock_time >= d.sym_count) || d.diff_have > 1 ||
        d.diff_prev >= uint64_t(l.m) || d.locked > 1)
        return false;
    // Restoring into copies means that a failure in the second child still leaves the live timing
    // loop as it was.
    im->timing = l.timing;
    if (ratesync_loop_set_state(&im->timing, p + kLoopPayload) != HX_OK) return false;
    im->lf = l.lf;
    const uint8_t* f = p + kLoopPayload + kRslpBytes;
    if (hx::restore_state(im->lf, f) != HX_OK) return false;
    // The carrier filter steps once per symbol and is designed for an update period of 1, so a
    // filter blob with another period does not belong here.
    return im->lf.t_update == 1.0;
}

// Has no failure path, so callers must pass an image that loop_check accepted for this same l. The
// order m, the lock thresholds and the differential flag are left as configured.
void loop_apply(mpsk_rx_s& l, const LoopImage& im)
{
    l.timing = im.timing;  // a copy of l's own loop with the blob applied
    l.lf = im.lf;
    // Keeps the block's own copy of the bandwidth equal to that of the restored filter.
    l.bn_carrier = im.lf.bn;
    // The setter also rebuilds dinc, which the blob does not carry; assigning f_corr alone would
    // leave the oscillator stepping by the old increment.
    mpsk_rx_set_fcorr(&l, im.d.f_corr);
    l.last_error = im.d.last_error;
    l.lock = im.d.lock;
    l.sym_count = im.d.sym_count;
    l.diff_have = int32_t(im.d.diff_have);
    l.diff_prev = uint32_t(im.d.diff_prev);
    l.lock_time = im.d.lock_time;
    l.ld.cnt = im.d.cnt;
    l.ld.locked = im.d.locked;
}

// Symbols a call on n inputs can yield: the resampler's rate stays within
// [2/3, 2] of nominal (sps is in input samples, real or complex).
size_t symbol_bound(const mpsk_receiver_s* rx, size_t n)
{
    // For n = 1000 and sps = 4 this is ceil(500) + 4 = 504. The arithmetic is in double so that 2
    // n cannot wrap, and the cast saturates for a huge n.
    const double v = std::ceil(2.0 * double(n) / rx->loops.sps) + 4.0;
    return hx::sat_cast<size_t>(v);
}

// Saturates so that an overflowing bound comes out as SIZE_MAX and not as a small wrapped number
// that a caller would take for a buffer size.
size_t sat_mul(size_t a, size_t b)
{
    size_t r;
    return hx::mul_ok(a, b, &r) ? r : SIZE_MAX;
}

// The oscillator frequency that removes a carrier at f (cycles per input
// sample): -f, or for real input the half-band stage's image -(2 f + 0.5).
double lo_freq_for(bool real_input, double f) { return real_input ? -(2.0 * f + 0.5) : -f; }

// Shared by the complex and real constructors. Parameters are checked and defaulted before
// anything is allocated; zero selects the default for m_out, zeta, bank_phases, bn_agc_ratio and
// lock_thresh. Returns null on failure.
mpsk_receiver_t* create(bool real_input, int32_t m, int64_t m_out, uint32_t pulse, int32_t span,
                        int32_t differential, uint64_t bank_phases, double sps, double beta, double bn_carrier,
                        double zeta, double bn_timing, double lock_thresh, double freq, double bn_agc_ratio,
                        uint64_t agc)
{
    if ((m != 2 && m != 4 && m != 8) || pulse > 1) return nullptr;
    if (!(std::isfinite(sps) && sps > 0.0)) return nullptr;
    if (m_out == 0) {
        // Picks the largest even m_out up to 8 that the input rate supports: complex sps = 5 gives
        // a = 2 and m_out = 4. Real input needs sps strictly above 2 m_out, hence the nextafter:
        // at sps = 8 it makes a = 1 and m_out = 2, where a plain half would give 4 and fail the
        // rate check below.
        const double half = 0.5 * sps;
        const double a = std::floor(real_input ? std::nextafter(half, 0.0) * 0.5 : half);
        // Reached by complex input below 2 samples per symbol and by real input at 4 or fewer.
        if (a < 1.0) return nullptr;
        m_out = a >= 4.0 ? 8 : 2 * int64_t(a);
    }
    // Gardner's detector uses a sample midway between two symbols, so the count per symbol must be
    // even.
    if (m_out < 2 || m_out > 8 || (m_out & 1)) return nullptr;
    // The resampler may not have to raise the rate: its nominal ratio m_out / sps is at most 1 for
    // complex input and below 1/2 for real input, whose samples are halved in number first.
    if (real_input ? !(sps > 2.0 * double(m_out)) : !(sps >= double(m_out))) return nullptr;
    // The comparisons are written negated so that a NaN fails them too.
    if (!(beta >= 0.0 && beta <= 1.0) || span <= 0 || !(bn_carrier >= 0.0) || !(bn_timing >= 0.0)) return nullptr;
    if (zeta == 0.0) zeta = kDefaultZeta;
    if (!(zeta > 0.0)) return nullptr;
    // Needs its own test because pow2(1) is true.
    if (bank_phases == 1) return nullptr;
    if (bank_phases == 0) bank_phases = 64;
    if (!pow2(bank_phases)) return nullptr;
    if (bn_agc_ratio == 0.0) bn_agc_ratio = 0.05;
    if (!(bn_agc_ratio > 0.0 && bn_agc_ratio < 1.0)) return nullptr;
    if (lock_thresh == 0.0) lock_thresh = 0.4999;
    if (!std::isfinite(lock_thresh) || !std::isfinite(freq)) return nullptr;
    // Designed into a local first, so bad loop parameters are refused before any allocation; the
    // result is copied into the block below.
    loop_filter_t lf{};
    if (loop_filter_design(&lf, bn_carrier, zeta, 1.0) != HX_OK) return nullptr;

    return hx::guarded_create([&]() -> mpsk_receiver_t* {
        auto rx = hx::try_make<mpsk_receiver_s>();
        if (!rx) return nullptr;
        // Must be set before converter() or lo() is used, as both choose between ddc and ddcr by
        // this flag and only one of the two is created.
        rx->real_input = real_input;
        const double rate = double(m_out) / sps;
        if (real_input) {
            rx->ddcr.reset(ddcr_create_matched(int32_t(pulse), uint64_t(span), bank_phases,
                                               lo_freq_for(true, freq), rate, beta, double(m_out)));
            if (!rx->ddcr) return nullptr;
        } else {
            rx->ddc.reset(ddc_create_matched(int32_t(pulse), uint64_t(span), bank_phases, lo_freq_for(false, freq),
                                             rate, beta, double(m_out)));
            if (!rx->ddc) return nullptr;
        }
        rx->freq = freq;
        rx->bank_phases = bank_phases;
        mpsk_rx_s& l = rx->loops;
        if (ratesync_loop_init(&l.timing, uint64_t(m_out), 0, sps, bn_timing, zeta) != HX_OK) return nullptr;
        // The drop threshold is 0.8 of the lock threshold, 0.39992 for the default 0.4999. The gap
        // keeps an average hovering around one level from toggling the lock.
        lockdet_init(&l.ld, 8, 32, lock_thresh, 0.8 * lock_thresh);
        l.lf = lf;
        l.m = m;
        l.sps = sps;
        // Oscillator samples per symbol: the real path's half-band stage halves the rate ahead of
        // the oscillator.
        l.sps_lo = real_input ? 0.5 * sps : sps;
        // Maps the filter's radians per symbol to cycles per oscillator sample. With sps_lo = 4 it
        // is about 0.0398, so a filter output of 0.1 becomes about 0.004.
        l.freq_scale = kInvTwoPi / l.sps_lo;
        l.m_out = uint64_t(m_out);
        l.bn_carrier = bn_carrier;
        l.bn_agc_ratio = bn_agc_ratio;
        l.zeta = zeta;
        l.differential = differential != 0;
        // The M-th-power detector settles QPSK points on the axes, while the mapping has them on
        // the diagonals; this turns the output by 45 degrees. BPSK and 8-PSK need no turn.
        l.ref = m == 4 ? cf32(0.70710677f, 0.70710677f) : cf32(1.0f, 0.0f);
        // Also needed on a new block: lock_time starts zeroed, which would read as a lock on
        // symbol 0 until reset makes it -1.
        mpsk_rx_reset(&l);
        RateConverter_s* rc = rx->converter();
        ratesync_loop_bind_cascade(&l.timing, rc);
        // Ties the AGC to the narrower loop so that it stays slower than both: bandwidths 0.01 and
        // 0.005 with ratio 0.05 give 0.00025.
        if (agc && RateConverter_enable_agc(rc, std::min(bn_carrier, bn_timing) * bn_agc_ratio, 0.01) != HX_OK)
            return nullptr;
        return rx.release();
    });
}

// Ddc and X pair ddc_s with cf32 or ddcr_s with float. Input is consumed to the end even when out
// is full, so the loops keep tracking across a short buffer.
template <class Ddc, class X>
size_t run_steps(mpsk_receiver_s* rx, Ddc& d, const X* in, size_t n, cf32* out, size_t cap)
{
    size_t w = 0;
    uint64_t lost = 0;
    mpsk_rx_s* l = &rx->loops;
    for (size_t i = 0; i < n; ++i)
        mpsk_rx_push_inline(l, d, in[i], [&](cf32 z) {
            if (w < cap) out[w++] = z;
            else ++lost;
        });
    rx->dropped += lost;
    return w;
}

// Same loop as run_steps, with each symbol turned into a label and then into single-bit bytes.
template <class Ddc, class X>
size_t run_bits(mpsk_receiver_s* rx, Ddc& d, const X* in, size_t n, uint8_t* out, size_t cap)
{
    size_t w = 0;
    uint64_t lost = 0;
    mpsk_rx_s* l = &rx->loops;
    const uint32_t nb = mpsk_bits_per_symbol(uint32_t(l->m));
    for (size_t i = 0; i < n; ++i)
        mpsk_rx_push_inline(l, d, in[i], [&](cf32 z) {
            // Called before the capacity is looked at, since it advances the differential memory;
            // skipping it for a dropped symbol would make the next label wrong.
            const uint32_t label = mpsk_rx_label_inline(l, z);
            // A partly written symbol counts as lost. With QPSK and cap = 5, two symbols fill 4
            // bytes, the third writes one bit and is counted, and later ones write nothing and are
            // counted. The subtraction cannot wrap because w never exceeds cap.
            if (cap - w < nb) ++lost;
            // Least significant bit first: label 6 of 8-PSK is written as 0, 1, 1.
            for (uint32_t b = 0; b < nb && w < cap; ++b) out[w++] = uint8_t((label >> b) & 1u);
        });
    rx->dropped += lost;
    return w;
}

// The two loops are detached by clearing their pointers; the returned code is that of the
// converter alone.
int detach_all(mpsk_receiver_s* rx)
{
    rx->loops.tlm.tlm = nullptr;
    rx->loops.timing.tlm.tlm = nullptr;
    return RateConverter_set_telemetry(rx->converter(), nullptr, nullptr, 1);
}

}  // namespace

// ---- loop block ----------------------------------------------------------------------------------

HX_EXPORT void mpsk_rx_reset(mpsk_rx_t* l)
{
    if (!l) return;
    ratesync_loop_reset(&l->timing);
    // Only the integrator is cleared; the gains and bandwidth stay as designed.
    l->lf.integ = 0.0;
    mpsk_rx_set_fcorr(l, 0.0);
    l->sym_count = 0;
    // The symbol step records a lock time only while this is negative, so without it a lock after
    // the reset would keep the old time.
    l->lock_time = -1;
    // The next differential label is then taken against index 0.
    l->diff_have = 0;
    l->diff_prev = 0;
    l->last_error = 0.0;
    l->lock = 0.0;
    l->ld.reset();
}

// Reads only the integrator, so it lacks the per-symbol jitter of the proportional term that
// f_corr includes. The unit is cycles per oscillator sample.
HX_EXPORT double mpsk_rx_freq_est(const mpsk_rx_t* l) { return l ? l->lf.integ * l->freq_scale : 0.0; }

HX_EXPORT void mpsk_rx_set_freq_est(mpsk_rx_t* l, double f)
{
    if (!l || !std::isfinite(f)) return;
    // Inverse of mpsk_rx_freq_est: f = 0.002 with freq_scale 0.04 stores 0.05. A block that has no
    // scale yet gets 0 instead of a division by zero.
    l->lf.integ = l->freq_scale > 0.0 ? f / l->freq_scale : 0.0;
    // The opposite sign matches the symbol step, which yields -integ * freq_scale at zero error,
    // so the correction applies from the next input sample without waiting for a symbol.
    mpsk_rx_set_fcorr(l, -f);
}

HX_EXPORT size_t mpsk_rx_state_bytes(const mpsk_rx_t* l) { return l ? mpsk_rx_s::kStateBytes : 0; }

HX_EXPORT void mpsk_rx_get_state(const mpsk_rx_t* l, void* dst)
{
    // dst must have room for kStateBytes; it is not checked.
    if (!l || !dst) return;
    hx::BlobWriter w(dst, mpsk_rx_s::kStateBytes);
    w.header(mpsk_rx_s::kTag, mpsk_rx_s::kStateBytes);
    LoopDyn d{};
    d.f_corr = l->f_corr;
    d.last_error = l->last_error;
    d.lock = l->lock;
    d.sym_count = l->sym_count;
    // Reduced to 0 or 1, because loop_check refuses anything larger.
    d.diff_have = uint64_t(l->diff_have != 0);
    d.diff_prev = l->diff_prev;
    d.lock_time = l->lock_time;
    d.cnt = l->ld.cnt;
    d.locked = l->ld.locked;
    w.put(d);
    // The timing child must precede the filter child, as loop_check finds them by fixed offsets.
    w.child(kRslpBytes, [&](uint8_t* p) { ratesync_loop_get_state(&l->timing, p); });
    w.child(kLpflBytes, [&](uint8_t* p) { hx::save_state(l->lf, p); });
}

// All or nothing: the blob is decoded into a local image, and l is written only after the whole
// image has passed.
HX_EXPORT int mpsk_rx_set_state(mpsk_rx_t* l, const void* blob)
{
    if (!l || !blob) return HX_EBLOB;
    LoopImage im;
    if (!loop_check(*l, blob, &im)) return HX_EBLOB;
    loop_apply(*l, im);
    return HX_OK;
}

// ---- receiver -------------------------------------------------------------------------------------

size_t mpsk_receiver_s::ddc_bytes() const { return real_input ? ddcr_state_bytes(ddcr.get()) : ddc_state_bytes(ddc.get()); }

// The 8 is the tuned frequency. The total varies with the input kind and the down-converter, so
// callers should ask the receiver they mean to save or restore.
size_t mpsk_receiver_s::state_bytes() const { return hx::kBlobHeader + 8 + ddc_bytes() + mpsk_rx_s::kStateBytes; }

HX_EXPORT mpsk_receiver_t* mpsk_receiver_create(int32_t m, int64_t m_out, uint32_t pulse, int32_t span,
                                                int32_t differential, uint64_t bank_phases, double sps, double beta,
                                                double bn_carrier, double zeta, double bn_timing, double lock_thresh,
                                                double freq, double bn_agc_ratio, uint64_t agc)
{
    return create(false, m, m_out, pulse, span, differential, bank_phases, sps, beta, bn_carrier, zeta, bn_timing,
                  lock_thresh, freq, bn_agc_ratio, agc);
}

// Here sps and freq count real samples. The default m_out needs sps above 4, against at least 2
// for complex input.
HX_EXPORT mpsk_receiver_t* mpsk_receiver_create_real(int32_t m, int64_t m_out, uint32_t pulse, int32_t span,
                                                     int32_t differential, uint64_t bank_phases, double sps,
                                                     double beta, double bn_carrier, double zeta, double bn_timing,
                                                     double lock_thresh, double freq, double bn_agc_ratio,
                                                     uint64_t agc)
{
    return create(true, m, m_out, pulse, span, differential, bank_phases, sps, beta, bn_carrier, zeta, bn_timing,
                  lock_thresh, freq, bn_agc_ratio, agc);
}

// Takes rates in hertz and normalises them: 48000, 1200 and a carrier of 1800 give sps = 40 and
// freq = 0.0375, and the zero m_out then becomes 8. The other zeros select create()'s defaults.
HX_EXPORT mpsk_receiver_t* mpsk_receiver_create_bpsk(int32_t pulse, int32_t span, int32_t differential, uint64_t agc,
                                                     double sample_rate, double symbol_rate, double carrier_hz,
                                                     double beta, double bn_carrier, double bn_timing)
{
    // The carrier must lie strictly inside half the sample rate, and a NaN carrier fails the same
    // comparison.
    if (!(std::isfinite(sample_rate) && sample_rate > 0.0 && std::isfinite(symbol_rate) && symbol_rate > 0.0 &&
          std::fabs(carrier_hz) < 0.5 * sample_rate) ||
        pulse < 0)
        return nullptr;
    return mpsk_receiver_create(2, 0, uint32_t(pulse), span, differential, 0, sample_rate / symbol_rate, beta,
                                bn_carrier, 0.0, bn_timing, 0.0, carrier_hz / sample_rate, 0.0, agc);
}

HX_EXPORT void mpsk_receiver_destroy(mpsk_receiver_t* rx) { delete rx; }

HX_EXPORT void mpsk_receiver_reset(mpsk_receiver_t* rx)
{
    if (!rx) return;
    if (rx->real_input) ddcr_reset(rx->ddcr.get());
    else ddc_reset(rx->ddc.get());
    // Tuning, configuration and the dropped count are kept; only the running state starts over.
    mpsk_rx_reset(&rx->loops);
}

// in holds n interleaved complex samples, 2 n floats; cap counts symbols, so out needs room for 2
// cap floats.
HX_EXPORT size_t mpsk_receiver_steps(mpsk_receiver_t* rx, const float* in, size_t n, float* out, size_t cap)
{
    if (!rx || !in || !n || rx->real_input) return 0;
    // A null out still runs the loops, which allows training on input whose symbols are not
    // wanted; they add to the dropped count.
    if (!out) cap = 0;
    return run_steps(rx, *rx->ddc, reinterpret_cast<const cf32*>(in), n, reinterpret_cast<cf32*>(out), cap);
}

// n counts single floats here, but the symbols written are still complex, two floats each.
HX_EXPORT size_t mpsk_receiver_steps_real(mpsk_receiver_t* rx, const float* in, size_t n, float* out, size_t cap)
{
    if (!rx || !in || !n || !rx->real_input) return 0;
    if (!out) cap = 0;
    return run_steps(rx, *rx->ddcr, in, n, reinterpret_cast<cf32*>(out), cap);
}

// cap counts bytes, one per bit. Choose either this or the steps call for a given stretch of
// input, because both advance the same loops.
HX_EXPORT size_t mpsk_receiver_bits(mpsk_receiver_t* rx, const float* in, size_t n, uint8_t* out, size_t cap)
{
    if (!rx || !in || !n || rx->real_input) return 0;
    if (!out) cap = 0;
    return run_bits(rx, *rx->ddc, reinterpret_cast<const cf32*>(in), n, out, cap);
}

HX_EXPORT size_t mpsk_receiver_bits_real(mpsk_receiver_t* rx, const float* in, size_t n, uint8_t* out, size_t cap)
{
    if (!rx || !in || !n || !rx->real_input) return 0;
    if (!out) cap = 0;
    return run_bits(rx, *rx->ddcr, in, n, out, cap);
}

// Gives 0 for a receiver of the other input kind, matching the steps call, which would produce
// nothing.
HX_EXPORT size_t mpsk_receiver_steps_max_out(const mpsk_receiver_t* rx, size_t n)
{
    return rx && !rx->real_input ? symbol_bound(rx, n) : 0;
}

HX_EXPORT size_t mpsk_receiver_steps_real_max_out(const mpsk_receiver_t* rx, size_t n)
{
    return rx && rx->real_input ? symbol_bound(rx, n) : 0;
}

// A bound of 504 symbols becomes 1512 bytes for 8-PSK.
HX_EXPORT size_t mpsk_receiver_bits_max_out(const mpsk_receiver_t* rx, size_t n)
{
    return rx && !rx->real_input ? sat_mul(symbol_bound(rx, n), mpsk_bits_per_symbol(uint32_t(rx->loops.m))) : 0;
}

HX_EXPORT size_t mpsk_receiver_bits_real_max_out(const mpsk_receiver_t* rx, size_t n)
{
    return rx && rx->real_input ? sat_mul(symbol_bound(rx, n), mpsk_bits_per_symbol(uint32_t(rx->loops.m))) : 0;
}

namespace {
// Converts an oscillator frequency offset to input units. On the real path the oscillator sits at
// -(2 f + 0.5), so an input offset appears there doubled.
double side(const mpsk_receiver_s* o) { return o->real_input ? 0.5 : 1.0; }
}  // namespace

// The tuned carrier plus the smoothed estimate. nco_freq uses the full f_corr instead, subtracted
// because it has the opposite sign to the carrier offset.
HX_GETTER(mpsk_receiver, mpsk_receiver_t, double, norm_freq, o->freq + side(o) * mpsk_rx_freq_est(&o->loops))
HX_GETTER(mpsk_receiver, mpsk_receiver_t, double, nco_freq, o->freq - side(o) * o->loops.f_corr)
HX_GETTER(mpsk_receiver, mpsk_receiver_t, double, lock, o->loops.lock)
HX_GETTER(mpsk_receiver, mpsk_receiver_t, int32_t, locked, o->loops.ld.locked)
HX_GETTER(mpsk_receiver, mpsk_receiver_t, double, last_error, o->loops.last_error)
HX_GETTER(mpsk_receiver, mpsk_receiver_t, double, timing_rate, o->loops.timing.sps_est)
HX_GETTER(mpsk_receiver, mpsk_receiver_t, int32_t, m, o->loops.m)
HX_GETTER(mpsk_receiver, mpsk_receiver_t, double, sps, o->loops.sps)
HX_GETTER(mpsk_receiver, mpsk_receiver_t, uint64_t, m_out, o->loops.m_out)
HX_GETTER(mpsk_receiver, mpsk_receiver_t, double, zeta, o->loops.zeta)
HX_GETTER(mpsk_receiver, mpsk_receiver_t, double, bn_agc_ratio, o->loops.bn_agc_ratio)
HX_GETTER(mpsk_receiver, mpsk_receiver_t, double, lock_thresh, o->loops.ld.up_thresh)
HX_GETTER(mpsk_receiver, mpsk_receiver_t, double, lock_drop_thresh, o->loops.ld.down_thresh)
HX_GETTER(mpsk_receiver, mpsk_receiver_t, double, sync_lock_thresh, o->loops.timing.ld.up_thresh)
HX_GETTER(mpsk_receiver, mpsk_receiver_t, double, sync_lock_drop_thresh, o->loops.timing.ld.down_thresh)
HX_GETTER(mpsk_receiver, mpsk_receiver_t, uint64_t, num_phases, o->bank_phases)
HX_GETTER(mpsk_receiver, mpsk_receiver_t, int32_t, clipped, RateConverter_get_clipped(o->converter()))
HX_GETTER(mpsk_receiver, mpsk_receiver_t, double, agc_gain_db, RateConverter_agc_gain_db(o->converter()))
HX_GETTER(mpsk_receiver, mpsk_receiver_t, int32_t, real_input, o->real_input)
HX_GETTER(mpsk_receiver, mpsk_receiver_t, uint64_t, dropped, o->dropped)

HX_EXPORT int64_t mpsk_receiver_get_lock_time(const mpsk_receiver_t* rx) { return rx ? rx->loops.lock_time : -1; }

HX_EXPORT void mpsk_receiver_set_norm_freq(mpsk_receiver_t* rx, double f)
{
    if (!rx || !std::isfinite(f)) return;
    rx->freq = f;
    lo_set_norm_freq(&rx->lo(), lo_freq_for(rx->real_input, f));
    // Drops the correction learnt at the old tuning, which would otherwise be added to the new
    // one. Timing and lock state are not touched.
    mpsk_rx_set_freq_est(&rx->loops, 0.0);
}

// Own probes, then the timing loop's under "<prefix>.sync", then the
// converter's (the AGC's) under "<prefix>.agc". A failure in the first step
// changes nothing; a later one detaches all three and returns the code.
HX_EXPORT int mpsk_receiver_set_telemetry(mpsk_receiver_t* rx, hx_tlm_t* tlm, const char* prefix, int32_t decim)
{
    // The order must match the indices 0 to 6 that the symbol step passes to emit.
    static constexpr const char* kNames[7] = {"lock", "car.e", "car.freq", "car.nco", "car.locked", "sym.i", "sym.q"};
    if (!rx) return HX_EBLOB;
    // A null tlm is the request to detach.
    if (!tlm) return detach_all(rx);
    const char* p = prefix ? prefix : "rx";
    char sync[HX_TLM_NAME_MAX], agc[HX_TLM_NAME_MAX];
    // Both derived names are built before anything is attached, so a prefix that is too long fails
    // with the existing bindings unchanged.
    if (!hx::tlm_join(sync, p, "sync") || !hx::tlm_join(agc, p, "agc")) return HX_EBLOB;
    int r = rx->loops.tlm.attach(tlm, p, "rx", kNames, decim);
    if (r != 0) return r;
    r = ratesync_loop_set_telemetry(&rx->loops.timing, tlm, sync, decim);
    if (r == 0) r = RateConverter_set_telemetry(rx->converter(), tlm, agc, decim);
    if (r != 0) detach_all(rx);  // no half binding (an earlier AGC one included) survives
    return r;
}

HX_EXPORT size_t mpsk_receiver_state_bytes(const mpsk_receiver_t* rx) { return rx ? rx->state_bytes() : 0; }

HX_EXPORT void mpsk_receiver_get_state(const mpsk_receiver_t* rx, void* dst)
{
    if (!rx || !dst) return;
    const size_t s = rx->state_bytes();
    hx::BlobWriter w(dst, s);
    // Separate tags keep a blob of one input kind from being restored into the other.
    w.header(rx->real_input ? mpsk_receiver_s::kTagReal : mpsk_receiver_s::kTagComplex, s);
    w.put(rx->freq);
    w.child(rx->ddc_bytes(), [&](uint8_t* p) {
        if (rx->real_input) ddcr_get_state(rx->ddcr.get(), p);
        else ddc_get_state(rx->ddc.get(), p);
    });
    w.child(mpsk_rx_s::kStateBytes, [&](uint8_t* p) { mpsk_rx_get_state(&rx->loops, p); });
}

// The frequency and the loop block are checked first, then the
// down-converter applies all or nothing, then the rest is applied.
HX_EXPORT int mpsk_receiver_set_state(mpsk_receiver_t* rx, const void* blob)
{
    if (!rx || !blob) return HX_EBLOB;
    const hx::BlobTag& tag = rx->real_input ? mpsk_receiver_s::kTagReal : mpsk_receiver_s::kTagComplex;
    // Comparing with this receiver's own size also ensures that the offsets taken below stay
    // inside the blob.
    if (!hx::blob_header_ok(blob, rx->state_bytes(), tag)) return HX_EBLOB;
    const uint8_t* p = static_cast<const uint8_t*>(blob) + hx::kBlobHeader;
    double freq;
    std::memcpy(&freq, p, sizeof freq);
    if (!std::isfinite(freq)) return HX_EBLOB;
    const uint8_t* dp = p + 8;
    const uint8_t* lp = dp + rx->ddc_bytes();
    LoopImage im;
    // Comes before the down-converter call because that one writes live state; a bad loop block
    // found afterwards would leave the receiver half restored.
    if (!loop_check(rx->loops, lp, &im)) return HX_EBLOB;
    const int r = rx->real_input ? ddcr_set_state(rx->ddcr.get(), dp) : ddc_set_state(rx->ddc.get(), dp);
    if (r != HX_OK) return r;
    loop_apply(rx->loops, im);
    rx->freq = freq;
    // Set after the down-converter's restore, whose oscillator part holds only the phase; the
    // frequency has to be derived again from freq.
    lo_set_norm_freq(&rx->lo(), lo_freq_for(rx->real_input, freq));
    return HX_OK;
}
