#include "kelvo_track_core.h"

#include <algorithm>
#include <cmath>

namespace hx {

bool KelvoTracker::setup(const uint8_t* code_, uint64_t code_len_, uint64_t spc_, int32_t m_, int32_t differential_,
                         double chip_rate_, double symbol_rate_)
{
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
    if (!c.dll || dll_set_prompt_smoothing(c.dll.get(), kPromptScaleAlpha) != HX_OK) return false;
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
    return costas_init(&c.car, block_len, kPullBn, 0.707, d0 / (double(spc) * chip_rate), kPullBnFll) ==
           HX_OK;
}

bool KelvoTracker::rebuild(uint64_t seg, uint64_t s, int64_t arms, double c0, double d0)
{
    Chain c;
    if (!build_chain(c, seg, s, arms, c0, d0)) return false;
    const size_t pcap = size_t(2 * seg + 2);
    if (!hx::try_resize(part, pcap)) return false;
    ch = std::move(c);
    segments = seg;
    sps = s;
    n = arms;
    unlock_run = 0;
    return true;
}

double KelvoTracker::doppler_total_hz() const
{
    const double d = costas_get_norm_freq(&ch.car) * double(spc) * chip_rate +
                     mpsk_receiver_get_norm_freq(ch.rx.get()) * double(sps) * symbol_rate;
    return std::isfinite(d) ? d : 0.0;
}

size_t KelvoTracker::block_symbols_max() const
{
    const size_t conv_max = RateConverter_execute_max_out(ch.rc.get(), part.size());
    return mpsk_receiver_steps_max_out(ch.rx.get(), conv_max + 1);
}

// The carrier loop's update from a batch of partial correlations: the data
// sign is folded out of the batch (|Re z|, sgn(Re z) Im z) and the summed
// prompt drives the loop once.
void kelvo_rx_carrier_update_from_partials(costas_t* c, const cf32* z, size_t k)
{
    float I = 0.0f, Q = 0.0f;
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

// One code period of samples through the chain; symbols beyond the capacity
// are counted in `dropped`.
void KelvoTracker::process_block(const cf32* blk, float* out, size_t cap, size_t& produced)
{
    const float* lut = hx::lo_lut();
    uint32_t ph = ch.car.lo.phase;
    const uint32_t inc = ch.car.lo.phase_inc;
    cf32* w = wipe_buf.data();
    for (uint64_t i = 0; i < block_len; ++i, ph += inc) w[i] = lo_wipe(lut, ph, blk[i]);
    ch.car.lo.phase = ph;
    const size_t k = dll_steps(ch.dll.get(), w, size_t(block_len), part.data(), part.size());
    // Non-finite input (NaN, inf) yields non-finite partials: they are zeroed so the
    // carrier loop, the rate converter and the M-PSK receiver stay finite and recover.
    for (size_t i = 0; i < k; ++i)
        if (!std::isfinite(part[i].real()) || !std::isfinite(part[i].imag())) part[i] = 0.0f;
    select_carrier_gear(ch);
    if (k) kelvo_rx_carrier_update_from_partials(&ch.car, part.data(), k);
    if (dll_get_locked(ch.dll.get())) unlock_run = 0;
    else ++unlock_run;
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
    const size_t room = cap - produced, put = std::min(room, ns);
    if (put) std::copy(syms.begin(), syms.begin() + put, reinterpret_cast<cf32*>(out) + produced);
    produced += put;
    dropped += ns - put;
}

size_t KelvoTracker::track(const cf32* x, size_t len, float* out, size_t cap, size_t& produced)
{
    size_t i = 0;
    if (pending > 0) {
        const size_t take = size_t(std::min<uint64_t>(len, block_len - pending));
        std::copy(x, x + take, pending_buf.data() + pending);
        pending += take;
        i = take;
        if (pending < block_len) return i;
        pending = 0;
        process_block(pending_buf.data(), out, cap, produced);
        if (lost()) return i;
    }
    while (len - i >= block_len) {
        process_block(x + i, out, cap, produced);
        i += size_t(block_len);
        if (lost()) return i;
    }
    std::copy(x + i, x + len, pending_buf.data());
    pending = len - i;
    return len;
}

}  // namespace hx
