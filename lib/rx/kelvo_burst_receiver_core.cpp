#include "kelvo_burst_receiver_core.h"

#include <algorithm>
#include <cmath>

#include "RateConverter_core.h"
#include "acq_core.h"
#include "burst_demod_core.h"
#include "hx_ring.h"

using hx::cf32;

namespace {

constexpr hx::BlobTag kTag{{'K', 'B', 'R', 'X'}, 4};
constexpr size_t kEventSlots = 16;  // engine events taken per engine call

// A candidate preamble (56 bytes, also its blob image).
struct Anchor {
    uint64_t coarse_pos = 0;   // stream position of the detected code-period start
    uint64_t refined_pos = 0;  // exact preamble start, once refined
    double doppler_hz = 0;
    double cn0_dbhz_est = 0;
    double refine_margin = 1.0;
    double peak = 0;
    uint32_t refined = 0;
    uint32_t zero = 0;
    uint64_t pos() const { return refined ? refined_pos : coarse_pos; }
};
static_assert(sizeof(Anchor) == 56, "anchor image");
static_assert(sizeof(kbrx_event_t) == 64, "event record");

struct AcqDeleter {
    void operator()(acq_t* a) const { acq_destroy(a); }
};
struct DemodDeleter {
    void operator()(burst_demod_t* d) const { burst_demod_destroy(d); }
};
struct ConvDeleter {
    void operator()(RateConverter_t* c) const { RateConverter_destroy(c); }
};

constexpr size_t kConvChunk = 8192;  // inputs converted at once

enum class Step { NotReady, Emitted, Skipped };

}  // namespace

struct kelvo_burst_receiver_s {
    // configuration
    uint64_t acq_sf = 0, data_sf = 0, reps = 0, spc = 0, frame_syms = 0;
    double chip_rate = 0, carrier_hz = 0, fs = 0;
    uint64_t N = 0;            // samples per preamble code period
    uint64_t burst_len = 0;    // samples of one burst
    uint64_t refine_span = 0;  // coalescing and refine window
    uint64_t retain_span = 0;  // history kept behind the newest sample
    uint32_t q_cap = 0;
    uint64_t headroom = 0;  // largest chunk written to the ring at once
    std::vector<float> ref;     // preamble reference, one code period
    hx::avec<cf32> ref_rot;     // the reference with an anchor's Doppler removed
    std::vector<float> mags;    // refine magnitudes
    std::unique_ptr<hx::MirrorRing> ring;
    std::unique_ptr<acq_t, AcqDeleter> acq;
    std::unique_ptr<burst_demod_t, DemodDeleter> demod;
    size_t acq_blob = 0;  // the engine's blob size for the current grid
    std::vector<acq_result_t> evbuf;
    // A sample rate that is not a whole multiple of the chip rate: the
    // stream is converted to spc samples per chip first (conv_rate = spc /
    // input samples per chip); positions reported are the input's.
    std::unique_ptr<RateConverter_t, ConvDeleter> conv;
    double conv_rate = 1.0, conv_delay = 0.0;  // output / input rate; group delay, input samples
    size_t conv_blob = 0;
    hx::avec<cf32> conv_buf;

    // running state
    uint64_t pos = 0, floor_ = 0, n_bursts = 0, dropped = 0;
    kbrx_event_t last{};
    std::vector<Anchor> q;  // circular, q_cap entries
    uint32_t head = 0, pending = 0;

    // outputs of the last push
    std::vector<kbrx_event_t> events;
    size_t n_events = 0;
    std::vector<float> llrs;
    size_t n_llrs = 0;

    Anchor& at(uint32_t i) { return q[(head + i) % q_cap]; }
    void pop_head()
    {
        head = (head + 1) % q_cap;
        --pending;
    }

    void clear_stream()
    {
        if (conv) RateConverter_reset(conv.get());
        ring->rewind();
        pos = 0;
        floor_ = 0;
        head = pending = 0;
        last = kbrx_event_t{};
        last.refine_margin = 0;
        n_events = n_llrs = 0;
    }

    void reset()
    {
        acq_reset(acq.get());
        clear_stream();
    }
    // An input position for a position of the receiver's own (converted) stream.
    uint64_t input_pos(uint64_t p) const
    {
        if (!conv) return p;
        return hx::sat_cast<uint64_t>(std::max(0.0, std::nearbyint(double(p) / conv_rate - conv_delay)));
    }

    size_t state_bytes() const
    {
        return 128 + 56 * size_t(q_cap) + 8 * size_t(retain_span) + acq_blob + (conv ? 4 + conv_blob : 0);
    }

    void trim();
    void on_event(const acq_result_t& ev, bool& queue_full);
    uint64_t samples_needed(const Anchor& a) const;
    double preamble_fill(uint64_t coarse_pos, uint64_t start) const;
    void period_mags(uint64_t S, uint64_t K, double doppler_hz);
    void refine_window(const Anchor& a, uint64_t& S, uint64_t& L, uint64_t& K) const;
    void refine(Anchor& a);
    Step emit_one(uint8_t* out, size_t capacity, size_t& bits);
    void emit_all(uint8_t* out, size_t capacity, size_t& emitted);
    size_t push_converted(const cf32* x, size_t n, uint8_t* out, size_t capacity, size_t& emitted);
    size_t push(const cf32* x, size_t n, uint8_t* out, size_t capacity);
    void save(void* dst) const;
    int restore(const void* blob);
};

// Drops history older than retain_span, but never samples a pending anchor
// may still need.
void kelvo_burst_receiver_s::trim()
{
    uint64_t w = ring->write_index(), r = ring->read_index();
    if (w - r <= retain_span) return;
    uint64_t target = w - retain_span;
    if (pending) {
        uint64_t guard = (3 * reps + 2) * N;
        uint64_t p = at(0).pos();
        if (p < guard) return;
        target = std::min(target, p - guard);
    }
    if (target > r) ring->set_positions(target, w);
}

// Share of a full dump's signal energy that the detecting dump received from
// the preamble starting at `start`. Its frames are the ones ending with the
// frame holding `coarse_pos` (frames and dumps are counted from the stream's
// start); a frame of d periods overlapping o periods of the preamble holds
// o/d of a full frame's coherent amplitude, so the dump holds
// sum(o^2) / (looks d^2) of the energy its C/N0 estimate presumes.
double kelvo_burst_receiver_s::preamble_fill(uint64_t coarse_pos, uint64_t start) const
{
    const uint64_t len = acq_get_frame_len(acq.get()), looks = acq_get_n_noncoh(acq.get());
    const uint64_t last = coarse_pos / len, end = start + reps * N;
    if (len == 0 || len % N != 0 || last + 1 < looks) return 0.0;
    double d = double(len / N), sum = 0.0;
    for (uint64_t j = last + 1 - looks; j <= last; ++j) {
        uint64_t lo = std::max(j * len, start), hi = std::min((j + 1) * len, end);
        if (hi > lo) {
            double o = double(hi - lo) / double(N);
            sum += o * o;
        }
    }
    return sum / (double(looks) * d * d);
}

void kelvo_burst_receiver_s::on_event(const acq_result_t& ev, bool& queue_full)
{
    uint64_t frame_len = acq_get_frame_len(acq.get());
    if (ev.samples_consumed < frame_len) return;
    uint64_t p = ev.samples_consumed - frame_len + ev.code_phase;
    if (p < floor_) return;
    for (uint32_t i = 0; i < pending; ++i) {
        Anchor& a = at(i);
        uint64_t d = p > a.coarse_pos ? p - a.coarse_pos : a.coarse_pos - p;
        if (d < refine_span) {
            if (ev.peak > a.peak) {
                acq_handoff_t ho;
                acq_build_handoff(acq.get(), &ev, acq_sf, spc, &ho);
                a = Anchor{};
                a.coarse_pos = p;
                a.peak = ev.peak;
                a.doppler_hz = ho.doppler_hz;
                a.cn0_dbhz_est = ev.cn0_dbhz_est;
            }
            return;
        }
    }
    if (pending == q_cap) {
        queue_full = true;
        return;
    }
    acq_handoff_t ho;
    acq_build_handoff(acq.get(), &ev, acq_sf, spc, &ho);  // the engine's signing rule for Doppler rows
    Anchor a;
    a.coarse_pos = p;
    a.peak = ev.peak;
    a.doppler_hz = ho.doppler_hz;
    a.cn0_dbhz_est = ev.cn0_dbhz_est;
    q[(head + pending) % q_cap] = a;
    ++pending;
}

// Samples the demodulator needs from the preamble start: a burst stretched by
// code Doppler (carrier below the nominal chip rate) is longer than burst_len.
// The demodulator also reads a few samples past the end, for a chip delay of
// up to two samples and its interpolator.
uint64_t kelvo_burst_receiver_s::samples_needed(const Anchor& a) const
{
    constexpr uint64_t kTimingMargin = 6;
    if (carrier_hz <= 0) return burst_len + kTimingMargin;
    double slow = (std::fabs(a.doppler_hz) + acq_get_doppler_res_hz(acq.get())) / carrier_hz;
    if (!(slow < 0.5)) slow = 0.5;
    double need = std::ceil(double(burst_len) / (1.0 - slow)) + double(spc);
    return std::max<uint64_t>(burst_len, hx::sat_cast<uint64_t>(need)) + kTimingMargin;
}

// The refine window: from up to 3*reps + 2 code periods before the detection
// (in phase with it) to the end of a preamble that starts at the detection.
// A detection of a coherent frame of `depth` periods that began before the
// preamble lands up to depth - 1 periods early, so the window reaches that
// much further.
void kelvo_burst_receiver_s::refine_window(const Anchor& a, uint64_t& S, uint64_t& L, uint64_t& K) const
{
    uint64_t late = acq_get_depth(acq.get()) - 1;
    uint64_t B = std::min((3 * reps + 2) * N, a.coarse_pos - a.coarse_pos % N);
    S = a.coarse_pos - B;
    L = B / N + reps + 2 + late;
    K = std::min<uint64_t>(4 * reps + 5 + late, L);
}

// Magnitudes of the preamble reference correlated against K code periods
// from stream position S, with the Doppler `doppler_hz` removed inside each
// period (a signal at the edge of the searched span keeps its magnitude).
void kelvo_burst_receiver_s::period_mags(uint64_t S, uint64_t K, double doppler_hz)
{
    double f = doppler_hz / fs;
    for (uint64_t n = 0; n < N; ++n) {
        double ph = -2.0 * M_PI * std::remainder(f * double(n), 1.0);
        ref_rot[n] = cf32(float(ref[n] * std::cos(ph)), float(ref[n] * std::sin(ph)));
    }
    for (uint64_t k = 0; k < K; ++k) {
        const cf32* x = ring->at<cf32>(S + k * N);
        float re = 0, im = 0;
        for (uint64_t n = 0; n < N; ++n) {
            cf32 p = x[n] * ref_rot[n];
            re += p.real();
            im += p.imag();
        }
        mags[k] = std::hypot(re, im);
    }
}

// Finds the exact preamble start around a coarse detection: the detection
// knows the code phase only modulo one code period. Its Doppler is known only
// to within a bin, and a slow-time FFT across code periods cannot tell
// Dopplers one code-epoch rate apart (the Nyquist row of an even depth is
// either edge of the span), so the neighbouring bins and those aliases are
// tried as well; the best preamble score decides and the anchor keeps the
// Doppler that won.
void kelvo_burst_receiver_s::refine(Anchor& a)
{
    uint64_t S, L, K;
    refine_window(a, S, L, K);
    const double res = acq_get_doppler_res_hz(acq.get());
    const double span = acq_get_doppler_span_hz(acq.get());
    double cand[9];
    int nc = 0;
    for (double base : {a.doppler_hz, a.doppler_hz - 2 * span, a.doppler_hz + 2 * span}) {
        if (base != a.doppler_hz && (acq_get_depth(acq.get()) < 2 || std::fabs(base) > span + res)) continue;
        for (double d : {base, base - res, base + res}) cand[nc++] = d;
    }
    double best_total = -1, best_doppler = a.doppler_hz, margin = 1.0;
    uint64_t winner = 0;
    for (int c = 0; c < nc; ++c) {
        const double d = cand[c];
        period_mags(S, K, d);
        if (K < reps) {  // too little history for a preamble score: keep the window start
            if (d == a.doppler_hz) best_doppler = d;
            break;
        }
        double best = -1, second = -1;
        uint64_t w = 0;
        for (uint64_t i = 0; i + reps <= K; ++i) {
            double sc = 0;
            for (uint64_t j = 0; j < reps; ++j) sc += mags[i + j];
            if (sc > best) {
                if (best >= 0) second = std::max(second, best);
                best = sc;
                w = i;
            } else {
                second = std::max(second, sc);
            }
        }
        if (best > best_total) {
            best_total = best;
            best_doppler = d;
            winner = w;
            margin = best > 0 ? std::max(second, 0.0) / best : 1.0;
        }
    }
    a.doppler_hz = best_doppler;
    a.refined_pos = S + winner * N;
    a.refine_margin = margin;
    a.refined = 1;
}

// One burst at the head of the queue: refine, wait for it to arrive in full,
// demodulate it in place from the ring.
Step kelvo_burst_receiver_s::emit_one(uint8_t* out, size_t capacity, size_t& bits)
{
    bits = 0;
    if (!pending) return Step::NotReady;
    Anchor& a = at(0);
    const uint64_t rd = ring->read_index(), wr = ring->write_index();
    if (!a.refined) {
        uint64_t S, L, K;
        refine_window(a, S, L, K);
        if (S < rd) {  // its samples are gone (restored or reset stream): it can never complete
            pop_head();
            return Step::Skipped;
        }
        if (wr < S + L * N) return Step::NotReady;
        refine(a);
    }
    uint64_t need = samples_needed(a);
    if (a.refined_pos < rd) {
        pop_head();
        return Step::Skipped;
    }
    if (wr < a.refined_pos + need) return Step::NotReady;
    // Whole frames only: a burst that does not fit the output waits for a later call.
    if (capacity < frame_syms) return Step::NotReady;

    burst_demod_set_prior(demod.get(), 0, a.doppler_hz / (double(spc) * chip_rate));
    bits = burst_demod_demod(demod.get(), ring->at<float>(a.refined_pos), size_t(need), out, capacity);
    ++n_bursts;
    last.preamble_start = input_pos(a.refined_pos);
    last.doppler_hz_est = a.doppler_hz;
    last.doppler_res_hz = acq_get_doppler_res_hz(acq.get());
    // The detection's estimate presumes a dump full of signal; the preamble
    // filled only part of it.
    double fill = preamble_fill(a.coarse_pos, a.refined_pos);
    last.cn0_dbhz_est = fill > 0.0 ? a.cn0_dbhz_est - 10.0 * std::log10(fill) : a.cn0_dbhz_est;
    last.est_freq_hz = burst_demod_get_est_freq_hz(demod.get());
    last.est_rate_hz = burst_demod_get_est_rate_hz(demod.get());
    last.est_snr_db = burst_demod_get_est_snr_db(demod.get());
    last.refine_margin = a.refine_margin;
    uint64_t end = a.refined_pos + burst_len;
    pop_head();
    if (bits == 0) return Step::Skipped;  // no frame: no bits, no event row, no LLRs

    if (n_events == events.size() && !hx::try_resize(events, std::max<size_t>(8, 2 * events.size()))) {
        // keep going: the bits are out, only the row is lost
    }
    if (n_events < events.size()) events[n_events++] = last;
    size_t nl = size_t(frame_syms);
    if (n_llrs + nl > llrs.size()) hx::try_resize(llrs, std::max(n_llrs + nl, 2 * llrs.size()));
    if (n_llrs + nl <= llrs.size()) n_llrs += burst_demod_llrs(demod.get(), 1, llrs.data() + n_llrs, nl);

    floor_ = std::max(floor_, end);
    // drop anchors the emitted burst covers, keeping the order of the rest
    uint32_t kept = 0;
    for (uint32_t i = 0; i < pending; ++i) {
        Anchor b = at(i);
        if (b.coarse_pos >= floor_) q[(head + kept++) % q_cap] = b;
    }
    pending = kept;
    return Step::Emitted;
}

void kelvo_burst_receiver_s::emit_all(uint8_t* out, size_t capacity, size_t& emitted)
{
    for (;;) {
        size_t bits = 0;
        Step s = emit_one(out + emitted, capacity - emitted, bits);
        if (s == Step::NotReady) return;
        emitted += bits;
    }
}

// Converts the input chunk by chunk (every input taken: the converter's
// output count for a chunk is exact) and pushes the converted samples.
size_t kelvo_burst_receiver_s::push(const cf32* x, size_t n, uint8_t* out, size_t capacity)
{
    n_events = n_llrs = 0;
    size_t emitted = 0;
    if (!conv) return push_converted(x, n, out, capacity, emitted);
    emit_all(out, capacity, emitted);
    for (size_t off = 0; off < n;) {
        const size_t chunk = std::min(kConvChunk, n - off);
        const size_t m = RateConverter_execute_max_out(conv.get(), chunk);
        if (conv_buf.size() < m && !hx::try_resize(conv_buf, m)) {  // no room: the chunk is lost, and counted
            dropped += chunk;
            off += chunk;
            continue;
        }
        const size_t got = RateConverter_execute(conv.get(), reinterpret_cast<const float*>(x + off), chunk,
                                                 reinterpret_cast<float*>(conv_buf.data()), m);
        push_converted(conv_buf.data(), got, out, capacity, emitted);
        off += chunk;
    }
    return emitted;
}

size_t kelvo_burst_receiver_s::push_converted(const cf32* x, size_t n, uint8_t* out, size_t capacity,
                                              size_t& emitted)
{
    emit_all(out, capacity, emitted);
    for (size_t off = 0; off < n;) {
        trim();
        size_t chunk = size_t(std::min<uint64_t>(headroom, n - off));
        if (!ring->write(x + off, chunk)) {  // refused as a whole, counted by the ring
            dropped += chunk;
            off += chunk;
            continue;
        }
        pos += chunk;
        for (size_t done = 0; done < chunk;) {
            size_t used = 0;
            size_t ne = acq_push_partial(acq.get(), reinterpret_cast<const float*>(x + off + done), chunk - done,
                                         evbuf.data(), kEventSlots, &used);
            bool full = false;
            for (size_t i = 0; i < ne && !full; ++i) on_event(evbuf[i], full);
            done += used;
            if (used == 0 && ne == 0) break;  // cannot happen: the engine always takes input or reports
        }
        off += chunk;
        emit_all(out, capacity, emitted);
    }
    return emitted;
}

// ---- state blob ------------------------------------------------------------------------

void kelvo_burst_receiver_s::save(void* dst) const
{
    size_t S = state_bytes();
    hx::BlobWriter w(dst, S);
    w.header(kTag, S);
    w.put(pos);
    w.put(n_bursts);
    w.put(dropped);
    w.put(last.preamble_start);
    for (double v : {last.doppler_hz_est, last.doppler_res_hz, last.cn0_dbhz_est, last.est_freq_hz, last.est_rate_hz,
                     last.est_snr_db, last.refine_margin})
        w.put(v);
    w.put(floor_);
    w.put(pending);
    w.put(head);
    w.array(q.data(), q.size());
    uint64_t fill = ring->fill();
    uint32_t H = uint32_t(std::min<uint64_t>(retain_span, fill));
    w.put(H);
    w.array(ring->at<cf32>(ring->write_index() - H), H);
    w.zeros(8 * size_t(retain_span - H));
    w.put(uint32_t(acq_blob));
    w.child(acq_blob, [&](uint8_t* p) {
        std::memset(p, 0, acq_blob);
        acq_get_state(acq.get(), p);
    });
    if (conv) {
        w.put(uint32_t(conv_blob));
        w.child(conv_blob, [&](uint8_t* p) {
            std::memset(p, 0, conv_blob);
            RateConverter_get_state(conv.get(), p);
        });
    }
}

int kelvo_burst_receiver_s::restore(const void* blob)
{
    const size_t S = state_bytes();
    if (!hx::blob_header_ok(blob, S, kTag)) return HX_EBLOB;
    hx::BlobReader r(static_cast<const uint8_t*>(blob) + hx::kBlobHeader, S - hx::kBlobHeader);
    uint64_t npos = r.get<uint64_t>(), nb = r.get<uint64_t>(), nd = r.get<uint64_t>();
    kbrx_event_t nl{};
    nl.preamble_start = r.get<uint64_t>();
    for (double* v : {&nl.doppler_hz_est, &nl.doppler_res_hz, &nl.cn0_dbhz_est, &nl.est_freq_hz, &nl.est_rate_hz,
                      &nl.est_snr_db, &nl.refine_margin})
        *v = r.get<double>();
    uint64_t nfloor = r.get<uint64_t>();
    uint32_t npend = r.get<uint32_t>(), nhead = r.get<uint32_t>();
    std::vector<Anchor> nq(q_cap);
    r.array(nq.data(), nq.size());
    uint32_t H = r.get<uint32_t>();
    const uint8_t* samples = r.child(8 * size_t(retain_span));
    uint32_t asz = r.get<uint32_t>();
    const uint8_t* ablob = r.child(acq_blob);
    uint32_t csz = 0;
    const uint8_t* cblob = nullptr;
    if (conv) {
        csz = r.get<uint32_t>();
        cblob = r.child(conv_blob);
    }
    if (!r.done() || (conv && csz != conv_blob) || npend > q_cap || nhead >= q_cap || H > retain_span || H > npos || H > ring->capacity() ||
        asz > acq_blob || asz != acq_state_bytes(acq.get()) || nfloor > npos)
        return HX_EBLOB;
    // Every queued detection lies behind the stream position it was taken at
    // (and so does the end of the last burst, `floor`): positions past it
    // come from a corrupted blob and would name samples never seen.
    for (uint32_t i = 0; i < npend; ++i) {
        const Anchor& a = nq[(nhead + i) % q_cap];
        if (a.refined > 1 || a.zero != 0 || a.coarse_pos > npos || (a.refined && a.refined_pos > npos))
            return HX_EBLOB;
    }
    // The engine has searched exactly the samples the receiver took in: those
    // it consumed and those still waiting in its ring make up the position.
    uint64_t consumed = 0, held = 0;
    if (!acq_peek_state(acq.get(), ablob, &consumed, &held) || consumed > npos || held != npos - consumed)
        return HX_EBLOB;
    // Everything else checked out, so nothing has changed yet: the converter
    // checks its own blob whole (and changes nothing when it refuses it), and
    // then the engine's restore cannot fail.
    if (conv && RateConverter_set_state(conv.get(), cblob) != 0) return HX_EBLOB;
    if (acq_set_state(acq.get(), ablob) != 0) return HX_EBLOB;
    pos = npos;
    n_bursts = nb;
    dropped = nd;
    last = nl;
    floor_ = nfloor;
    pending = npend;
    head = nhead;
    q = std::move(nq);
    ring->set_positions(npos - H, npos - H);
    ring->write(samples, H);
    n_events = n_llrs = 0;
    return HX_OK;
}

// ---- C interface -------------------------------------------------------------------------

namespace {

// Group delay of a converter at `rate`, input samples: the centroid of its
// response to an impulse (the default bank is symmetric). NaN on failure.
double converter_delay(double rate)
{
    std::unique_ptr<RateConverter_t, ConvDeleter> c(RateConverter_create(0, rate));
    if (!c) return NAN;
    constexpr size_t kIn = 256, kAt = 64;
    std::vector<cf32> in(kIn), out(RateConverter_execute_max_out(c.get(), kIn));
    in[kAt] = 1.0f;
    size_t got = RateConverter_execute(c.get(), reinterpret_cast<const float*>(in.data()), kIn,
                                       reinterpret_cast<float*>(out.data()), out.size());
    double m0 = 0, m1 = 0;
    for (size_t k = 0; k < got; ++k) {
        double e = std::norm(std::complex<double>(out[k].real(), out[k].imag()));
        m0 += e;
        m1 += e * double(k);
    }
    return m0 > 0 ? m1 / m0 / rate - double(kAt) : NAN;
}

kelvo_burst_receiver_t* create_receiver(const uint8_t* acq_code, uint64_t acq_sf, const uint8_t* data_code,
                                        uint64_t data_sf, const uint8_t* sync, uint64_t sync_len, double chip_rate,
                                        double cn0_dbhz, double doppler_uncertainty, double pfa, double pd,
                                        double carrier_hz, double max_rate, uint64_t reps, double in_spc,
                                        uint64_t frame_syms, uint64_t est_segments)
{
    // a whole number of samples per chip runs as it is; any other rate is
    // converted up to the next whole number (at least 2)
    if (!(in_spc >= 1.0) || !(in_spc <= 65536.0)) return nullptr;
    const bool whole = in_spc == std::floor(in_spc);
    const uint64_t spc = whole ? uint64_t(in_spc) : std::max<uint64_t>(2, uint64_t(std::ceil(in_spc)));
    if (!acq_code || !acq_sf || !data_code || !data_sf || !sync || !sync_len || reps < 1 || spc < 1 ||
        frame_syms < 1 || !(chip_rate > 0) || !std::isfinite(chip_rate) || !(cn0_dbhz > 0) || !(pfa > 0 && pfa < 1) ||
        !(pd > 0 && pd < 1) || !std::isfinite(carrier_hz) || carrier_hz < 0)
        return nullptr;
    return hx::guarded_create([&]() -> kelvo_burst_receiver_t* {
        auto r = std::make_unique<kelvo_burst_receiver_s>();
        r->acq_sf = acq_sf;
        r->data_sf = data_sf;
        r->reps = reps;
        r->spc = spc;
        r->frame_syms = frame_syms;
        r->chip_rate = chip_rate;
        r->carrier_hz = carrier_hz;
        r->fs = chip_rate * double(spc);
        size_t data_chips, pre_chips, chips, q4, span, retain;
        if (!hx::mul_all(&r->N, {acq_sf, spc}) || !hx::mul_all(&data_chips, {data_sf, frame_syms}) ||
            !hx::mul_all(&pre_chips, {acq_sf, reps}) || !hx::add_ok(data_chips, pre_chips, &chips) ||
            !hx::mul_all(&r->burst_len, {spc, chips}) || !hx::mul_all(&q4, {4, reps}) || !hx::add_ok<size_t>(q4, 4, &q4) ||
            !hx::mul_all(&span, {q4, r->N}) || !hx::add_ok<size_t>(span, r->burst_len, &retain) ||
            retain > (size_t(1) << 36))
            return nullptr;
        r->refine_span = span;
        r->retain_span = retain;
        uint64_t qc = 2 * (r->burst_len / r->refine_span) + 8;
        if (qc > (uint64_t(1) << 24)) return nullptr;
        r->q_cap = uint32_t(qc);
        r->ring = hx::MirrorRing::create(8, 2 * retain);
        if (!r->ring) return nullptr;
        r->headroom = r->ring->capacity() - r->N - r->retain_span;
        r->ref.resize(r->N);
        for (uint64_t i = 0; i < r->N; ++i) r->ref[i] = (acq_code[i / spc] & 1) ? -1.0f : 1.0f;
        r->ref_rot.resize(r->N);
        r->mags.resize(size_t(5 * reps + 5));  // the refine window's periods, depth <= reps
        r->q.resize(r->q_cap);
        r->evbuf.resize(kEventSlots);
        r->events.resize(8);
        r->llrs.resize(size_t(4 * frame_syms));
        r->acq.reset(acq_create_burst(acq_code, acq_sf, reps, spc, ACQ_NOISE_MEAN, chip_rate, cn0_dbhz,
                                      doppler_uncertainty, pfa, pd));
        if (!r->acq) return nullptr;
        r->acq_blob = acq_state_bytes(r->acq.get());
        r->demod.reset(burst_demod_create(data_code, data_sf, spc, frame_syms, est_segments, chip_rate, carrier_hz,
                                          max_rate));
        if (!r->demod || burst_demod_set_preamble(r->demod.get(), acq_code, acq_sf, reps) != 0 ||
            burst_demod_set_sync(r->demod.get(), sync, sync_len) != 0)
            return nullptr;
        if (!whole) {
            r->conv_rate = double(spc) / in_spc;
            r->conv_delay = converter_delay(r->conv_rate);
            r->conv.reset(RateConverter_create(0, r->conv_rate));
            if (!r->conv || !std::isfinite(r->conv_delay)) return nullptr;
            r->conv_blob = RateConverter_state_bytes(r->conv.get());
            r->conv_buf.resize(RateConverter_execute_max_out(r->conv.get(), kConvChunk));
        }
        r->clear_stream();
        return r.release();
    });
}

}  // namespace

HX_EXPORT kelvo_burst_receiver_t* kelvo_burst_receiver_create(
    const uint8_t* acq_code, uint64_t acq_sf, const uint8_t* data_code, uint64_t data_sf, const uint8_t* sync,
    uint64_t sync_len, double chip_rate, double cn0_dbhz, double doppler_uncertainty, double pfa, double pd,
    double carrier_hz, double max_rate, uint64_t reps, uint64_t spc, uint64_t frame_syms, uint64_t est_segments)
{
    if (spc < 1 || spc > 65536) return nullptr;
    return create_receiver(acq_code, acq_sf, data_code, data_sf, sync, sync_len, chip_rate, cn0_dbhz,
                           doppler_uncertainty, pfa, pd, carrier_hz, max_rate, reps, double(spc), frame_syms,
                           est_segments);
}

HX_EXPORT kelvo_burst_receiver_t* kelvo_burst_receiver_create_spc(
    const uint8_t* acq_code, uint64_t acq_sf, const uint8_t* data_code, uint64_t data_sf, const uint8_t* sync,
    uint64_t sync_len, double chip_rate, double cn0_dbhz, double doppler_uncertainty, double pfa, double pd,
    double carrier_hz, double max_rate, uint64_t reps, double spc, uint64_t frame_syms, uint64_t est_segments)
{
    return create_receiver(acq_code, acq_sf, data_code, data_sf, sync, sync_len, chip_rate, cn0_dbhz,
                           doppler_uncertainty, pfa, pd, carrier_hz, max_rate, reps, spc, frame_syms, est_segments);
}



HX_EXPORT void kelvo_burst_receiver_destroy(kelvo_burst_receiver_t* r) { delete r; }
HX_EXPORT void kelvo_burst_receiver_reset(kelvo_burst_receiver_t* r)
{
    if (r) r->reset();
}

HX_EXPORT size_t kelvo_burst_receiver_push(kelvo_burst_receiver_t* r, const float* x, size_t n, uint8_t* out,
                                           size_t capacity)
{
    if (!r || (!x && n)) return 0;
    if (!out) capacity = 0;
    return r->push(reinterpret_cast<const cf32*>(x), n, out, capacity);
}

HX_EXPORT size_t kelvo_burst_receiver_push_max_out(const kelvo_burst_receiver_t* r, int64_t n)
{
    if (!r) return 0;
    uint64_t samples = n > 0 ? uint64_t(n) : 0;
    if (r->conv && samples)  // converted samples: at most rate per input, and one more per chunk
        samples = hx::sat_cast<uint64_t>(std::ceil(double(samples) * r->conv_rate)) + samples / kConvChunk + 2;
    uint64_t bursts = samples / r->burst_len + r->q_cap + 1;
    uint64_t bits;
    return hx::mul_ok<uint64_t>(bursts, r->frame_syms, &bits) && bits <= SIZE_MAX ? size_t(bits) : SIZE_MAX;
}

HX_EXPORT size_t kelvo_burst_receiver_events(const kelvo_burst_receiver_t* r, int64_t, kbrx_event_t* out,
                                             size_t capacity)
{
    if (!r || !out) return 0;
    size_t k = std::min(capacity, r->n_events);
    std::copy(r->events.begin(), r->events.begin() + k, out);
    return k;
}
HX_EXPORT size_t kelvo_burst_receiver_events_max_out(const kelvo_burst_receiver_t* r) { return r ? r->n_events : 0; }

HX_EXPORT size_t kelvo_burst_receiver_llrs(const kelvo_burst_receiver_t* r, int64_t, float* out, size_t capacity)
{
    if (!r || !out) return 0;
    size_t k = std::min(capacity, r->n_llrs);
    std::copy(r->llrs.begin(), r->llrs.begin() + k, out);
    return k;
}
HX_EXPORT size_t kelvo_burst_receiver_llrs_max_out(const kelvo_burst_receiver_t* r, int64_t)
{
    return r ? r->n_llrs : 0;
}

HX_EXPORT int kelvo_burst_receiver_configure_search_raw(kelvo_burst_receiver_t* r, uint64_t doppler_bins,
                                                        uint64_t n_noncoh)
{
    if (!r) return HX_EINVAL;
    int rc = acq_configure_search_raw(r->acq.get(), doppler_bins, n_noncoh);
    if (rc == 0) {
        r->acq_blob = acq_state_bytes(r->acq.get());
        r->clear_stream();  // the engine rewound: positions restart with it
    }
    return rc;
}

HX_EXPORT size_t kelvo_burst_receiver_state_bytes(const kelvo_burst_receiver_t* r) { return r ? r->state_bytes() : 0; }
HX_EXPORT void kelvo_burst_receiver_get_state(const kelvo_burst_receiver_t* r, void* dst)
{
    if (r && dst) r->save(dst);
}
HX_EXPORT int kelvo_burst_receiver_set_state(kelvo_burst_receiver_t* r, const void* blob)
{
    return r && blob ? r->restore(blob) : HX_EBLOB;
}

#define KBRX_GET(type, name, expr) HX_GETTER(kelvo_burst_receiver, kelvo_burst_receiver_t, type, name, expr)
KBRX_GET(uint64_t, preamble_start, o->last.preamble_start)
KBRX_GET(double, doppler_hz_est, o->last.doppler_hz_est)
KBRX_GET(double, doppler_res_hz, o->last.doppler_res_hz)
KBRX_GET(double, cn0_dbhz_est, o->last.cn0_dbhz_est)
KBRX_GET(double, est_freq_hz, o->last.est_freq_hz)
KBRX_GET(double, est_rate_hz, o->last.est_rate_hz)
KBRX_GET(double, est_snr_db, o->last.est_snr_db)
KBRX_GET(double, refine_margin, o->last.refine_margin)
KBRX_GET(uint64_t, pending, o->pending)
KBRX_GET(uint64_t, dropped, o->dropped)
KBRX_GET(uint64_t, n_bursts, o->n_bursts)
KBRX_GET(uint64_t, refine_span, o->refine_span)
KBRX_GET(uint64_t, retain_span, o->retain_span)
KBRX_GET(uint64_t, burst_len, o->burst_len)
KBRX_GET(double, pd_predicted, acq_get_pd_predicted(o->acq.get()))
KBRX_GET(int32_t, underpowered, acq_get_underpowered(o->acq.get()))
#undef KBRX_GET
