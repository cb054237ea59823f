#include "kelvo_track_core.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace hx {

bool KelvoTracker::setup(const uint8_t* code_, uint64_t code_len_, uint64_t spc_, int32_t m_, int32_t differential_,
                         double chip_rate_, double symbol_rate_)
{
    // A block is one code period in samples: 1023 chips at 4 samples per chip give 4092. Products
    // above 2^32 are refused before the buffers are sized.
    if (!mul_all(&block_len, {code_len_, spc_}) || block_len > (uint64_t(1) << 32)) return false;
    code.assign(code_, code_ + code_len_);
    code_len = code_len_;
    spc = spc_;
    m = m_;
    differential = differential_;
    chip_rate = chip_rate_;
    symbol_rate = symbol_rate_;
    return try_resize(wipe_buf, size_t(block_len)) && try_resize(pending_buf, size_t(block_len));
}

bool KelvoTracker::build_chain(Chain& c, uint64_t seg, uint64_t s, int64_t arms, double c0, double d0) const
{
    c.dll.reset(dll_create(code.data(), code_len, spc, seg, c0, 0.002, 0.707, 0.5));
    if (!c.dll || dll_set_prompt_scale(c.dll.get(), kPromptScaleAlpha, 0.0) != HX_OK) return false;
    // The lock statistic looks once per segment, and a segment holds 1/seg of
    // a period's energy: kLockPeriods periods' worth of looks per decision.
    if (!lock.set && dll_configure_lock(c.dll.get(), kLockPeriods * seg, 1e-3, 0.0) != HX_OK) return false;
    if (lock.set &&
        dll_configure_lock_raw(c.dll.get(), lock.n_looks, lock.n_up, lock.n_down, lock.up, lock.down,
                               lock.alpha) != HX_OK)
        return false;
    const double ratio = (symbol_rate * double(s)) / (double(seg) * chip_rate) * double(code_len);
    c.rc.reset(RateConverter_create(0, ratio));
    if (!c.rc) return false;
    c.rx.reset(mpsk_receiver_create(m, arms, 0, 8, differential, 1024, double(s), 0.35, 0.01, 0.707, 0.005, 0.3,
                                    0, 0.05, 1));
    if (!c.rx) return false;
    if (carrier_freq_hz > 0 && dll_set_rate_aid(c.dll.get(), d0 / carrier_freq_hz) != HX_OK) return false;
    return costas_init(&c.car, block_len, car_bn, 0.707, d0 / (double(spc) * chip_rate), car_bn_fll) == HX_OK;
}

bool KelvoTracker::rebuild(uint64_t seg, uint64_t s, int64_t arms, double c0, double d0)
{
    Chain c;
    if (!build_chain(c, seg, s, arms, c0, d0)) return false;
    const size_t pcap = size_t(2 * seg + 2);
    if (!hx::try_resize(part, pcap)) return false;
    if (est_len) {
        const uint64_t len = kPullEstBlocks * seg;
        if (!hx::try_resize(est_buf, size_t(len))) return false;
        est_len = len;
    }
    est_on = false;
    est_fill = est_tries = 0;
    ch = std::move(c);
    segments = seg;
    sps = s;
    n = arms;
    unlock_run = 0;
    return true;
}

bool KelvoTracker::enable_handoff_estimate()
{
    const uint64_t len = kPullEstBlocks * segments;
    if (!hx::try_resize(est_buf, size_t(len))) return false;
    est_len = len;
    return true;
}

void KelvoTracker::start_handoff_estimate()
{
    est_on = est_len > 0;
    est_fill = est_tries = 0;
}

namespace {

// In-place radix-2 FFT (n a power of two), e^{-j 2 pi k t / n}.
void fft_pow2(std::vector<cf64>& a)
{
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const double ang = -2.0 * std::numbers::pi / double(len);
        const cf64 wl(std::cos(ang), std::sin(ang));
        for (size_t i = 0; i < n; i += len) {
            cf64 w(1.0, 0.0);
            for (size_t j = 0; j < len / 2; ++j) {
                const cf64 u = a[i + j], v = a[i + j + len / 2] * w;
                a[i + j] = u + v;
                a[i + j + len / 2] = u - v;
                w *= wl;
            }
        }
    }
}

}  // namespace

double mth_power_residual(const cf32* z, size_t N, int32_t m, uint64_t seg)
{
    if (N < 8) return 0.0;
    size_t P = 1;
    while (P < 4 * N) P <<= 1;  // zero-padded four times over
    std::vector<cf64> X(P, cf64(0.0, 0.0));
    for (size_t i = 0; i < N; ++i) {
        cf64 v(z[i].real(), z[i].imag());
        cf64 p = v * v;
        if (m >= 4) p *= p;
        if (m == 8) p *= p;
        X[i] = std::isfinite(p.real()) && std::isfinite(p.imag()) ? p : cf64(0.0, 0.0);
    }
    fft_pow2(X);
    size_t kmax = 0;
    double pmax = -1.0, psum = 0.0;
    for (size_t k = 0; k < P; ++k) {
        const double q = std::norm(X[k]);
        psum += q;
        if (q > pmax) {
            pmax = q;
            kmax = k;
        }
    }
    // a peak that does not stand out (noise only) moves nothing (noise alone
    // tops 10 times the mean in about one estimate in twenty; a signal at
    // 40 dB-Hz over 128 periods stands 15 to 50 times above it)
    if (!(pmax > 0.0) || pmax < 10.0 * psum / double(P)) return 0.0;
    const double a = std::abs(X[(kmax + P - 1) % P]), b = std::abs(X[kmax]), c = std::abs(X[(kmax + 1) % P]);
    const double den = a - 2.0 * b + c;
    const double delta = den < 0.0 ? 0.5 * (a - c) / den : 0.0;  // parabola through the three bins
    double k = double(kmax) + delta;
    if (k >= 0.5 * double(P)) k -= double(P);
    // cycles per partial of the m-th power, then radians per code period
    return 2.0 * std::numbers::pi * k / double(P) / double(m) * double(seg);
}

double KelvoTracker::handoff_residual() const
{
    return mth_power_residual(est_buf.data(), size_t(est_fill), m, segments);
}

void KelvoTracker::finish_handoff_estimate()
{
    const double adv = handoff_residual();
    ++est_tries;
    est_fill = 0;
    if (adv == 0.0 || !std::isfinite(adv)) {
        est_on = est_tries < kPullEstTries;  // no line yet: another window
        return;
    }
    est_on = false;
    costas_t& c = ch.car;
    c.lf.integ += adv;
    lo_set_freq_inline(&c.lo, c.lf.integ / (2.0 * std::numbers::pi * double(c.period_samples)));
    c.have_prev = 0;  // the frequency assist starts afresh
}

SearchStep kelvo_rx_search(acq_t* acq, const cf32* x, size_t len, uint64_t code_len, uint64_t spc)
{
    SearchStep st;
    acq_result_t ev{};
    if (!acq_push_partial(acq, reinterpret_cast<const float*>(x), len, &ev, 1, &st.used)) return st;
    acq_build_handoff(acq, &ev, code_len, spc, &st.ho);
    st.hit = true;
    // The ring may also hold samples from earlier calls, so the tail is capped at what this call
    // supplied: 300 in the ring with 200 taken gives 200.
    st.tail = size_t(std::min<uint64_t>(acq_ring_fill(acq), st.used));
    return st;
}

double KelvoTracker::doppler_total_hz() const
{
    // Each loop's frequency is in cycles per sample of its own input, so each is scaled by its own
    // rate. At 4.092 MHz and 8000 samples/s, 0.0001 and 0.001 give 409.2 + 8 = 417.2 Hz.
    const double d = costas_get_norm_freq(&ch.car) * double(spc) * chip_rate +
                     mpsk_receiver_get_norm_freq(ch.rx.get()) * double(sps) * symbol_rate;
    return std::isfinite(d) ? d : 0.0;
}

size_t KelvoTracker::block_symbols_max() const
{
    const size_t conv_max = RateConverter_execute_max_out(ch.rc.get(), part.size());
    return mpsk_receiver_steps_max_out(ch.rx.get(), conv_max + 1);
}

void KelvoTracker::configure_lock(uint64_t n_looks, uint32_t n_up, uint32_t n_down, double up, double down,
                                  double alpha)
{
    // The settings are recorded only after the live loop accepts them, because build_chain replays
    // them and fails if they are refused.
    if (dll_configure_lock_raw(ch.dll.get(), n_looks, n_up, n_down, up, down, alpha) != HX_OK) return;
    lock = LockCfg{true, n_looks, n_up, n_down, up, down, alpha};
}

size_t KelvoTracker::chain_state_bytes() const
{
    return costas_t::kStateBytes + dll_state_bytes(ch.dll.get()) + RateConverter_state_bytes(ch.rc.get()) +
           mpsk_receiver_state_bytes(ch.rx.get());
}

void KelvoTracker::save_chain(hx::BlobWriter& w) const
{
    // This order is the blob layout; a change here must be matched in read_chain and
    // chain_state_bytes.
    w.child(costas_t::kStateBytes, [&](uint8_t* p) { costas_get_state(&ch.car, p); });
    w.child(dll_state_bytes(ch.dll.get()), [&](uint8_t* p) { dll_get_state(ch.dll.get(), p); });
    w.child(RateConverter_state_bytes(ch.rc.get()), [&](uint8_t* p) { RateConverter_get_state(ch.rc.get(), p); });
    w.child(mpsk_receiver_state_bytes(ch.rx.get()), [&](uint8_t* p) { mpsk_receiver_get_state(ch.rx.get(), p); });
}

KelvoTracker::ChainBlobs KelvoTracker::read_chain(hx::BlobReader& r) const
{
    ChainBlobs b{};
    b.car = r.child(costas_t::kStateBytes);
    b.dll = r.child(dll_state_bytes(ch.dll.get()));
    b.rc = r.child(RateConverter_state_bytes(ch.rc.get()));
    b.rx = r.child(mpsk_receiver_state_bytes(ch.rx.get()));
    return b;
}

bool KelvoTracker::load_chain(Chain& c, const ChainBlobs& b) const
{
    // The chain starts at zero phase and Doppler because the set_state calls then supply the saved
    // loop states. The first refusal ends the sequence.
    return build_chain(c, segments, sps, n, 0.0, 0.0) && costas_set_state(&c.car, b.car) == HX_OK &&
           dll_set_state(c.dll.get(), b.dll) == HX_OK && RateConverter_set_state(c.rc.get(), b.rc) == HX_OK &&
           mpsk_receiver_set_state(c.rx.get(), b.rx) == HX_OK;
}

// Non-finite input (NaN, inf) yields non-finite partials: they are zeroed so the
// carrier loop, the rate converter and the M-PSK receiver stay finite and recover.
void kelvo_rx_zero_non_finite(cf32* z, size_t k)
{
    // One bad component clears the whole value, as assigning a real number also zeroes the
    // imaginary part.
    for (size_t i = 0; i < k; ++i)
        if (!std::isfinite(z[i].real()) || !std::isfinite(z[i].imag())) z[i] = 0.0f;
}

// The carrier loop's update from a batch of partial correlations: the data
// sign is folded out of the batch (|Re z|, sgn(Re z) Im z) and the summed
// prompt drives the loop once.
void kelvo_rx_carrier_update_from_partials(costas_t* c, const cf32* z, size_t k)
{
    float I = 0.0f, Q = 0.0f;
    // Partials (3, 1) and (-2, -0.5) add up to I = 5, Q = 1.5, whereas a plain sum across the data
    // flip would shrink to (1, 0.5).
    for (size_t i = 0; i < k; ++i) {
        I += std::fabs(z[i].real());
        Q += costas_sgn(z[i].real()) * z[i].imag();
    }
    costas_update_inline(c, cf32(I, Q));
}

// The carrier loop pulls in at kPullBn / kPullBnFll while the M-PSK receiver
// has no carrier lock and tracks at kCarrierBn / kCarrierBnFll once it has;
// the loop is retuned (integrator kept) only when the gear changes.
void select_carrier_gear(Chain& c)
{
    const bool pull = !mpsk_receiver_get_locked(c.rx.get());
    const double bn = pull ? kPullBn : kCarrierBn, bn_fll = pull ? kPullBnFll : kCarrierBnFll;
    if (c.car.bn != bn) costas_set_bn(&c.car, bn);
    if (c.car.bn_fll != bn_fll) costas_set_bn_fll(&c.car, bn_fll);
}

// Carrier aiding: the code Doppler is the carrier's scaled by chip rate over
// carrier frequency, so the code loop's rate follows the tracked carrier
// (its own discriminator only removes what is left: a transmitter clock
// that is not coherent with the carrier). Set once per block from state in
// the blobs, so splits and restores continue identically; the code loop
// applies it from its next period end.
void KelvoTracker::aid_code_rate()
{
    if (!(carrier_freq_hz > 0)) return;
    const double aid = doppler_total_hz() / carrier_freq_hz;
    if (std::isfinite(aid)) dll_set_rate_aid(ch.dll.get(), aid);
}

// One code period of samples through the chain; symbols beyond the capacity
// are counted in `dropped`.
void KelvoTracker::process_block(const cf32* blk, float* out, size_t cap, size_t& produced)
{
    cf32* w = wipe_buf.data();
    kelvo_rx_wipe(&ch.car.lo, blk, w, block_len);
    const size_t k = dll_steps(ch.dll.get(), w, size_t(block_len), part.data(), part.size());
    kelvo_rx_zero_non_finite(part.data(), k);
    // In lock: the code loop, and the M-PSK receiver's carrier (a carrier
    // loop settled off the signal's frequency keeps the code but not that).
    if (dll_get_locked(ch.dll.get()) && mpsk_receiver_get_locked(ch.rx.get())) unlock_run = 0;
    else ++unlock_run;
    if (est_on) {
        // the carrier held at the hand-off frequency; no symbols meanwhile
        const size_t put = size_t(std::min<uint64_t>(k, est_len - est_fill));
        std::copy(part.begin(), part.begin() + put, est_buf.begin() + est_fill);
        est_fill += put;
        if (est_fill == est_len) finish_handoff_estimate();
        return;
    }
    if (k) {
        carrier_update(part.data(), k);
        aid_code_rate();
    }
    if (!k) return;
    const size_t cb = RateConverter_execute_max_out(ch.rc.get(), k);
    if (conv.size() < cb && !hx::try_resize(conv, cb)) return;  // cannot happen short of memory
    const size_t nc = RateConverter_execute(ch.rc.get(), reinterpret_cast<const float*>(part.data()), k,
                                            reinterpret_cast<float*>(conv.data()), cb);
    if (!nc) return;
    const size_t sb = mpsk_receiver_steps_max_out(ch.rx.get(), nc);
    if (syms.size() < sb && !hx::try_resize(syms, sb)) return;
    const size_t ns = mpsk_receiver_steps(ch.rx.get(), reinterpret_cast<const float*>(conv.data()), nc,
                                          reinterpret_cast<float*>(syms.data()), sb);
    symbols_seen(syms.data(), ns);
    const size_t room = cap - produced, put = std::min(room, ns);
    if (put) std::copy(syms.begin(), syms.begin() + put, reinterpret_cast<cf32*>(out) + produced);
    produced += put;
    dropped += ns - put;
}

size_t KelvoTracker::track(const cf32* x, size_t len, float* out, size_t cap, size_t& produced)
{
    // The block that completes the loss still delivers its symbols. Framing then stops with
    // nothing pending, and the caller gets back the unread rest of the input.
    return frame(x, len, [&](const cf32* b) {
        process_block(b, out, cap, produced);
        return !lost();
    });
}

}  // namespace hx
