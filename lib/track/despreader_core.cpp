// Despreader: the fused carrier-and-code tracking kernel, bit
// synchronisation, telemetry and the state blob.
#include "despreader_core.h"

#include <algorithm>

HX_EXPORT double despreader_bn_code_max(uint64_t code_len) { return 1.0 / double(code_len ? code_len : 1); }

HX_EXPORT double despreader_bn_code_default(uint64_t code_len)
{
    return std::min(kDespreaderBnCode, kDespreaderBnCodeL / double(code_len ? code_len : 1));
}

namespace {

bool bn_code_ok(double bn, uint64_t code_len)
{
    return bn == bn && bn <= despreader_bn_code_max(code_len);  // the design checks the rest
}

void clear_bit_sync(despreader_t* d)
{
    if (d->flip_hist) std::fill(d->flip_hist.get(), d->flip_hist.get() + d->periods_per_bit, uint64_t(0));
    d->period_count = d->bit_phase = d->bit_periods = 0;
    d->bit_sum = 0.0;
    d->prev_sign = d->have_sign = 0;
}

// Runs the kernel over x; emit(prompt) is called once per completed code
// period, after both loop updates, and telemetry is flushed after it.
template <class Emit>
void run(despreader_t* d, const hx::cf32* x, size_t n, Emit&& emit)
{
    costas_t* c = &d->car;
    dll_t* k = &d->code;
    const float* lut = hx::lo_lut();
    const double per = double(k->sps) * double(k->code_len);
    const float g = 1.0f / float(per);
    uint32_t ph = c->lo.phase, inc = c->lo.phase_inc;
    dll_corr_t corr;
    corr.load(k);
    for (size_t i = 0; i < n; ++i) {
        const hx::cf32 y = lo_wipe(lut, ph, x[i]);
        ph += inc;
        if (!corr.step(y)) continue;
        corr.store(k);
        dll_update_single(k);
        c->lo.phase = ph;
        costas_update_inline(c, k->prompt_acc);
        ph = c->lo.phase;
        inc = c->lo.phase_inc;
        const hx::cf32 prompt = k->prompt_acc * g;
        dll_lock_look_inline(k, per);
        k->early_acc = k->prompt_acc = k->late_acc = 0.0f;
        dll_draw_epoch(k);
        emit(prompt);
        costas_flush_inline(c);
        dll_flush_inline(k);
        corr.load(k);
    }
    corr.store(k);
    c->lo.phase = ph;
}

// Bit synchronisation of one prompt; true with *bit set when a bit is done.
bool bit_sync(despreader_t* d, hx::cf32 prompt, uint8_t* bit)
{
    const double e = double(prompt.real());
    const uint64_t B = d->periods_per_bit;
    if (B == 1) {
        d->period_count += 1;
        *bit = e >= 0.0 ? 1 : 0;
        return true;
    }
    const uint64_t slot = d->period_count % B;
    const int32_t h = e >= 0.0 ? 1 : -1;
    if (d->have_sign && h != d->prev_sign) {
        d->flip_hist[slot] += 1;
        // the largest entry, lowest index on ties: only this entry grew
        const uint64_t best = d->flip_hist[d->bit_phase];
        if (d->flip_hist[slot] > best || (d->flip_hist[slot] == best && slot < d->bit_phase)) d->bit_phase = slot;
    }
    d->prev_sign = h;
    d->have_sign = 1;
    d->period_count += 1;
    if (slot != d->bit_phase) {
        d->bit_sum += e;
        d->bit_periods += 1;
        return false;
    }
    const bool done = d->bit_periods == B;
    if (done) *bit = d->bit_sum >= 0.0 ? 1 : 0;
    d->bit_periods = 1;
    d->bit_sum = e;
    return done;
}

}  // namespace

HX_EXPORT despreader_t* despreader_create(const uint8_t* code, uint64_t code_len, uint64_t sps,
                                          uint64_t periods_per_bit, double init_norm_freq, double init_chip,
                                          double bn_carrier, double bn_code, double bn_fll, double zeta,
                                          double spacing)
{
    const uint64_t s = sps ? sps : 1, B = periods_per_bit ? periods_per_bit : 1;
    uint64_t period;
    if (!code || !code_len || code_len > kDllMaxCodeLen || !hx::mul_ok(s, code_len, &period) ||
        B > kDespreaderMaxPeriodsPerBit || !bn_code_ok(bn_code, code_len))
        return nullptr;
    return hx::guarded_create([&]() -> despreader_t* {
        auto d = std::make_unique<despreader_t>();
        d->chips.reset(new uint8_t[code_len]);
        std::memcpy(d->chips.get(), code, code_len);
        if (costas_init(&d->car, period, bn_carrier, zeta, init_norm_freq, bn_fll) != HX_OK) return nullptr;
        if (dll_init(&d->code, d->chips.get(), code_len, s, init_chip, bn_code, zeta, spacing) != HX_OK)
            return nullptr;
        d->periods_per_bit = B;
        if (B >= 2) d->flip_hist.reset(new uint64_t[B]());
        clear_bit_sync(d.get());
        d->tlm = nullptr;
        return d.release();
    });
}

HX_EXPORT void despreader_destroy(despreader_t* d) { delete d; }

HX_EXPORT void despreader_reset(despreader_t* d)
{
    if (!d) return;
    costas_reset(&d->car);
    dll_reset(&d->code);
    clear_bit_sync(d);
}

HX_EXPORT size_t despreader_steps(despreader_t* d, const hx::cf32* x, size_t n, hx::cf32* out, size_t capacity)
{
    if (!d || !x || !n) return 0;
    if (!out) capacity = 0;
    size_t written = 0;
    run(d, x, n, [&](hx::cf32 p) {
        if (written < capacity) out[written++] = p;
    });
    return written;
}

HX_EXPORT size_t despreader_bits(despreader_t* d, const hx::cf32* x, size_t n, uint8_t* out, size_t capacity)
{
    if (!d || !x || !n) return 0;
    if (!out) capacity = 0;
    size_t written = 0;
    run(d, x, n, [&](hx::cf32 p) {
        uint8_t b;
        if (bit_sync(d, p, &b) && written < capacity) out[written++] = b;
    });
    return written;
}

HX_EXPORT size_t despreader_steps_max_out(const despreader_t*) { return 0; }
HX_EXPORT size_t despreader_bits_max_out(const despreader_t*) { return 0; }

HX_EXPORT int despreader_set_telemetry(despreader_t* d, hx_tlm_t* tlm, const char* prefix, int32_t decimation)
{
    if (!d) return HX_EBLOB;
    if (!tlm) {
        costas_set_telemetry(&d->car, nullptr, nullptr, 0);
        dll_set_telemetry(&d->code, nullptr, nullptr, 0);
        d->tlm = nullptr;
        return HX_OK;
    }
    const char* p = prefix ? prefix : "ch";
    char car[HX_TLM_NAME_MAX], code[HX_TLM_NAME_MAX];
    if (!hx::tlm_join(car, p, "car") || !hx::tlm_join(code, p, "code")) return HX_EBLOB;
    const auto old_car = d->car.tlm;
    const auto old_code = d->code.tlm;
    int rc = costas_set_telemetry(&d->car, tlm, car, decimation);
    if (rc != HX_OK) return rc;
    rc = dll_set_telemetry(&d->code, tlm, code, decimation);
    if (rc != HX_OK) {
        d->car.tlm = old_car;
        d->code.tlm = old_code;
        return rc;
    }
    d->tlm = tlm;
    return HX_OK;
}

HX_GETTER(despreader, despreader_t, double, norm_freq, costas_get_norm_freq(&o->car))
HX_GETTER(despreader, despreader_t, double, code_phase, o->code.code_phase)
HX_GETTER(despreader, despreader_t, double, code_rate, o->code.code_rate)
HX_GETTER(despreader, despreader_t, double, lock_metric, o->car.lock_metric)
HX_GETTER(despreader, despreader_t, int32_t, carrier_locked, o->car.ld.locked)
HX_GETTER(despreader, despreader_t, int32_t, code_locked, o->code.ld.locked)
HX_GETTER(despreader, despreader_t, uint64_t, bit_phase, o->bit_phase)
HX_GETTER(despreader, despreader_t, double, bn_carrier, o->car.bn)
HX_GETTER(despreader, despreader_t, double, bn_code, o->code.bn)

HX_EXPORT int despreader_set_norm_freq(despreader_t* d, double f)
{
    return d ? costas_set_norm_freq(&d->car, f) : HX_EINVAL;
}

HX_EXPORT void despreader_configure_carrier_lock(despreader_t* d, uint32_t n_up, uint32_t n_down, double up_thresh,
                                                 double down_thresh)
{
    if (d) costas_configure_lock(&d->car, n_up, n_down, up_thresh, down_thresh);
}

HX_EXPORT int despreader_configure_code_lock(despreader_t* d, uint64_t n_looks, double pfa, double ref_snr_db)
{
    return d ? dll_configure_lock(&d->code, n_looks, pfa, ref_snr_db) : HX_EBLOB;
}

HX_EXPORT int despreader_set_bn_carrier(despreader_t* d, double bn) { return d ? costas_set_bn(&d->car, bn) : HX_EINVAL; }

HX_EXPORT int despreader_set_bn_code(despreader_t* d, double bn)
{
    if (!d || !bn_code_ok(bn, d->code.code_len)) return HX_EINVAL;
    return dll_set_bn(&d->code, bn);
}

// ---- state blob ---------------------------------------------------------------------

HX_EXPORT size_t despreader_state_bytes(const despreader_t* d) { return d ? d->state_bytes() : 0; }

HX_EXPORT void despreader_get_state(const despreader_t* d, void* dst)
{
    if (!d || !dst) return;
    const size_t total = d->state_bytes();
    hx::BlobWriter w(dst, total);
    w.header(despreader_t::kTag, total);
    w.child(d->car.state_bytes(), [&](void* p) { costas_get_state(&d->car, p); });
    w.child(d->code.state_bytes(), [&](void* p) { dll_get_state(&d->code, p); });
    if (d->flip_hist) w.array(d->flip_hist.get(), d->periods_per_bit);
    w.put(d->period_count);
    w.put(d->bit_phase);
    w.put(d->bit_periods);
    w.put(d->bit_sum);
    w.put(d->prev_sign);
    w.put(d->have_sign);
}

// Everything is checked before anything is written: the outer header, both
// inner blobs (each loop's own checks on a copy), the carrier period of this
// code length and sample rate, and the bit synchroniser's fields (the phase
// is the histogram's largest entry, the counts in range).
HX_EXPORT int despreader_set_state(despreader_t* d, const void* blob)
{
    if (!d || !blob) return HX_EBLOB;
    const size_t total = d->state_bytes();
    if (!hx::blob_header_ok(blob, total, despreader_t::kTag)) return HX_EBLOB;
    hx::BlobReader r(static_cast<const uint8_t*>(blob) + hx::kBlobHeader, total - hx::kBlobHeader);
    const uint8_t* cb = r.child(d->car.state_bytes());
    const uint8_t* db = r.child(d->code.state_bytes());
    const uint64_t B = d->periods_per_bit;
    const uint8_t* hist = B >= 2 ? r.child(size_t(8) * B) : nullptr;
    uint64_t period_count, bit_phase, bit_periods;
    double bit_sum;
    int32_t prev_sign, have_sign;
    r.get(period_count);
    r.get(bit_phase);
    r.get(bit_periods);
    r.get(bit_sum);
    r.get(prev_sign);
    r.get(have_sign);
    if (!r.done()) return HX_EBLOB;
    costas_t car = d->car;
    if (hx::restore_state(car, cb) != HX_OK || car.period_samples != d->car.period_samples) return HX_EBLOB;
    dll_t code = d->code;  // one segment: no arrays, the code stays borrowed
    if (code.restore(db) != HX_OK) return HX_EBLOB;
    uint64_t best = 0, best_at = 0;
    for (uint64_t i = 0; hist && i < B; ++i) {
        uint64_t v;
        std::memcpy(&v, hist + 8 * i, 8);
        if (v > best) {
            best = v;
            best_at = i;
        }
    }
    const bool sign_ok = have_sign == 0 ? (prev_sign >= -1 && prev_sign <= 1) : (have_sign == 1 && (prev_sign == 1 || prev_sign == -1));
    const bool tail_ok = B == 1 ? (bit_phase == 0 && bit_periods == 0)
                                : (bit_phase == best_at && bit_periods <= B);
    if (!sign_ok || !tail_ok) return HX_EBLOB;
    d->car = car;
    d->code = code;
    if (hist) std::memcpy(d->flip_hist.get(), hist, size_t(8) * B);
    d->period_count = period_count;
    d->bit_phase = bit_phase;
    d->bit_periods = bit_periods;
    d->bit_sum = bit_sum;
    d->prev_sign = prev_sign;
    d->have_sign = have_sign;
    return HX_OK;
}
