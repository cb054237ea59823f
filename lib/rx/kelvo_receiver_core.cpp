#include "kelvo_receiver_core.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "RateConverter_core.h"
#include "acq_core.h"
#include "costas_core.h"
#include "dll_core.h"
#include "mpsk_receiver_core.h"

using hx::cf32;

namespace {

// Version 3: the version-2 payload followed by the loss-of-lock run, the
// loss count and the dropped-symbol count.
constexpr hx::BlobTag kTag{{'K', 'V', 'R', 'X'}, 3};
constexpr size_t kHead = 7 * 8, kTail = 3 * 8;

// Carrier loop of the chain, normalised to the code-period rate. The loop
// does the whole carrier tracking (the M-PSK receiver's own loop only trims
// what is left), so it must be wide enough to hold phase at low C/N0; its
// frequency assist, fed by batches of only a few folded partials, random-walks
// the frequency at low C/N0 and is kept light.
constexpr double kCarrierBn = 0.05, kCarrierBnFll = 0.01;

struct AcqDel {
    void operator()(acq_t* a) const { acq_destroy(a); }
};
struct DllDel {
    void operator()(dll_t* d) const { dll_destroy(d); }
};
struct RcDel {
    void operator()(RateConverter_t* r) const { RateConverter_destroy(r); }
};
struct RxDel {
    void operator()(mpsk_receiver_t* r) const { mpsk_receiver_destroy(r); }
};

struct LockCfg {
    bool set = false;
    uint64_t n_looks = 0;
    uint32_t n_up = 0, n_down = 0;
    double up = 0, down = 0, alpha = 0;
};

// A tracking chain: code loop, rate converter, M-PSK receiver, carrier loop.
struct Chain {
    std::unique_ptr<dll_t, DllDel> dll;
    std::unique_ptr<RateConverter_t, RcDel> rc;
    std::unique_ptr<mpsk_receiver_t, RxDel> rx;
    costas_t car{};
};

// Carrier-arm count chosen at create: the largest the M-PSK receiver accepts
// for sps (even, at most 8 and at most sps).
int64_t default_arms(uint64_t sps)
{
    const uint64_t h = sps / 2;
    return h >= 4 ? 8 : int64_t(2 * h);
}

// The grid values the M-PSK receiver accepts: n even in [2, 8], n <= sps.
bool grid_ok(uint64_t segments, uint64_t sps, int64_t n)
{
    return segments >= 1 && segments <= kDllMaxSegments && sps >= 2 && n >= 2 && n <= 8 && (n % 2) == 0 &&
           uint64_t(n) <= sps;
}

}  // namespace

struct kelvo_receiver_s {
    std::unique_ptr<acq_t, AcqDel> acq;
    Chain ch;
    uint64_t block_len = 0;
    hx::avec<cf32> wipe_buf, pending_buf;
    uint64_t pending = 0;
    std::vector<uint8_t> code;
    uint64_t code_len = 0, spc = 0;
    int32_t m = 2, differential = 0;
    uint64_t segments = 0, sps = 0;
    int64_t n = 0;
    double chip_rate = 0, symbol_rate = 0;
    int32_t tracking = 0;
    double doppler_hz = 0, cn0_dbhz_est = 0;
    uint64_t samples_pushed = 0;
    LockCfg lock;
    uint64_t loss_blocks = 0, unlock_run = 0, losses = 0, dropped = 0;
    // work buffers, sized per block
    std::vector<cf32> part, conv, syms;

    bool build_chain(Chain& c, uint64_t seg, uint64_t s, int64_t arms, double c0, double d0) const
    {
        c.dll.reset(dll_create(code.data(), code_len, spc, seg, c0, 0.002, 0.707, 0.5));
        if (!c.dll) return false;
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
        return costas_init(&c.car, block_len, kCarrierBn, 0.707, d0 / (double(spc) * chip_rate), kCarrierBnFll) ==
               HX_OK;
    }

    // Builds a complete new chain and only then installs it; pending samples
    // are kept (the code phase c0 describes the first of them).
    bool rebuild(uint64_t seg, uint64_t s, int64_t arms, double c0, double d0)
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

    void reset()
    {
        acq_reset(acq.get());
        rebuild(segments, sps, n, 0.0, 0.0);  // the grid was built once: this cannot fail short of memory
        pending = 0;
        tracking = 0;
        samples_pushed = 0;
        doppler_hz = cn0_dbhz_est = 0;
        unlock_run = 0;
    }

    void process_block(const cf32* blk, float* out, size_t cap, size_t& produced);
    size_t track(const cf32* x, size_t len, float* out, size_t cap, size_t& produced);
    size_t search(const cf32* x, size_t len, float* out, size_t cap, size_t& produced);
    size_t steps(const cf32* x, size_t len, float* out, size_t cap);
    void lose_lock();

    size_t state_bytes() const
    {
        return hx::kBlobHeader + kHead + acq_state_bytes(acq.get()) + costas_t::kStateBytes +
               dll_state_bytes(ch.dll.get()) + RateConverter_state_bytes(ch.rc.get()) +
               mpsk_receiver_state_bytes(ch.rx.get()) + 8 * size_t(block_len) + kTail;
    }
    void save(void* dst) const;
    int restore(const void* blob);
};

// The carrier loop's update from a batch of partial correlations: the data
// sign is folded out of the batch (|Re z|, sgn(Re z) Im z) and the summed
// prompt drives the loop once.
static void kelvo_rx_carrier_update_from_partials(costas_t* c, const cf32* z, size_t k)
{
    float I = 0.0f, Q = 0.0f;
    for (size_t i = 0; i < k; ++i) {
        I += std::fabs(z[i].real());
        Q += costas_sgn(z[i].real()) * z[i].imag();
    }
    costas_update_inline(c, cf32(I, Q));
}

// One code period of samples through the chain; symbols beyond the capacity
// are counted in `dropped`.
void kelvo_receiver_s::process_block(const cf32* blk, float* out, size_t cap, size_t& produced)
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

// The tracking kernel: whole blocks, the rest kept pending. Returns the input
// samples taken (fewer than len only when lock was lost).
size_t kelvo_receiver_s::track(const cf32* x, size_t len, float* out, size_t cap, size_t& produced)
{
    size_t i = 0;
    auto lost = [&] { return loss_blocks && unlock_run >= loss_blocks; };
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

// Back to searching after a lasting loss of code lock: a fresh chain and a
// fresh search from the next unprocessed sample (the tracking kernel stops
// right after the block that decided it, with nothing pending).
void kelvo_receiver_s::lose_lock()
{
    ++losses;
    acq_reset(acq.get());
    rebuild(segments, sps, n, 0.0, 0.0);
    pending = 0;
    tracking = 0;
    samples_pushed = 0;
    doppler_hz = cn0_dbhz_est = 0;
}

// The search: the engine takes input up to its first hit; the samples after
// the hit (those left in its ring plus those it did not take) seed tracking.
size_t kelvo_receiver_s::search(const cf32* x, size_t len, float* out, size_t cap, size_t& produced)
{
    acq_result_t ev{};
    size_t used = 0;
    const size_t ne = acq_push_partial(acq.get(), reinterpret_cast<const float*>(x), len, &ev, 1, &used);
    samples_pushed += used;
    if (!ne) return used;
    acq_handoff_t ho{};
    acq_build_handoff(acq.get(), &ev, code_len, spc, &ho);
    const uint64_t fill = acq_ring_fill(acq.get());
    if (!rebuild(segments, sps, n, ho.chip_phase, ho.doppler_hz)) return used;  // hit discarded, still searching
    pending = 0;
    tracking = 1;
    doppler_hz = ho.doppler_hz;
    cn0_dbhz_est = ho.cn0_dbhz_est;
    // The ring's samples past the hit are the last ones taken from this call.
    const size_t t = size_t(std::min<uint64_t>(fill, used));
    const size_t took = track(x + used - t, t, out, cap, produced);
    if (took < t) {
        // lock lost inside the tail: what remains of it is searched again
        return used - (t - took);
    }
    return used;
}

size_t kelvo_receiver_s::steps(const cf32* x, size_t len, float* out, size_t cap)
{
    size_t produced = 0;
    for (size_t off = 0; off < len;) {
        const bool was = tracking != 0;
        size_t used = was ? track(x + off, len - off, out, cap, produced) : search(x + off, len - off, out, cap, produced);
        off += used;
        if (tracking && loss_blocks && unlock_run >= loss_blocks) lose_lock();
        else if (!was && !tracking && used == 0) break;  // cannot happen: the engine always takes input
    }
    return produced;
}

// ---- state blob ------------------------------------------------------------------------

void kelvo_receiver_s::save(void* dst) const
{
    const size_t S = state_bytes();
    hx::BlobWriter w(dst, S);
    w.header(kTag, S);
    w.put(uint64_t(uint8_t(tracking)));
    w.put(doppler_hz);
    w.put(cn0_dbhz_est);
    w.put(segments);
    w.put(sps);
    w.put(n);
    w.put(pending);
    w.child(acq_state_bytes(acq.get()), [&](uint8_t* p) { acq_get_state(acq.get(), p); });
    w.child(costas_t::kStateBytes, [&](uint8_t* p) { costas_get_state(&ch.car, p); });
    w.child(dll_state_bytes(ch.dll.get()), [&](uint8_t* p) { dll_get_state(ch.dll.get(), p); });
    w.child(RateConverter_state_bytes(ch.rc.get()), [&](uint8_t* p) { RateConverter_get_state(ch.rc.get(), p); });
    w.child(mpsk_receiver_state_bytes(ch.rx.get()), [&](uint8_t* p) { mpsk_receiver_get_state(ch.rx.get(), p); });
    w.array(pending_buf.data(), size_t(block_len));
    w.put(unlock_run);
    w.put(losses);
    w.put(dropped);
}

// Everything is checked (the engine's blob by peeking, the chain's by
// restoring a freshly built one) before anything is applied.
int kelvo_receiver_s::restore(const void* blob)
{
    const size_t S = state_bytes();
    if (!hx::blob_header_ok(blob, S, kTag)) return HX_EBLOB;
    hx::BlobReader r(static_cast<const uint8_t*>(blob) + hx::kBlobHeader, S - hx::kBlobHeader);
    const uint64_t trk = r.get<uint64_t>();
    const double dop = r.get<double>(), cn0 = r.get<double>();
    const uint64_t seg = r.get<uint64_t>(), s = r.get<uint64_t>();
    const int64_t arms = r.get<int64_t>();
    const uint64_t pend = r.get<uint64_t>();
    const uint8_t* ab = r.child(acq_state_bytes(acq.get()));
    const uint8_t* cb = r.child(costas_t::kStateBytes);
    const uint8_t* db = r.child(dll_state_bytes(ch.dll.get()));
    const uint8_t* rb = r.child(RateConverter_state_bytes(ch.rc.get()));
    const uint8_t* xb = r.child(mpsk_receiver_state_bytes(ch.rx.get()));
    const uint8_t* pb = r.child(8 * size_t(block_len));
    const uint64_t run = r.get<uint64_t>(), nloss = r.get<uint64_t>(), ndrop = r.get<uint64_t>();
    if (!r.done() || seg != segments || s != sps || arms != n || pend > block_len || (trk & 0xFF) > 1 ||
        (trk >> 8) != 0 || !std::isfinite(dop) || !std::isfinite(cn0))
        return HX_EBLOB;
    uint64_t consumed = 0, held = 0;
    if (!acq_peek_state(acq.get(), ab, &consumed, &held)) return HX_EBLOB;
    Chain c;
    if (!build_chain(c, segments, sps, n, 0.0, 0.0)) return HX_EBLOB;
    if (costas_set_state(&c.car, cb) != HX_OK || dll_set_state(c.dll.get(), db) != HX_OK ||
        RateConverter_set_state(c.rc.get(), rb) != HX_OK || mpsk_receiver_set_state(c.rx.get(), xb) != HX_OK)
        return HX_EBLOB;
    if (acq_set_state(acq.get(), ab) != HX_OK) return HX_EBLOB;  // peeked: cannot fail
    ch = std::move(c);
    std::memcpy(pending_buf.data(), pb, 8 * size_t(block_len));
    pending = pend;
    tracking = int32_t(trk & 0xFF);
    doppler_hz = dop;
    cn0_dbhz_est = cn0;
    unlock_run = run;
    losses = nloss;
    dropped = ndrop;
    samples_pushed = consumed + held;
    return HX_OK;
}

// ---- C interface -------------------------------------------------------------------------

HX_EXPORT kelvo_receiver_t* kelvo_receiver_create(const uint8_t* code, uint64_t code_len, uint64_t spc, int32_t m,
                                                  uint64_t segments, uint64_t sps, double chip_rate,
                                                  double symbol_rate, double cn0_dbhz, double pfa, double pd,
                                                  double doppler_uncertainty, int32_t differential)
{
    if (!code || !code_len || code_len > kDllMaxCodeLen || !(chip_rate > 0) || !std::isfinite(chip_rate) ||
        !(symbol_rate > 0) || !std::isfinite(symbol_rate) || !spc || !(m == 2 || m == 4 || m == 8) || !segments ||
        sps < 2 || !grid_ok(segments, sps, default_arms(sps)))
        return nullptr;
    return hx::guarded_create([&]() -> kelvo_receiver_t* {
        auto r = std::make_unique<kelvo_receiver_s>();
        r->code.assign(code, code + code_len);
        r->code_len = code_len;
        r->spc = spc;
        r->m = m;
        r->differential = differential;
        r->chip_rate = chip_rate;
        r->symbol_rate = symbol_rate;
        if (!hx::mul_all(&r->block_len, {code_len, spc}) || r->block_len > (uint64_t(1) << 32)) return nullptr;
        r->acq.reset(acq_create_continuous(r->code.data(), code_len, spc, 0, chip_rate, symbol_rate, cn0_dbhz,
                                           doppler_uncertainty, pfa, pd));
        if (!r->acq) return nullptr;
        r->wipe_buf.resize(size_t(r->block_len));
        r->pending_buf.resize(size_t(r->block_len));
        if (!r->rebuild(segments, sps, default_arms(sps), 0.0, 0.0)) return nullptr;
        // default loss-of-lock time: one second of code periods
        r->loss_blocks = std::max<uint64_t>(1, hx::sat_cast<uint64_t>(std::ceil(chip_rate / double(code_len))));
        return r.release();
    });
}

HX_EXPORT void kelvo_receiver_destroy(kelvo_receiver_t* r) { delete r; }
HX_EXPORT void kelvo_receiver_reset(kelvo_receiver_t* r)
{
    if (r) r->reset();
}

HX_EXPORT size_t kelvo_receiver_steps(kelvo_receiver_t* r, const float* x, size_t n, float* out, size_t capacity)
{
    if (!r || !x || !n) return 0;
    if (!out) capacity = 0;
    try {
        return r->steps(reinterpret_cast<const cf32*>(x), n, out, capacity);
    } catch (...) {
        return 0;
    }
}

HX_EXPORT size_t kelvo_receiver_steps_max_out(const kelvo_receiver_t* r)
{
    if (!r) return 0;
    const size_t conv = RateConverter_execute_max_out(r->ch.rc.get(), r->part.size());
    return mpsk_receiver_steps_max_out(r->ch.rx.get(), conv + 1);
}

HX_EXPORT int kelvo_receiver_configure_search_raw(kelvo_receiver_t* r, uint64_t doppler_bins, uint64_t n_noncoh)
{
    if (!r) return HX_EINVAL;
    return acq_configure_search_raw(r->acq.get(), doppler_bins, n_noncoh);
}

HX_EXPORT void kelvo_receiver_configure_lock_raw(kelvo_receiver_t* r, uint64_t n_looks, uint32_t n_up,
                                                 uint32_t n_down, double up_thresh, double down_thresh, double alpha)
{
    if (!r) return;
    if (dll_configure_lock_raw(r->ch.dll.get(), n_looks, n_up, n_down, up_thresh, down_thresh, alpha) != HX_OK)
        return;
    r->lock = LockCfg{true, n_looks, n_up, n_down, up_thresh, down_thresh, alpha};
}

HX_EXPORT int kelvo_receiver_configure_chain_raw(kelvo_receiver_t* r, uint64_t segments, uint64_t sps, int64_t n)
{
    if (!r || !grid_ok(segments, sps, n)) return HX_EINVAL;
    const double c0 = dll_get_code_phase(r->ch.dll.get());
    const double d0 = costas_get_norm_freq(&r->ch.car) * double(r->spc) * r->chip_rate +
                      mpsk_receiver_get_norm_freq(r->ch.rx.get()) * double(r->sps) * r->symbol_rate;
    return r->rebuild(segments, sps, n, c0, std::isfinite(d0) ? d0 : 0.0) ? HX_OK : HX_EINVAL;
}

HX_EXPORT void kelvo_receiver_set_loss_blocks(kelvo_receiver_t* r, uint64_t blocks)
{
    if (r) r->loss_blocks = blocks;
}

HX_EXPORT size_t kelvo_receiver_state_bytes(const kelvo_receiver_t* r) { return r ? r->state_bytes() : 0; }
HX_EXPORT void kelvo_receiver_get_state(const kelvo_receiver_t* r, void* dst)
{
    if (r && dst) r->save(dst);
}
HX_EXPORT int kelvo_receiver_set_state(kelvo_receiver_t* r, const void* blob)
{
    if (!r || !blob) return HX_EBLOB;
    try {
        return r->restore(blob);
    } catch (...) {
        return HX_EBLOB;
    }
}

#define KVRX_GET(type, name, expr) HX_GETTER(kelvo_receiver, kelvo_receiver_t, type, name, expr)
KVRX_GET(uint64_t, loss_blocks, o->loss_blocks)
KVRX_GET(uint64_t, losses, o->losses)
KVRX_GET(uint64_t, dropped, o->dropped)
KVRX_GET(int32_t, tracking, o->tracking)
KVRX_GET(double, doppler_hz, o->doppler_hz)
KVRX_GET(double, cn0_dbhz_est, o->cn0_dbhz_est)
KVRX_GET(uint64_t, segments, o->segments)
KVRX_GET(uint64_t, sps, o->sps)
KVRX_GET(int64_t, n, o->n)
KVRX_GET(uint64_t, pending, o->pending)
KVRX_GET(uint64_t, block_len, o->block_len)
KVRX_GET(double, chip_phase, o->tracking ? dll_get_code_phase(o->ch.dll.get()) : 0.0)
KVRX_GET(double, code_rate, o->tracking ? dll_get_code_rate(o->ch.dll.get()) : 1.0)
KVRX_GET(double, lock, o->tracking ? mpsk_receiver_get_lock(o->ch.rx.get()) : 0.0)
KVRX_GET(double, norm_freq, o->tracking ? mpsk_receiver_get_norm_freq(o->ch.rx.get()) : 0.0)
KVRX_GET(double, carrier_hz, o->tracking ? costas_get_norm_freq(&o->ch.car) * double(o->spc) * o->chip_rate : 0.0)
KVRX_GET(int32_t, code_locked, o->tracking ? dll_get_locked(o->ch.dll.get()) : 0)
#undef KVRX_GET
