// Stand-alone delay-locked code loop: set-up, the one- and several-segment
// stream paths, lock configuration and the state blob.
#include "dll_core.h"

#include "detection_core.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <new>

namespace {

bool dll_args_ok(const uint8_t* code, uint64_t code_len, double init_chip, double bn, double zeta, double spacing)
{
    double kp, ki;
    return code && code_len && code_len <= kDllMaxCodeLen && loop_filter_gains(bn, zeta, 1.0, &kp, &ki) &&
           std::isfinite(init_chip) &&
           hx::finite_in(spacing, 0.0, double(code_len)) && spacing < double(code_len);
}

void clear_accumulators(dll_t* d)
{
    d->early_acc = d->prompt_acc = d->late_acc = d->noise_acc = 0.0f;
}

// Returns the loop to init_chip at the nominal rate; lock statistic cleared.
void seed(dll_t* d)
{
    d->code_phase_word = lo_freq_to_inc_inline(d->init_chip / double(d->code_len));
    d->code_phase = d->init_chip;
    d->phase_frac = 0;
    dll_set_rate_inline(d, d->inv_period);
    clear_accumulators(d);
    d->last_error = 0.0;
    d->seg_index = 0;
    d->have_prev_period = 0;
    d->scale_avg = d->scale_init;
    d->code_rate = 1.0;
    if (d->segments >= 2) std::fill(d->seg_prompt, d->seg_prompt + dll_t::kArrays * d->segments, hx::cf32{});
    d->rng_state = uint32_t(d->code_len) ^ 0x2545F491u;
    dll_draw_epoch(d);
    d->noise_est = d->power_sum = d->lock_stat = 0.0;
    d->look_count = d->total_looks = 0;
    d->ld.reset();
}

// The set-up shared by dll_create and dll_init (arguments already checked).
void setup(dll_t* d, const uint8_t* code, uint64_t code_len, uint64_t sps, uint64_t segments, double init_chip,
           double bn, double zeta, double spacing)
{
    d->code = code;
    d->code_len = code_len;
    d->sps = sps ? sps : 1;
    const double L = double(code_len), n = double(d->sps) * L;
    d->inv_period = 1.0 / n;
    d->inv_period_sq = d->inv_period * d->inv_period;
    d->inv_period_chips = 1.0 / (n * L);
    d->spacing = spacing;
    d->epoch_guard = spacing + 2.0;
    d->init_chip = init_chip;
    d->bn = bn;
    d->zeta = zeta;
    loop_filter_design(&d->lf, bn, zeta, 1.0);
    d->segments = segments;
    d->chips_per_seg = L / double(segments);
    d->samples_per_seg = n / double(segments);
    d->rate_aid = 0.0;
    d->tlm = {};
    dll_configure_lock(d, 20, 0.001, 0.0);
    d->lf.integ = 0.0;
    seed(d);
}

}  // namespace

HX_EXPORT dll_t* dll_create(const uint8_t* code, uint64_t code_len, uint64_t sps, uint64_t segments, double init_chip,
                            double bn, double zeta, double spacing)
{
    if (!dll_args_ok(code, code_len, init_chip, bn, zeta, spacing) || !segments || segments > kDllMaxSegments)
        return nullptr;
    return hx::guarded_create([&]() -> dll_t* {
        auto d = std::make_unique<dll_t>();
        std::unique_ptr<uint8_t[]> copy(new uint8_t[code_len]);
        std::memcpy(copy.get(), code, code_len);
        std::unique_ptr<hx::cf32[]> arrays;
        if (segments >= 2) {
            size_t count;
            if (!hx::mul_all(&count, {size_t(segments), dll_t::kArrays})) return nullptr;
            arrays.reset(new hx::cf32[count]());
            hx::cf32* a = arrays.get();
            const size_t m = segments;
            d->seg_prompt = a;
            d->seg_early = a + m;
            d->seg_late = a + 2 * m;
            d->seg_prefix = a + 3 * m;
            d->prev_suffix = a + 4 * m;
            d->prev_early = a + 5 * m;
            d->prev_late = a + 6 * m;
        }
        setup(d.get(), copy.get(), code_len, sps, segments, init_chip, bn, zeta, spacing);
        d->owns_code = 1;
        copy.release();
        arrays.release();
        return d.release();
    });
}

HX_EXPORT int dll_init(dll_t* d, const uint8_t* code, uint64_t code_len, uint64_t sps, double init_chip, double bn,
                       double zeta, double spacing)
{
    if (!d || !dll_args_ok(code, code_len, init_chip, bn, zeta, spacing)) return HX_EINVAL;
    *d = dll_t{};
    setup(d, code, code_len, sps, 1, init_chip, bn, zeta, spacing);
    return HX_OK;
}

HX_EXPORT void dll_destroy(dll_t* d)
{
    if (!d) return;
    if (d->owns_code) delete[] d->code;
    delete[] d->seg_prompt;
    delete d;
}

HX_EXPORT void dll_reset(dll_t* d)
{
    if (!d) return;
    d->lf.integ = 0.0;
    seed(d);
}

HX_EXPORT int dll_configure(dll_t* d, double bn, double zeta) { return loop_filter_retune(d, bn, zeta); }

HX_EXPORT int dll_set_bn(dll_t* d, double bn) { return d ? dll_configure(d, bn, d->zeta) : HX_EINVAL; }

HX_EXPORT int dll_set_rate_aid(dll_t* d, double rate_aid)
{
    if (!d || !std::isfinite(rate_aid)) return HX_EINVAL;
    d->rate_aid = rate_aid;
    return HX_OK;
}

HX_GETTER(dll, dll_t, double, bn, o->bn)
HX_GETTER(dll, dll_t, double, code_phase, o->code_phase)
HX_GETTER(dll, dll_t, double, code_rate, o->code_rate)
HX_GETTER(dll, dll_t, double, last_error, o->last_error)
HX_GETTER(dll, dll_t, uint64_t, segments, o->segments)
HX_GETTER(dll, dll_t, int32_t, locked, o->ld.locked)
HX_GETTER(dll, dll_t, double, lock_stat, o->lock_stat)
HX_GETTER(dll, dll_t, double, noise_est, o->noise_est)

int dll_set_prompt_scale(dll_t* d, double alpha, double init)
{
    if (!d || !hx::finite_in(alpha, 0.0, 1.0) || !hx::finite_in(init, 0.0, HUGE_VAL)) return HX_EINVAL;
    d->scale_alpha = alpha;
    d->scale_init = d->scale_avg = init;
    return HX_OK;
}

HX_EXPORT int dll_configure_lock_raw(dll_t* d, uint64_t n_looks, uint32_t n_up, uint32_t n_down, double up_thresh,
                                     double down_thresh, double alpha)
{
    if (!d || !hx::finite_in(alpha, 0.0, 1.0)) return HX_EINVAL;
    lockdet_init(&d->ld, n_up, n_down, up_thresh, down_thresh);
    d->power_sum = d->noise_est = d->lock_stat = 0.0;
    d->look_count = d->total_looks = 0;
    d->n_looks = n_looks ? n_looks : 1;
    d->alpha = alpha;
    d->ld.reset();
    return HX_OK;
}

HX_EXPORT int dll_configure_lock(dll_t* d, uint64_t n_looks, double pfa, double ref_snr_db)
{
    if (!d || !(pfa > 0.0 && pfa < 1.0)) return HX_EBLOB;
    const uint64_t n = n_looks ? n_looks : 1;
    if (n > uint64_t(INT_MAX)) return HX_EBLOB;
    if (!(ref_snr_db > 0.0)) ref_snr_db = 10.0 * std::log10(std::max(64.0 * double(n), 2048.0) - 1.0);
    const double alpha = det_ema_alpha(0.0, ref_snr_db);
    const double eta = det_threshold_noncoherent(pfa, int(n));
    const int n_up = det_verify_count(pfa, 0.001 * pfa);
    return dll_configure_lock_raw(d, n, uint32_t(n_up), 2, eta, eta, alpha) == HX_OK ? HX_OK : HX_EBLOB;
}

HX_EXPORT void dll_lock_look(dll_t* d, double n)
{
    if (d) dll_lock_look_inline(d, n);
}

HX_EXPORT void dll_lock_epoch(dll_t* d)
{
    if (d) dll_draw_epoch(d);
}

// n / i for the divisor i of n nearest ceil(n (1 - 10^(-loss/10))), the
// smaller divisor on a tie; 1 for n = 0. Divisors are found in pairs up to
// sqrt(n).
HX_EXPORT uint64_t dll_lookback_segments(uint64_t n, double loss_db)
{
    if (n == 0) return 1;
    const double t = std::ceil(double(n) * (1.0 - std::pow(10.0, -loss_db / 10.0)));
    uint64_t best = 1;
    double best_dist = std::fabs(1.0 - t);
    auto consider = [&](uint64_t i) {
        const double dist = std::fabs(double(i) - t);
        if (dist < best_dist || (dist == best_dist && i < best)) {
            best = i;
            best_dist = dist;
        }
    };
    for (uint64_t i = 1; i <= n / i; ++i)
        if (n % i == 0) {
            consider(i);
            consider(n / i);
        }
    return n / best;
}

HX_EXPORT int dll_set_telemetry(dll_t* d, hx_tlm_t* tlm, const char* prefix, int32_t decimation)
{
    static constexpr const char* kNames[4] = {"e", "rate", "lock", "locked"};
    return !d ? HX_EBLOB : d->tlm.attach(tlm, prefix, "code", kNames, decimation);
}

HX_EXPORT void dll_tlm_flush(dll_t* d)
{
    if (d) dll_flush_inline(d);
}

namespace {

size_t steps_single(dll_t* d, const hx::cf32* x, size_t n, hx::cf32* out, size_t capacity)
{
    const double per = double(d->sps) * double(d->code_len);
    const float g = 1.0f / float(per);
    size_t written = 0;
    dll_corr_t k;
    k.load(d);
    for (size_t i = 0; i < n; ++i) {
        if (!k.step(x[i])) continue;
        k.store(d);
        dll_update_single(d);
        const hx::cf32 prompt = d->prompt_acc * g;
        dll_lock_look_inline(d, per);
        if (written < capacity) out[written++] = prompt;
        clear_accumulators(d);
        dll_draw_epoch(d);
        dll_flush_inline(d);
        k.load(d);
    }
    k.store(d);
    return written;
}

// Period end with segments: choose the window (this period, or the previous
// period's last lb segments and this period's first M - lb) with the largest
// coherent sum, update the loop on its early and late sums, write the M
// normalised segment prompts and keep this period for the next lookback.
void period_end(dll_t* d, hx::cf32* out, size_t capacity, size_t* written)
{
    const size_t M = d->segments;
    hx::cf32* pre = d->seg_prefix;
    pre[0] = d->seg_prompt[0];
    for (size_t j = 1; j < M; ++j) pre[j] = pre[j - 1] + d->seg_prompt[j];
    double S = double(dll_mag(pre[M - 1])) * d->inv_period;
    size_t lb = 0;
    if (d->have_prev_period)
        for (size_t b = M - 1; b >= 1; --b) {
            const double m = double(dll_mag(pre[M - 1 - b] + d->prev_suffix[b - 1])) * d->inv_period;
            if (m > S) {
                S = m;
                lb = b;
            }
        }
    hx::cf32 ew{}, lw{};
    for (size_t j = M - lb; lb && j < M; ++j) {
        ew += d->prev_early[j];
        lw += d->prev_late[j];
    }
    for (size_t j = 0; j < M - lb; ++j) {
        ew += d->seg_early[j];
        lw += d->seg_late[j];
    }
    dll_update_multi(d, ew, lw, S);
    if (d->scale_alpha > 0.0 && std::isfinite(S) && S > 0.0)
        d->scale_avg = d->scale_avg > 0.0 ? d->scale_avg + d->scale_alpha * (S - d->scale_avg) : S;
    const double Sc = d->scale_alpha > 0.0 || d->scale_init > 0.0 ? d->scale_avg : S;
    const float c = Sc > 0.0 ? float(1.0 / (double(float(d->samples_per_seg)) * Sc)) : float(1.0 / d->samples_per_seg);
    for (size_t j = 0; j < M && *written < capacity; ++j) out[(*written)++] = d->seg_prompt[j] * c;
    d->prev_suffix[0] = d->seg_prompt[M - 1];
    for (size_t j = 1; j < M; ++j) d->prev_suffix[j] = d->prev_suffix[j - 1] + d->seg_prompt[M - 1 - j];
    std::copy(d->seg_early, d->seg_early + M, d->prev_early);
    std::copy(d->seg_late, d->seg_late + M, d->prev_late);
    d->have_prev_period = 1;
    dll_draw_epoch(d);
    dll_flush_inline(d);
}

void close_segment(dll_t* d, hx::cf32* out, size_t capacity, size_t* written)
{
    const size_t i = d->seg_index;
    const float h = 1.0f / float(d->samples_per_seg);
    dll_look(d, d->prompt_acc * h, d->noise_acc * h);
    d->seg_prompt[i] = d->prompt_acc;
    d->seg_early[i] = d->early_acc;
    d->seg_late[i] = d->late_acc;
    clear_accumulators(d);
    d->seg_index = i + 1;
    if (i + 1 == d->segments) {
        period_end(d, out, capacity, written);
        d->seg_index = 0;
    }
}

// Segment i closes when the code phase passes its end, and every segment
// still open closes when the period ends (several may close on one sample, and
// at the period end even those no sample fell into).
size_t steps_multi(dll_t* d, const hx::cf32* x, size_t n, hx::cf32* out, size_t capacity)
{
    const uint64_t M = d->segments;
    size_t written = 0;
    dll_corr_t k;
    k.load(d);
    // code phase at which the open segment closes (never for the last one)
    auto segment_end = [d, M] { return d->seg_index + 1 < M ? double(d->seg_index + 1) * d->chips_per_seg : HUGE_VAL; };
    double end = segment_end();
    for (size_t i = 0; i < n; ++i) {
        bool wrapped = k.step(x[i]);
        if (!wrapped && double(k.word) * k.Ld * 0x1p-32 < end) continue;
        k.store(d);
        for (;;) {
            const uint64_t s = d->seg_index;
            const bool last = s + 1 >= M;
            if (!(last ? wrapped : wrapped || d->code_phase >= double(s + 1) * d->chips_per_seg)) break;
            close_segment(d, out, capacity, &written);
            if (last) wrapped = false;
        }
        end = segment_end();
        k.load(d);
    }
    k.store(d);
    return written;
}

}  // namespace

HX_EXPORT size_t dll_steps(dll_t* d, const hx::cf32* x, size_t n, hx::cf32* out, size_t capacity)
{
    if (!d || !x || !n) return 0;
    if (!out) capacity = 0;
    return d->segments >= 2 ? steps_multi(d, x, n, out, capacity) : steps_single(d, x, n, out, capacity);
}

HX_EXPORT size_t dll_steps_max_out(const dll_t* d, size_t n)
{
    if (!d || d->segments < 2) return 0;
    size_t bound;
    return hx::mul_ok(size_t(d->segments), n, &bound) ? bound : SIZE_MAX;
}

// ---- state blob ---------------------------------------------------------------------

void dll_t::save(hx::BlobWriter& w) const
{
    lf.save(w);
    w.put(code_phase_word);
    w.put(code_phase_inc);
    w.zeros(8);  // code
    w.put(code_len);
    w.put(sps);
    w.put(inv_period);
    w.put(inv_period_sq);
    w.put(inv_period_chips);
    w.put(spacing);
    w.put(code_phase);
    w.put(code_rate);
    w.put(rate_aid);
    w.put(init_chip);
    w.put(bn);
    w.put(zeta);
    w.put(early_acc);
    w.put(prompt_acc);
    w.put(late_acc);
    w.put(last_error);
    w.put(segments);
    w.put(chips_per_seg);
    w.put(samples_per_seg);
    w.put(seg_index);
    w.zeros(7 * 8);  // array references
    w.put(have_prev_period);
    w.put(noise_acc);
    w.put(lock_epoch);
    w.put(epoch_guard);
    w.put(rng_state);
    w.put(noise_est);
    w.put(alpha);
    w.put(power_sum);
    w.put(look_count);
    w.put(n_looks);
    w.put(lock_stat);
    w.put(total_looks);
    ld.save(w);
    w.zeros(4 + 8 + 16);  // owns_code, telemetry binding
    w.put(scale_alpha);
    w.put(scale_init);
    w.put(scale_avg);
    w.put(phase_frac);
    w.put(inc_frac);
    w.zeros(kImageBytes - kImageFields);
    if (segments >= 2)
        for (const hx::cf32* a : {seg_prompt, seg_early, seg_late, prev_suffix, prev_early, prev_late})
            w.array(a, segments);
}

// The image is read into a copy of the record and every field is checked
// before anything is applied: the sizes must be the loop's own, the derived
// factors this build's, the design valid, the spacing and guard consistent,
// the noise-reference lag a whole chip inside the code, the segment index and
// counters in range. The live code, arrays and telemetry binding stay.
int dll_t::restore(const void* blob)
{
    const size_t total = state_bytes();
    if (!hx::blob_header_ok(blob, total, kTag)) return HX_EBLOB;
    const uint8_t* p = static_cast<const uint8_t*>(blob) + hx::kBlobHeader;
    hx::BlobReader r(p, total - hx::kBlobHeader);
    dll_t s = *this;
    lf.load(r, s.lf);
    r.get(s.code_phase_word);
    r.get(s.code_phase_inc);
    r.skip(8);
    r.get(s.code_len);
    r.get(s.sps);
    r.get(s.inv_period);
    r.get(s.inv_period_sq);
    r.get(s.inv_period_chips);
    r.get(s.spacing);
    r.get(s.code_phase);
    r.get(s.code_rate);
    r.get(s.rate_aid);
    r.get(s.init_chip);
    r.get(s.bn);
    r.get(s.zeta);
    r.get(s.early_acc);
    r.get(s.prompt_acc);
    r.get(s.late_acc);
    r.get(s.last_error);
    r.get(s.segments);
    r.get(s.chips_per_seg);
    r.get(s.samples_per_seg);
    r.get(s.seg_index);
    r.skip(7 * 8);
    r.get(s.have_prev_period);
    r.get(s.noise_acc);
    r.get(s.lock_epoch);
    r.get(s.epoch_guard);
    r.get(s.rng_state);
    r.get(s.noise_est);
    r.get(s.alpha);
    r.get(s.power_sum);
    r.get(s.look_count);
    r.get(s.n_looks);
    r.get(s.lock_stat);
    r.get(s.total_looks);
    ld.load(r, s.ld);
    r.skip(4 + 8 + 16);
    r.get(s.scale_alpha);
    r.get(s.scale_init);
    r.get(s.scale_avg);
    r.get(s.phase_frac);
    r.get(s.inc_frac);
    r.skip(kImageBytes - kImageFields);
    const double L = double(code_len);
    const bool ok =
        r.ok() && s.code_len == code_len && s.sps == sps && s.segments == segments && s.inv_period == inv_period &&
        s.inv_period_sq == inv_period_sq && s.inv_period_chips == inv_period_chips &&
        s.chips_per_seg == chips_per_seg && s.samples_per_seg == samples_per_seg && s.lf.t_update == 1.0 &&
        s.lf.bn == s.bn && s.lf.zeta == s.zeta && std::isfinite(s.lf.integ) && hx::finite_in(s.spacing, 0.0, L) &&
        s.spacing < L && s.epoch_guard == s.spacing + 2.0 && std::isfinite(s.code_phase) &&
        std::isfinite(s.code_rate) && std::isfinite(s.rate_aid) && std::isfinite(s.init_chip) &&
        hx::finite_in(s.last_error, -1.0, 1.0) && s.seg_index < segments && s.have_prev_period <= 1 &&
        hx::finite_in(s.lock_epoch, 0.0, L) && s.lock_epoch < L && s.lock_epoch == std::floor(s.lock_epoch) &&
        hx::finite_in(s.alpha, 0.0, 1.0) && s.n_looks >= 1 && s.look_count < s.n_looks &&
        hx::finite_in(s.scale_alpha, 0.0, 1.0) && hx::finite_in(s.scale_init, 0.0, HUGE_VAL) &&
        hx::finite_in(s.scale_avg, 0.0, HUGE_VAL);
    const uint8_t* arrays = segments >= 2 ? r.child(size_t(48) * segments) : nullptr;
    if (!ok || !r.done()) return HX_EBLOB;
    *this = s;
    if (arrays) {
        const size_t bytes = sizeof(hx::cf32) * segments;
        hx::cf32* dst[kArrayBlob] = {seg_prompt, seg_early, seg_late, prev_suffix, prev_early, prev_late};
        for (size_t a = 0; a < kArrayBlob; ++a) std::memcpy(dst[a], arrays + a * bytes, bytes);
    }
    return HX_OK;
}

HX_EXPORT size_t dll_state_bytes(const dll_t* d) { return d ? d->state_bytes() : 0; }

HX_EXPORT void dll_get_state(const dll_t* d, void* dst)
{
    if (d && dst) hx::save_state(*d, dst);
}

HX_EXPORT int dll_set_state(dll_t* d, const void* blob) { return (d && blob) ? d->restore(blob) : HX_EBLOB; }
