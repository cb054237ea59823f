#include "async_kelvo_receiver_core.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "RateConverter_core.h"
#include "acq_core.h"
#include "carrier_acq_core.h"
#include "costas_core.h"
#include "dll_core.h"
#include "kelvo_track_core.h"
#include "lockdet_core.h"
#include "mpsk_receiver_core.h"

using hx::cf32;
using hx::cf64;
using hx::Chain;
using ChainBlobs = hx::KelvoTracker::ChainBlobs;

namespace {

// Version 4: the version-2 payload followed by the samples still to skip
// before tracking, the tracking start position and the dropped-symbol count
// (version 3), then the refine's partials for the frequency estimate (their
// count and kPullEstBlocks x refine_segments complex values).
constexpr hx::BlobTag kTag{{'A', 'K', 'R', 'X'}, 4};
constexpr size_t kHead = 14 * 8, kLockdet = 32, kTail = 4 * 8;

// Loop 1 and the refine stage's oscillator record. Loop 1 starts from the
// refined Doppler, which at low SNR (and under a ramp, measured over the
// refine window before tracking starts) is off by up to a few hundred Hz:
// a light frequency assist pulls that in (without it the loop holds only
// about +-100 Hz at 3000 code periods per second), a heavier one adds
// enough frequency noise to slip cycles at Es/N0 7 dB.
constexpr double kLoop1Bn = 0.04, kLoop1Zeta = 0.707, kLoop1BnFll = 0.005;
// Symbol-lock detector.
constexpr uint32_t kLockUp = 30, kLockDown = 15;
constexpr double kLockUpThresh = 0.5, kLockDownThresh = 0.3, kLockAlpha = 1.0 / 30.0;

struct CaqDel {
    void operator()(carrier_acq_t* c) const { carrier_acq_destroy(c); }
};

// The refine stage: frozen-carrier oscillator, code loop, rate converter,
// carrier acquisition and their per-block buffers.
struct Refine {
    costas_t car{};
    std::unique_ptr<dll_t, hx::DllDel> dll;
    std::unique_ptr<RateConverter_t, hx::RcDel> rc;
    std::unique_ptr<carrier_acq_t, CaqDel> caq;
    std::vector<cf32> part, out;
    // The first kPullEstBlocks periods of refine partials, for the m-th power
    // frequency estimate.
    std::vector<cf32> est;
    uint64_t est_fill = 0;
};

// e^{-j theta0} for QPSK, theta0 = pi/4 its constellation's reference angle
// (0 for the other orders).
const cf64 kQpskTurn = std::polar(1.0, -std::numbers::pi / 4.0);

// (z e^{-j theta0})^m in double precision.
inline cf64 mth_power(cf32 z, int32_t m)
{
    cf64 w(z.real(), z.imag());
    if (m == 4) w *= kQpskTurn;
    cf64 p = w * w;  // m = 2
    if (m >= 4) p *= p;
    if (m == 8) p *= p;
    return p;
}

}  // namespace

struct async_kelvo_receiver_s : hx::KelvoTracker {
    std::unique_ptr<acq_t, hx::AcqDel> acq;
    Refine rf;
    uint64_t refine_segments = 0, refine_count = 0;
    double cn0_dbhz = 0, pfa = 0, pd = 0;
    double refine_max_error_db = 0, refine_design_margin_db = 0;
    uint64_t refine_samples_per_symbol = 0, refine_n_fft = 0, refine_zero_pad = 0, refine_max_n_blocks = 0;
    uint8_t refine_sequential = 0;
    int32_t state = 0;
    double handoff_chip = 0, handoff_doppler = 0, doppler_hz = 0, cn0_dbhz_est = 0;
    double lock_avg[2] = {0, 0};
    double lock_metric = 0;
    lockdet_t ld{};
    uint64_t skip = 0, track_start = 0;

    double refine_rate() const { return double(refine_samples_per_symbol) * symbol_rate; }
    bool build_refine(Refine& s, double c0, double d0) const;
    bool rebuild_refine(double c0, double d0);
    bool rebuild_track(uint64_t seg, uint64_t s, int64_t arms, double c0, double d0);
    void clear_lock();
    void reset();

    void carrier_update(const cf32* z, size_t k) override;
    void symbols_seen(const cf32* z, size_t n) override;

    size_t search(const cf32* x, size_t len);
    void refine_block(const cf32* blk);
    size_t refine(const cf32* x, size_t len);
    size_t steps(const cf32* x, size_t len, float* out, size_t cap);

    size_t state_bytes() const
    {
        return hx::kBlobHeader + kHead + kLockdet + acq_state_bytes(acq.get()) + costas_t::kStateBytes +
               dll_state_bytes(rf.dll.get()) + RateConverter_state_bytes(rf.rc.get()) +
               carrier_acq_state_bytes(rf.caq.get()) + chain_state_bytes() + 8 * size_t(block_len) + kTail +
               8 * rf.est.size();
    }
    void save(void* dst) const;
    int restore(const void* blob);
};

// ---- chains ------------------------------------------------------------------------------

bool async_kelvo_receiver_s::build_refine(Refine& s, double c0, double d0) const
{
    if (costas_init(&s.car, block_len, kLoop1Bn, kLoop1Zeta, d0 / (double(spc) * chip_rate), 0.0) != HX_OK)
        return false;
    // The refine prompts go out at a constant gain (mean correlation per
    // sample). Scaled per period by the period's own magnitude, they would be
    // modulated by a gain that follows the signal and the noise of each
    // period: over the frozen carrier (a residual frequency turning the
    // prompts through the period) that biases the spectral carrier estimate
    // away from zero at low SNR (about +17 % of the offset at Es/N0 7 dB).
    s.dll.reset(dll_create(code.data(), code_len, spc, refine_segments, c0, 0.002, 0.707, 0.5));
    if (!s.dll || dll_set_prompt_scale(s.dll.get(), 0.0, 1.0) != HX_OK) return false;
    if (carrier_freq_hz > 0 && dll_set_rate_aid(s.dll.get(), d0 / carrier_freq_hz) != HX_OK) return false;
    const double c = refine_rate();
    s.rc.reset(RateConverter_create(0, c / (double(refine_segments) * chip_rate) * double(code_len)));
    if (!s.rc) return false;
    const double snr_amp = std::sqrt(std::pow(10.0, (cn0_dbhz - refine_design_margin_db) / 10.0) / c);
    s.caq.reset(carrier_acq_create(refine_zero_pad, 0, nullptr, 0, refine_sequential, refine_max_n_blocks, c,
                                   symbol_rate, c / double(refine_n_fft), 0.0f, pfa, pd, snr_amp));
    if (!s.caq) return false;
    // A block may end two code periods' worth of segments (a period end on
    // either side of it): twice the segment count holds every partial.
    const size_t np = size_t(2 * refine_segments);
    const size_t no = std::max(RateConverter_execute_max_out(s.rc.get(), np),
                               size_t(std::floor(double(np) * RateConverter_get_rate(s.rc.get()))) + 64);
    return hx::try_resize(s.part, np) && hx::try_resize(s.out, no) &&
           hx::try_resize(s.est, size_t(hx::kPullEstBlocks * refine_segments));
}

// The refine stage is replaced whole or not at all; the pending samples stay.
bool async_kelvo_receiver_s::rebuild_refine(double c0, double d0)
{
    Refine s;
    if (!build_refine(s, c0, d0)) return false;
    rf = std::move(s);
    refine_count = 0;
    return true;
}

// A new tracking chain (pending samples kept); the symbol lock starts afresh.
bool async_kelvo_receiver_s::rebuild_track(uint64_t seg, uint64_t s, int64_t arms, double c0, double d0)
{
    if (!rebuild(seg, s, arms, c0, d0)) return false;
    clear_lock();
    return true;
}

void async_kelvo_receiver_s::clear_lock()
{
    lock_metric = 0;
    lock_avg[0] = lock_avg[1] = 0;
    ld.reset();
}

void async_kelvo_receiver_s::reset()
{
    acq_reset(acq.get());
    rebuild_refine(0.0, 0.0);  // both were built once: these cannot fail short of memory
    rebuild_track(segments, sps, n, 0.0, 0.0);
    pending = 0;
    skip = track_start = 0;
    state = 0;
    handoff_chip = handoff_doppler = doppler_hz = cn0_dbhz_est = 0;
}

// ---- tracking hooks ------------------------------------------------------------------------

// Loop 1: the phase of the period's partials with the data removed by the
// M-th power, theta = arg(sum (z e^{-j theta0})^M) / M (modulo 2 pi / M), as
// the prompt of one Costas update (the tracking kernel then aids the code
// rate from the tracked Doppler).
void async_kelvo_receiver_s::carrier_update(const cf32* z, size_t k)
{
    double theta;
    if (m == 2) {
        float X = 0.0f, Y = 0.0f;
        for (size_t i = 0; i < k; ++i) {
            const float re = z[i].real(), im = z[i].imag();
            X += re * re - im * im;
            Y += 2.0f * re * im;
        }
        theta = std::atan2(double(Y), double(X)) / 2.0;
    } else {
        cf64 acc(0.0, 0.0);
        for (size_t i = 0; i < k; ++i) acc += mth_power(z[i], m);
        theta = std::atan2(acc.imag(), acc.real()) / double(m);
    }
    costas_update_inline(&ch.car, cf32(float(std::cos(theta)), float(std::sin(theta))));
}

// Symbol lock: a = |z|^2 cos(M (phi - theta0)), b = |z|^2, averaged; the
// metric a/b drives the lock detector. A non-finite symbol is a miss and
// leaves the averages alone.
void async_kelvo_receiver_s::symbols_seen(const cf32* z, size_t cnt)
{
    for (size_t i = 0; i < cnt; ++i) {
        const double re = z[i].real(), im = z[i].imag();
        const double b = re * re + im * im;
        if (!std::isfinite(b)) {
            lockdet_step_inline(&ld, NAN);
            continue;
        }
        double a;
        if (m == 2) a = re * re - im * im;
        else if (b > 0) a = mth_power(z[i], m).real() / (m == 4 ? b : b * b * b);
        else a = 0.0;
        lock_avg[0] += kLockAlpha * (a - lock_avg[0]);
        lock_avg[1] += kLockAlpha * (b - lock_avg[1]);
        lock_metric = lock_avg[1] > 0 ? lock_avg[0] / lock_avg[1] : 0.0;
        lockdet_step_inline(&ld, lock_metric);
    }
}

// ---- the three states -----------------------------------------------------------------------

// The engine takes input up to its first hit; returns the samples before the
// hit's tail (the tail, left in the engine's ring and taken from this call,
// then goes to the refine stage), or all it took when there was no hit.
size_t async_kelvo_receiver_s::search(const cf32* x, size_t len)
{
    const hx::SearchStep st = hx::kelvo_rx_search(acq.get(), x, len, code_len, spc);
    if (!st.hit) return st.used;
    if (!rebuild_refine(st.ho.chip_phase, st.ho.doppler_hz)) return st.used;  // hit discarded, still searching
    pending = 0;
    state = 1;
    handoff_chip = st.ho.chip_phase;
    handoff_doppler = doppler_hz = st.ho.doppler_hz;
    cn0_dbhz_est = st.ho.cn0_dbhz_est;
    return st.used - st.tail;
}

void async_kelvo_receiver_s::refine_block(const cf32* blk)
{
    cf32* w = wipe_buf.data();
    hx::kelvo_rx_wipe(&rf.car.lo, blk, w, block_len);
    const size_t k = dll_steps(rf.dll.get(), w, size_t(block_len), rf.part.data(), rf.part.size());
    hx::kelvo_rx_zero_non_finite(rf.part.data(), k);
    if (!k) return;
    const size_t put = std::min<size_t>(k, rf.est.size() - size_t(rf.est_fill));
    std::copy(rf.part.begin(), rf.part.begin() + put, rf.est.begin() + rf.est_fill);
    rf.est_fill += put;
    const size_t j = RateConverter_execute(rf.rc.get(), reinterpret_cast<const float*>(rf.part.data()), k,
                                           reinterpret_cast<float*>(rf.out.data()), rf.out.size());
    if (j) carrier_acq_steps(rf.caq.get(), reinterpret_cast<const float*>(rf.out.data()), j);
}

// Refine step: samples through the refine stage a block at a time until the
// carrier acquisition reports or gives up (tested after every block, so the
// stage stops at the same block however the stream is split), then the start
// of tracking. Returns the samples consumed: all of them while refining goes
// on, else those before the tracking start.
size_t async_kelvo_receiver_s::refine(const cf32* x, size_t len)
{
    const uint64_t prev = refine_count;
    const carrier_acq_s& ca = *rf.caq;
    const size_t took = frame(x, len, [&](const cf32* b) {
        refine_block(b);
        return !ca.stopped();
    });
    refine_count += took;
    if (!ca.stopped()) return took;
    if (!ca.ready) {
        // The carrier acquisition gave up: no carrier where the hit said (a
        // false alarm, or a signal gone). Tracking from the hit's coarse
        // Doppler would run blind, possibly for the rest of the pass: search
        // again from the next sample instead.
        acq_reset(acq.get());
        rebuild_refine(0.0, 0.0);  // built once: cannot fail short of memory
        pending = 0;
        state = 0;
        handoff_chip = handoff_doppler = doppler_hz = cn0_dbhz_est = 0;
        return took;
    }
    const uint64_t total = refine_count;  // pending is 0: the stage stopped at a block end
    // The refined Doppler: the m-th power spectrum of the refine partials (the
    // oscillator held at the hand-off Doppler all the while), which reaches
    // close to the frequency's Cramer-Rao bound over the span; the carrier
    // acquisition's spectral-shape estimate (several times coarser: its
    // bound for BPSK at Es/N0 7 dB over 36 ms is about 80 Hz) where no line
    // stands out.
    const double adv = hx::mth_power_residual(rf.est.data(), size_t(rf.est_fill), m, refine_segments);
    const double t_code = double(code_len) / chip_rate;
    const double d = adv != 0.0 && std::isfinite(adv) ? handoff_doppler + adv / (2.0 * std::numbers::pi * t_code)
                                                       : ca.freq_offset_hz + handoff_doppler;
    // The refine samples the carrier acquisition used span r input samples;
    // tracking starts at u, the first whole code period at or after them, or
    // at the first whole code period of this call when u has gone by.
    const double r = double(refine_n_fft) * double(ca.blocks) / refine_rate() * (double(spc) * chip_rate);
    const uint64_t rr = hx::sat_cast<uint64_t>(std::round(r));
    const uint64_t bl = block_len;
    auto up = [bl](uint64_t v) { return v / bl + (v % bl != 0); };  // whole periods at or above v
    uint64_t u = 0, s = 0;
    if (!hx::mul_ok(up(rr), bl, &u)) u = UINT64_MAX;
    if (u >= prev) s = u;
    else if (!hx::mul_ok(up(prev), bl, &s)) s = UINT64_MAX;
    // The refine code loop's phase, carried from the last sample it has
    // processed to the start at its current rate.
    dll_t* rd = rf.dll.get();
    const double Ld = double(code_len);
    const double cps = double(rd->code_phase_inc) * Ld * 0x1p-32;
    const double done_at = double(total - pending);
    double c0 = std::fmod(dll_get_code_phase(rd) + (double(s) - done_at) * cps, Ld);
    if (c0 < 0) c0 += Ld;
    if (!std::isfinite(c0) || c0 >= Ld) c0 = 0.0;
    if (!rebuild_track(segments, sps, n, c0, d)) return took;  // stays refining; retried on the next samples
    pending = 0;
    state = 2;
    doppler_hz = d;
    track_start = s;
    if (s <= total) return size_t(s - prev);
    skip = s - total;
    return took;
}

size_t async_kelvo_receiver_s::steps(const cf32* x, size_t len, float* out, size_t cap)
{
    size_t produced = 0;
    for (size_t off = 0; off < len;) {
        size_t used;
        if (state == 0) {
            used = search(x + off, len - off);
            if (used == 0 && state == 0) break;  // cannot happen: the engine always takes input
        } else if (state == 1) {
            used = refine(x + off, len - off);
        } else if (skip) {
            used = size_t(std::min<uint64_t>(skip, len - off));
            skip -= used;
        } else {
            used = track(x + off, len - off, out, cap, produced);
        }
        off += used;
    }
    return produced;
}

// ---- state blob ------------------------------------------------------------------------

void async_kelvo_receiver_s::save(void* dst) const
{
    const size_t S = state_bytes();
    hx::BlobWriter w(dst, S);
    w.header(kTag, S);
    w.put(uint64_t(uint8_t(state)));
    w.put(handoff_chip);
    w.put(handoff_doppler);
    w.put(doppler_hz);
    w.put(cn0_dbhz_est);
    w.put(segments);
    w.put(sps);
    w.put(n);
    w.put(refine_segments);
    w.put(refine_count);
    w.put(pending);
    w.put(lock_avg[0]);
    w.put(lock_avg[1]);
    w.put(lock_metric);
    ld.save(w);
    w.child(acq_state_bytes(acq.get()), [&](uint8_t* p) { acq_get_state(acq.get(), p); });
    w.child(costas_t::kStateBytes, [&](uint8_t* p) { costas_get_state(&rf.car, p); });
    w.child(dll_state_bytes(rf.dll.get()), [&](uint8_t* p) { dll_get_state(rf.dll.get(), p); });
    w.child(RateConverter_state_bytes(rf.rc.get()), [&](uint8_t* p) { RateConverter_get_state(rf.rc.get(), p); });
    w.child(carrier_acq_state_bytes(rf.caq.get()), [&](uint8_t* p) { carrier_acq_get_state(rf.caq.get(), p); });
    save_chain(w);
    w.array(pending_buf.data(), size_t(block_len));
    w.put(skip);
    w.put(track_start);
    w.put(dropped);
    w.put(rf.est_fill);
    w.array(rf.est.data(), rf.est.size());
}

// Everything is checked before anything is applied: the engine's blob by
// peeking, the refine stage's and the chain's by restoring freshly built ones.
int async_kelvo_receiver_s::restore(const void* blob)
{
    const size_t S = state_bytes();
    if (!hx::blob_header_ok(blob, S, kTag)) return HX_EBLOB;
    hx::BlobReader r(static_cast<const uint8_t*>(blob) + hx::kBlobHeader, S - hx::kBlobHeader);
    const uint64_t st = r.get<uint64_t>();
    const double hc = r.get<double>(), hd = r.get<double>(), dop = r.get<double>(), cn0 = r.get<double>();
    const uint64_t seg = r.get<uint64_t>(), s = r.get<uint64_t>();
    const int64_t arms = r.get<int64_t>();
    const uint64_t rseg = r.get<uint64_t>(), rcount = r.get<uint64_t>(), pend = r.get<uint64_t>();
    const double la0 = r.get<double>(), la1 = r.get<double>(), lm = r.get<double>();
    lockdet_t nld = ld;
    const bool ld_ok = ld.load(r, nld);
    const uint8_t* ab = r.child(acq_state_bytes(acq.get()));
    const uint8_t* rcb = r.child(costas_t::kStateBytes);
    const uint8_t* rdb = r.child(dll_state_bytes(rf.dll.get()));
    const uint8_t* rrb = r.child(RateConverter_state_bytes(rf.rc.get()));
    const uint8_t* cab = r.child(carrier_acq_state_bytes(rf.caq.get()));
    const ChainBlobs cbs = read_chain(r);
    const uint8_t* pb = r.child(8 * size_t(block_len));
    const uint64_t nskip = r.get<uint64_t>(), nstart = r.get<uint64_t>(), ndrop = r.get<uint64_t>();
    const uint64_t efill = r.get<uint64_t>();
    const uint8_t* eb = r.child(8 * rf.est.size());
    const bool finite = std::isfinite(hc) && std::isfinite(hd) && std::isfinite(dop) && std::isfinite(cn0) &&
                        std::isfinite(la0) && std::isfinite(la1) && std::isfinite(lm);
    if (!r.done() || !ld_ok || seg != segments || s != sps || arms != n || rseg != refine_segments ||
        pend > block_len || (st & 0xFF) > 2 || (st >> 8) != 0 || !finite || (nskip && (st & 0xFF) != 2) ||
        efill > rf.est.size())
        return HX_EBLOB;
    uint64_t consumed = 0, held = 0;
    if (!acq_peek_state(acq.get(), ab, &consumed, &held)) return HX_EBLOB;
    Refine nrf;
    if (!build_refine(nrf, 0.0, 0.0)) return HX_EBLOB;
    if (costas_set_state(&nrf.car, rcb) != HX_OK || dll_set_state(nrf.dll.get(), rdb) != HX_OK ||
        RateConverter_set_state(nrf.rc.get(), rrb) != HX_OK || carrier_acq_set_state(nrf.caq.get(), cab) != HX_OK)
        return HX_EBLOB;
    Chain c;
    if (!load_chain(c, cbs)) return HX_EBLOB;
    if (acq_set_state(acq.get(), ab) != HX_OK) return HX_EBLOB;  // peeked: cannot fail
    nrf.est_fill = efill;
    std::memcpy(nrf.est.data(), eb, 8 * nrf.est.size());
    rf = std::move(nrf);
    ch = std::move(c);
    std::memcpy(pending_buf.data(), pb, 8 * size_t(block_len));
    pending = pend;
    state = int32_t(st & 0xFF);
    handoff_chip = hc;
    handoff_doppler = hd;
    doppler_hz = dop;
    cn0_dbhz_est = cn0;
    refine_count = rcount;
    lock_avg[0] = la0;
    lock_avg[1] = la1;
    lock_metric = lm;
    ld = nld;
    skip = nskip;
    track_start = nstart;
    dropped = ndrop;
    return HX_OK;
}

// ---- C interface -------------------------------------------------------------------------

// Bounds of the refine stage's settings, checked before anything is
// allocated (the defaults are 4, 64 and 8; the carrier acquisition's
// spectrum holds refine_n_fft x refine_zero_pad bins).
constexpr uint64_t kMaxRefineSps = 256, kMaxRefineFft = uint64_t(1) << 16, kMaxRefineZeroPad = 64,
                   kMaxRefineBins = uint64_t(1) << 20;

HX_EXPORT async_kelvo_receiver_t* async_kelvo_receiver_create(
    const uint8_t* code, uint64_t code_len, uint64_t spc, int32_t m, uint64_t segments, uint64_t sps,
    double chip_rate, double symbol_rate, double cn0_dbhz, double pfa, double pd, double doppler_uncertainty,
    double refine_max_error_db, double refine_design_margin_db, int32_t differential,
    uint64_t refine_samples_per_symbol, uint64_t refine_n_fft, uint64_t refine_zero_pad, int32_t refine_sequential,
    uint64_t refine_max_n_blocks, double carrier_freq_hz)
{
    if (!code || !code_len || code_len > kDllMaxCodeLen || !(chip_rate > 0) || !std::isfinite(chip_rate) ||
        !(symbol_rate > 0) || !std::isfinite(symbol_rate) || !spc || !(m == 2 || m == 4 || m == 8) || !segments ||
        sps < 2 || !hx::grid_ok(segments, sps, hx::default_arms(sps)) || !refine_samples_per_symbol ||
        !refine_n_fft || !refine_zero_pad || refine_samples_per_symbol > kMaxRefineSps ||
        refine_n_fft > kMaxRefineFft || refine_zero_pad > kMaxRefineZeroPad ||
        refine_n_fft * refine_zero_pad > kMaxRefineBins || !std::isfinite(refine_max_error_db) ||
        !std::isfinite(refine_design_margin_db) || !std::isfinite(cn0_dbhz) || !std::isfinite(carrier_freq_hz) ||
        !(carrier_freq_hz >= 0))
        return nullptr;
    return hx::guarded_create([&]() -> async_kelvo_receiver_t* {
        auto r = std::make_unique<async_kelvo_receiver_s>();
        if (!r->setup(code, code_len, spc, m, differential, chip_rate, symbol_rate)) return nullptr;
        r->acq.reset(acq_create_continuous(r->code.data(), code_len, spc, 0, chip_rate, symbol_rate, cn0_dbhz,
                                           doppler_uncertainty, pfa, pd));
        if (!r->acq) return nullptr;
        r->cn0_dbhz = cn0_dbhz;
        r->pfa = pfa;
        r->pd = pd;
        r->refine_max_error_db = refine_max_error_db;
        r->refine_design_margin_db = refine_design_margin_db;
        r->refine_samples_per_symbol = refine_samples_per_symbol;
        r->refine_n_fft = refine_n_fft;
        r->refine_zero_pad = refine_zero_pad;
        r->refine_sequential = refine_sequential ? 1 : 0;
        r->refine_max_n_blocks = refine_max_n_blocks;
        r->carrier_freq_hz = carrier_freq_hz;
        r->car_bn = kLoop1Bn;
        r->car_bn_fll = kLoop1BnFll;
        r->loss_blocks = 0;  // the receiver never drops back by itself
        r->refine_segments = dll_lookback_segments(r->block_len, refine_max_error_db);
        if (!r->rebuild_refine(0.0, 0.0)) return nullptr;
        if (!r->rebuild(segments, sps, hx::default_arms(sps), 0.0, 0.0)) return nullptr;
        lockdet_init(&r->ld, kLockUp, kLockDown, kLockUpThresh, kLockDownThresh);
        r->clear_lock();
        return r.release();
    });
}

HX_EXPORT void async_kelvo_receiver_destroy(async_kelvo_receiver_t* r) { delete r; }
HX_EXPORT void async_kelvo_receiver_reset(async_kelvo_receiver_t* r)
{
    if (r) r->reset();
}

HX_EXPORT size_t async_kelvo_receiver_steps(async_kelvo_receiver_t* r, const float* x, size_t n, float* out,
                                            size_t capacity)
{
    if (!r || !x || !n) return 0;
    if (!out) capacity = 0;
    try {
        return r->steps(reinterpret_cast<const cf32*>(x), n, out, capacity);
    } catch (...) {
        return 0;
    }
}

HX_EXPORT size_t async_kelvo_receiver_steps_max_out(const async_kelvo_receiver_t* r)
{
    return r ? r->block_symbols_max() : 0;
}

HX_EXPORT int async_kelvo_receiver_configure_search_raw(async_kelvo_receiver_t* r, uint64_t doppler_bins,
                                                        uint64_t n_noncoh)
{
    if (!r) return HX_EINVAL;
    return acq_configure_search_raw(r->acq.get(), doppler_bins, n_noncoh);
}

HX_EXPORT void async_kelvo_receiver_configure_lock_raw(async_kelvo_receiver_t* r, uint64_t n_looks, uint32_t n_up,
                                                       uint32_t n_down, double up_thresh, double down_thresh,
                                                       double alpha)
{
    if (r) r->configure_lock(n_looks, n_up, n_down, up_thresh, down_thresh, alpha);
}

// While tracking the new chain continues from the first pending sample (whose
// code phase the loop holds) at the tracked Doppler (loop 1 plus the M-PSK
// receiver's residual); before, it is the stand-by chain tracking will replace.
HX_EXPORT int async_kelvo_receiver_configure_chain_raw(async_kelvo_receiver_t* r, uint64_t segments, uint64_t sps,
                                                       int64_t n)
{
    if (!r || !hx::grid_ok(segments, sps, n)) return HX_EINVAL;
    const bool trk = r->state == 2;
    const double c0 = trk ? dll_get_code_phase(r->ch.dll.get()) : 0.0;
    const double d0 = trk ? r->doppler_total_hz() : 0.0;
    return r->rebuild_track(segments, sps, n, c0, d0) ? HX_OK : HX_EINVAL;
}

HX_EXPORT size_t async_kelvo_receiver_state_bytes(const async_kelvo_receiver_t* r)
{
    return r ? r->state_bytes() : 0;
}
HX_EXPORT void async_kelvo_receiver_get_state(const async_kelvo_receiver_t* r, void* dst)
{
    if (r && dst) r->save(dst);
}
HX_EXPORT int async_kelvo_receiver_set_state(async_kelvo_receiver_t* r, const void* blob)
{
    if (!r || !blob) return HX_EBLOB;
    try {
        return r->restore(blob);
    } catch (...) {
        return HX_EBLOB;
    }
}

#define AKRX_GET(type, name, expr) HX_GETTER(async_kelvo_receiver, async_kelvo_receiver_t, type, name, expr)
AKRX_GET(int32_t, tracking, o->state == 2)
AKRX_GET(int32_t, refining, o->state == 1)
AKRX_GET(double, doppler_hz, o->doppler_hz)
AKRX_GET(double, cn0_dbhz_est, o->cn0_dbhz_est)
AKRX_GET(uint64_t, segments, o->segments)
AKRX_GET(uint64_t, sps, o->sps)
AKRX_GET(int64_t, n, o->n)
AKRX_GET(double, lock_metric, o->lock_metric)
AKRX_GET(int32_t, locked, o->ld.locked)
AKRX_GET(double, lock_threshold, o->ld.up_thresh)
AKRX_GET(double, chip_phase, o->state == 2 ? dll_get_code_phase(o->ch.dll.get()) : 0.0)
AKRX_GET(double, code_rate, o->state == 2 ? o->code_rate_total() : 1.0)
AKRX_GET(int32_t, code_locked, dll_get_locked(o->ch.dll.get()))
AKRX_GET(double, lock, mpsk_receiver_get_lock(o->ch.rx.get()))
AKRX_GET(double, norm_freq, mpsk_receiver_get_norm_freq(o->ch.rx.get()))
AKRX_GET(double, nco_freq, mpsk_receiver_get_nco_freq(o->ch.rx.get()))
AKRX_GET(double, mpsk_last_error, mpsk_receiver_get_last_error(o->ch.rx.get()))
AKRX_GET(double, car_last_error, costas_get_last_error(&o->ch.car))
AKRX_GET(double, car_nco_freq, costas_get_nco_freq(&o->ch.car))
AKRX_GET(double, tracked_doppler_hz, o->state == 2 ? o->doppler_total_hz() : 0.0)
AKRX_GET(uint64_t, refine_segments, o->refine_segments)
AKRX_GET(uint64_t, refine_count, o->refine_count)
AKRX_GET(uint64_t, refine_blocks, o->rf.caq->blocks)
AKRX_GET(uint64_t, refine_blocks_limit, o->rf.caq->limit())
AKRX_GET(uint64_t, track_start, o->track_start)
AKRX_GET(uint64_t, skip, o->skip)
AKRX_GET(uint64_t, pending, o->pending)
AKRX_GET(uint64_t, block_len, o->block_len)
AKRX_GET(uint64_t, dropped, o->dropped)
#undef AKRX_GET
