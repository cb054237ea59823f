// Tracking kernel of the continuous receivers: one code period (a block) at a
// time, carrier wipe-off by an embedded Costas record, the segmented code
// loop's partial correlations, a rate converter to `sps` samples per symbol
// and the M-PSK receiver; the carrier loop is updated once per block from the
// sign-folded partials. Shared by every receiver that tracks a continuous
// signal (it owns its chain, pending samples and per-block work buffers).
//
// Limits: the per-block frequency-locked assist is unambiguous only to
// +-1/(4 T_code) (T_code one code period).
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include "RateConverter_core.h"
#include "acq_core.h"
#include "costas_core.h"
#include "dll_core.h"
#include "mpsk_receiver_core.h"

namespace hx {

// Carrier loop of the chain, normalised to the code-period rate. The loop
// does the whole carrier tracking (the M-PSK receiver's own loop only trims
// what is left). It runs in two gears: until the M-PSK receiver reports
// carrier lock it pulls in the hand-off error (up to half a search tile) at
// kPullBn with a frequency assist of kPullBnFll; once locked it tracks at
// kCarrierBn with a light assist, which, fed by batches of only a few
// folded partials, random-walks the frequency at low C/N0 (at 40 dB-Hz the
// pull-in gear wanders by about +-10 Hz, the tracking gear by about +-2 Hz).
// The tracking gear alone pulls a 50 Hz error in only after thousands of
// symbols at 40 dB-Hz.
constexpr double kPullBn = 0.05, kPullBnFll = 0.01;
constexpr double kCarrierBn = 0.03, kCarrierBnFll = 0.003;

// Hand-off frequency estimate (receivers that enable it): the search's
// Doppler is quantised to tiles 1/T_code wide, so the hand-off can be half a
// tile off, twice what the carrier loop's per-period frequency assist pulls
// in (+-1/(4 T_code); beyond it the loop settles on a false lock 1/(2 T_code)
// away). So for the first kPullEstBlocks blocks of a fresh chain the carrier
// loop is held at the hand-off frequency and the partials are collected
// (no symbols are released meanwhile); then the spectrum of their m-th power
// (the data removed) gives the residual carrier: the peak of a zero-padded
// FFT, interpolated between bins, unambiguous to +-segments/(2 m T_code)
// (+-1/T_code for BPSK on four segments) and, at 40 dB-Hz over 128 periods,
// accurate to a few Hz. The carrier loop starts from it. A window whose
// spectrum shows no line (the code loop still pulling in a hit a chip or so
// off, which takes a window at most) is followed by another, up to
// kPullEstTries windows; then tracking starts from the hand-off frequency
// and the loss-of-lock rule decides.
constexpr uint64_t kPullEstBlocks = 128, kPullEstTries = 4;

// The estimate itself: the residual carrier of N partials z (seg per code
// period, T_code / seg apart) under m-PSK data, radians per code period, from
// the peak of the zero-padded spectrum of z^m interpolated between bins
// (a parabola through the peak and its neighbours); 0 when no peak stands
// out of the noise.
double mth_power_residual(const cf32* z, size_t N, int32_t m, uint64_t seg);

// The code loop's lock detector (unless configured otherwise): one decision
// per kLockPeriods code periods of looks (kLockPeriods x segments looks, one
// per segment), at a false-alarm rate of 1e-3 per decision. With a fixed
// look count the decision would rest on fewer periods the more segments
// there are, and at 40 dB-Hz 20 looks of a quarter period declare lock in
// only about half the decisions.
constexpr uint64_t kLockPeriods = 20;

// The partial correlations leave the code loop at a steady scale (a running
// average of the period's window magnitude over about 64 periods): scaling
// each period by its own noisy magnitude would weight the partials that
// noise happened to weaken above the others when the M-PSK receiver sums
// them into a symbol.
constexpr double kPromptScaleAlpha = 1.0 / 64.0;

struct DllDel {
    void operator()(dll_t* d) const { dll_destroy(d); }
};
struct RcDel {
    void operator()(RateConverter_t* r) const { RateConverter_destroy(r); }
};
struct RxDel {
    void operator()(mpsk_receiver_t* r) const { mpsk_receiver_destroy(r); }
};

struct AcqDel {
    void operator()(acq_t* a) const { acq_destroy(a); }
};

// One search call on the continuous engine, which takes input up to its
// first hit: the samples taken and, on a hit, the hand-off and how many of
// those samples lie past the hit (left in the engine's ring: the last ones
// taken from this call).
struct SearchStep {
    size_t used = 0;
    bool hit = false;
    acq_handoff_t ho{};
    size_t tail = 0;
};
SearchStep kelvo_rx_search(acq_t* acq, const cf32* x, size_t len, uint64_t code_len, uint64_t spc);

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

// Selects the carrier loop's gear from the M-PSK receiver's lock.
void select_carrier_gear(Chain& c);

// Carrier-arm count chosen at create: the largest the M-PSK receiver accepts
// for sps (even, at most 8 and at most sps).
inline int64_t default_arms(uint64_t sps)
{
    const uint64_t h = sps / 2;
    return h >= 4 ? 8 : int64_t(2 * h);
}

// Most tracking samples per symbol: far above any useful grid, and small
// enough that the tracking chain's buffers stay modest (refused before
// anything is allocated).
constexpr uint64_t kMaxTrackSps = 1024;

// The grid values the M-PSK receiver accepts: n even in [2, 8], n <= sps.
inline bool grid_ok(uint64_t segments, uint64_t sps, int64_t n)
{
    return segments >= 1 && segments <= kDllMaxSegments && sps >= 2 && sps <= kMaxTrackSps && n >= 2 && n <= 8 &&
           (n % 2) == 0 && uint64_t(n) <= sps;
}

// The carrier loop's update from a batch of partial correlations (sign-folded).
void kelvo_rx_carrier_update_from_partials(costas_t* c, const cf32* z, size_t k);

// Zeroes non-finite partial correlations (from NaN or inf input) so the loops
// downstream stay finite and recover.
void kelvo_rx_zero_non_finite(cf32* z, size_t k);

// Wipes the carrier off n samples with an oscillator (y = x (c - j s)), the
// phase advancing per sample; the oscillator's phase is left after the last.
inline void kelvo_rx_wipe(lo_t* lo, const cf32* x, cf32* y, uint64_t n)
{
    const float* lut = hx::lo_lut();
    uint32_t ph = lo->phase;
    const uint32_t inc = lo->phase_inc;
    for (uint64_t i = 0; i < n; ++i, ph += inc) y[i] = lo_wipe(lut, ph, x[i]);
    lo->phase = ph;
}

struct KelvoTracker {
    virtual ~KelvoTracker() = default;
    Chain ch;
    uint64_t block_len = 0;
    avec<cf32> wipe_buf, pending_buf;
    uint64_t pending = 0;
    std::vector<uint8_t> code;
    uint64_t code_len = 0, spc = 0;
    int32_t m = 2, differential = 0;
    uint64_t segments = 0, sps = 0;
    int64_t n = 0;
    double chip_rate = 0, symbol_rate = 0;
    LockCfg lock;
    // The carrier loop's design at build (bandwidth and frequency assist,
    // normalised to the code-period rate; by default the pull-in gear, as a
    // new chain has no lock yet) and the RF carrier for code-rate aiding (0: none).
    double car_bn = kPullBn, car_bn_fll = kPullBnFll;
    double carrier_freq_hz = 0;
    uint64_t loss_blocks = 0;  // 0: never lost
    // Hand-off frequency estimate (see kPullEstBlocks): est_len partials to
    // collect (0: none, the chain starts tracking at once), est_fill of them
    // collected so far, est_on while collecting, est_tries windows done.
    uint64_t est_len = 0, est_fill = 0, est_tries = 0;
    bool est_on = false;
    std::vector<cf32> est_buf;
    // Turns the hand-off estimate on (kPullEstBlocks blocks of the current
    // grid) for every chain seeded from a hit; false without memory.
    bool enable_handoff_estimate();
    // Starts collecting for a chain just seeded from a hit.
    void start_handoff_estimate();
    uint64_t unlock_run = 0, dropped = 0;
    // work buffers, sized per block
    std::vector<cf32> part, conv, syms;

    // Copies the code and sizes the block buffers; false on bad sizes or no memory.
    bool setup(const uint8_t* code_, uint64_t code_len_, uint64_t spc_, int32_t m_, int32_t differential_,
               double chip_rate_, double symbol_rate_);
    bool build_chain(Chain& c, uint64_t seg, uint64_t s, int64_t arms, double c0, double d0) const;
    // Builds a complete new chain and only then installs it; pending samples
    // are kept (the code phase c0 describes the first of them).
    bool rebuild(uint64_t seg, uint64_t s, int64_t arms, double c0, double d0);
    // The code rate, chips per nominal chip: the code loop's own estimate
    // plus its carrier aid.
    double code_rate_total() const { return dll_get_code_rate(ch.dll.get()) + ch.dll->rate_aid; }
    // The total tracked Doppler, Hz: the carrier loop's plus the M-PSK receiver's residual.
    double doppler_total_hz() const;
    bool lost() const { return loss_blocks && unlock_run >= loss_blocks; }
    // The residual carrier of the collected partials, radians per code
    // period (0 when no spectral peak stands out), and its application (or
    // the next window).
    double handoff_residual() const;
    void finish_handoff_estimate();
    // With carrier_freq_hz > 0, the code loop's rate aid from the tracked
    // Doppler (once per block, after the carrier update).
    void aid_code_rate();
    void process_block(const cf32* blk, float* out, size_t cap, size_t& produced);
    // The carrier loop's once-per-block update from the block's k > 0 partials
    // (default: the gear chosen by the M-PSK receiver's lock, then the
    // sign-folded batch).
    virtual void carrier_update(const cf32* z, size_t k)
    {
        select_carrier_gear(ch);
        kelvo_rx_carrier_update_from_partials(&ch.car, z, k);
    }
    // Sees every symbol the M-PSK receiver releases, before the output capacity
    // applies (default: nothing).
    virtual void symbols_seen(const cf32*, size_t) {}
    // Frames input into blocks of block_len samples: tops up pending_buf first
    // (processing it once full), then whole blocks in place, the remainder into
    // pending_buf. block(p) processes one block and returns false to stop right
    // after it. Returns the input samples taken (all of them unless stopped).
    template <class F>
    size_t frame(const cf32* x, size_t len, F&& block)
    {
        size_t i = 0;
        if (pending > 0) {
            const size_t take = size_t(std::min<uint64_t>(len, block_len - pending));
            std::copy(x, x + take, pending_buf.data() + pending);
            pending += take;
            i = take;
            if (pending < block_len) return i;
            pending = 0;
            if (!block(pending_buf.data())) return i;
        }
        while (len - i >= block_len) {
            const bool go = block(x + i);
            i += size_t(block_len);
            if (!go) return i;
        }
        std::copy(x + i, x + len, pending_buf.data());
        pending = len - i;
        return len;
    }
    // Whole blocks, the rest kept pending; returns the input samples taken
    // (fewer than len only when lock was lost).
    size_t track(const cf32* x, size_t len, float* out, size_t cap, size_t& produced);
    // Bound on the symbols one block releases.
    size_t block_symbols_max() const;
    // The code loop's lock detector: applied to the current loop and kept for
    // every chain built later (values the loop refuses change nothing).
    void configure_lock(uint64_t n_looks, uint32_t n_up, uint32_t n_down, double up, double down, double alpha);

    // The chain's children in a receiver's blob: carrier loop, code loop, rate
    // converter and M-PSK receiver, complete blobs in that order.
    struct ChainBlobs {
        const uint8_t *car, *dll, *rc, *rx;
    };
    size_t chain_state_bytes() const;
    void save_chain(hx::BlobWriter& w) const;
    ChainBlobs read_chain(hx::BlobReader& r) const;
    // Restores the children into a freshly built chain of the current grid;
    // false (c unusable, the live chain untouched) when any refuses.
    bool load_chain(Chain& c, const ChainBlobs& b) const;
};

}  // namespace hx
