#include "kelvo_receiver_core.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "RateConverter_core.h"
#include "acq_core.h"
#include "costas_core.h"
#include "dll_core.h"
#include "kelvo_track_core.h"
#include "mpsk_receiver_core.h"

using hx::cf32;
using hx::Chain;
using ChainBlobs = hx::KelvoTracker::ChainBlobs;

namespace {

// Version 3: the version-2 payload followed by the loss-of-lock run, the
// loss count and the dropped-symbol count.
constexpr hx::BlobTag kTag{{'K', 'V', 'R', 'X'}, 3};
constexpr size_t kHead = 7 * 8, kTail = 3 * 8;


}  // namespace

struct kelvo_receiver_s : hx::KelvoTracker {
    std::unique_ptr<acq_t, hx::AcqDel> acq;
    int32_t tracking = 0;
    double doppler_hz = 0, cn0_dbhz_est = 0;
    uint64_t losses = 0;

    void reset()
    {
        acq_reset(acq.get());
        rebuild(segments, sps, n, 0.0, 0.0);  // the grid was built once: this cannot fail short of memory
        pending = 0;
        tracking = 0;
        doppler_hz = cn0_dbhz_est = 0;
        unlock_run = 0;
    }

    size_t search(const cf32* x, size_t len, float* out, size_t cap, size_t& produced);
    size_t steps(const cf32* x, size_t len, float* out, size_t cap);
    void lose_lock();

    size_t state_bytes() const
    {
        return hx::kBlobHeader + kHead + acq_state_bytes(acq.get()) + chain_state_bytes() + 8 * size_t(block_len) +
               kTail;
    }
    void save(void* dst) const;
    int restore(const void* blob);
};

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
    doppler_hz = cn0_dbhz_est = 0;
}

// The search: the engine takes input up to its first hit; the samples after
// the hit (those left in its ring plus those it did not take) seed tracking.
size_t kelvo_receiver_s::search(const cf32* x, size_t len, float* out, size_t cap, size_t& produced)
{
    const hx::SearchStep st = hx::kelvo_rx_search(acq.get(), x, len, code_len, spc);
    const size_t used = st.used, t = st.tail;
    if (!st.hit) return used;
    if (!rebuild(segments, sps, n, st.ho.chip_phase, st.ho.doppler_hz)) return used;  // hit discarded, still searching
    pending = 0;
    tracking = 1;
    doppler_hz = st.ho.doppler_hz;
    cn0_dbhz_est = st.ho.cn0_dbhz_est;
    // The ring's samples past the hit are the last ones taken from this call.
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
    save_chain(w);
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
    const ChainBlobs cbs = read_chain(r);
    const uint8_t* pb = r.child(8 * size_t(block_len));
    const uint64_t run = r.get<uint64_t>(), nloss = r.get<uint64_t>(), ndrop = r.get<uint64_t>();
    if (!r.done() || seg != segments || s != sps || arms != n || pend > block_len || (trk & 0xFF) > 1 ||
        (trk >> 8) != 0 || !std::isfinite(dop) || !std::isfinite(cn0))
        return HX_EBLOB;
    uint64_t consumed = 0, held = 0;
    if (!acq_peek_state(acq.get(), ab, &consumed, &held)) return HX_EBLOB;
    Chain c;
    if (!load_chain(c, cbs)) return HX_EBLOB;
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
        sps < 2 || !hx::grid_ok(segments, sps, hx::default_arms(sps)))
        return nullptr;
    return hx::guarded_create([&]() -> kelvo_receiver_t* {
        auto r = std::make_unique<kelvo_receiver_s>();
        if (!r->setup(code, code_len, spc, m, differential, chip_rate, symbol_rate)) return nullptr;
        r->acq.reset(acq_create_continuous(r->code.data(), code_len, spc, 0, chip_rate, symbol_rate, cn0_dbhz,
                                           doppler_uncertainty, pfa, pd));
        if (!r->acq) return nullptr;
        if (!r->rebuild(segments, sps, hx::default_arms(sps), 0.0, 0.0)) return nullptr;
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
    return r ? r->block_symbols_max() : 0;
}

HX_EXPORT int kelvo_receiver_configure_search_raw(kelvo_receiver_t* r, uint64_t doppler_bins, uint64_t n_noncoh)
{
    if (!r) return HX_EINVAL;
    return acq_configure_search_raw(r->acq.get(), doppler_bins, n_noncoh);
}

HX_EXPORT void kelvo_receiver_configure_lock_raw(kelvo_receiver_t* r, uint64_t n_looks, uint32_t n_up,
                                                 uint32_t n_down, double up_thresh, double down_thresh, double alpha)
{
    if (r) r->configure_lock(n_looks, n_up, n_down, up_thresh, down_thresh, alpha);
}

HX_EXPORT int kelvo_receiver_configure_chain_raw(kelvo_receiver_t* r, uint64_t segments, uint64_t sps, int64_t n)
{
    if (!r || !hx::grid_ok(segments, sps, n)) return HX_EINVAL;
    // The chip phase describes the first pending sample, which the new chain keeps;
    // the Doppler is the carrier loop's plus the M-PSK receiver's residual.
    const double c0 = dll_get_code_phase(r->ch.dll.get());
    return r->rebuild(segments, sps, n, c0, r->doppler_total_hz())? HX_OK : HX_EINVAL;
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
KVRX_GET(double, tracked_doppler_hz, o->tracking ? o->doppler_total_hz() : 0.0)
KVRX_GET(int32_t, code_locked, o->tracking ? dll_get_locked(o->ch.dll.get()) : 0)
#undef KVRX_GET
