#include "carrier_acq_core.h"

#include "detection_core.h"

#include <algorithm>

using hx::cf32;

void carrier_acq_s::reset()
{
    psd->reset();
    det->reset();
    block_fill = blocks = 0;
    ready = 0;
    freq_offset_hz = 0.0;
}

void carrier_acq_s::test()
{
    const size_t nb = size_t(n_bins);
    if (psd->power_twosided(power.data(), nb) == 0) return;
    for (size_t j = 0; j < nb; ++j) spectrum[j] = cf32(power[j], 0.0f);
    double th = 1.0 + 7.9 * det_threshold(pfa) * std::sqrt(template_sq_sum / double(blocks)) / template_sum;
    det->set_threshold(float(th));
    detector_event_t ev{};
    if (det->push(spectrum.data(), nb, &ev, 1) != 1) return;
    float y[3];
    if (!det->peak_real(y)) return;
    double d = double(y[0]) - 2.0 * double(y[1]) + double(y[2]);
    double delta = d != 0.0 ? 0.5 * (double(y[0]) - double(y[2])) / d : 0.0;
    double p = double(ev.lag) + delta;
    if (p > double(n_bins / 2)) p -= double(n_bins);
    freq_offset_hz = p * sample_rate / double(n_bins);
    ready = 1;
}

void carrier_acq_s::process_block(const cf32* block)
{
    psd->accumulate(reinterpret_cast<const float*>(block), size_t(seg_len), false);
    ++blocks;
    if (sequential || blocks == blocks_needed) test();
}

void carrier_acq_s::steps(const cf32* x, size_t n)
{
    if (!x || stopped()) return;  // samples after the end state are discarded
    const size_t L = size_t(seg_len);
    size_t off = 0;
    if (block_fill > 0) {
        size_t take = std::min(n, L - size_t(block_fill));
        std::copy(x, x + take, block_buf.begin() + ptrdiff_t(block_fill));
        block_fill += take;
        off = take;
        if (block_fill < L) return;
        block_fill = 0;
        process_block(block_buf.data());
    }
    while (!stopped() && n - off >= L) {
        process_block(x + off);
        off += L;
    }
    if (!stopped() && off < n) {
        std::copy(x + off, x + n, block_buf.begin());
        block_fill = n - off;
    }
}

void carrier_acq_s::save(void* dst) const
{
    const size_t S = state_bytes();
    hx::BlobWriter w(dst, S);
    w.header(kTag, S);
    w.put(n_bins);
    w.put(blocks_needed);
    w.put(max_blocks);
    w.put(blocks);
    w.put(uint64_t(ready));
    w.put(freq_offset_hz);
    w.put(block_fill);
    w.child(psd->state_bytes(), [&](uint8_t* p) { hx::save_state(*psd, p); });
    w.child(det->state_bytes(), [&](uint8_t* p) { det->save(p); });
    w.vec(block_buf);
}

int carrier_acq_s::restore(const void* blob)
{
    const size_t S = state_bytes();
    if (!hx::blob_header_ok(blob, S, kTag)) return HX_EBLOB;
    hx::BlobReader r(static_cast<const uint8_t*>(blob) + hx::kBlobHeader, S - hx::kBlobHeader);
    uint64_t nb = r.get<uint64_t>(), need = r.get<uint64_t>(), maxb = r.get<uint64_t>(), nblocks = r.get<uint64_t>();
    uint64_t nready = r.get<uint64_t>();
    double nfreq = r.get<double>();
    uint64_t nfill = r.get<uint64_t>();
    const uint8_t* pblob = r.child(psd->state_bytes());
    const uint8_t* dblob = r.child(det->state_bytes());
    const uint8_t* buf = r.child(8 * size_t(seg_len));
    if (!r.done() || nb != n_bins || need != blocks_needed || maxb != max_blocks || nfill > seg_len || nready > 1 ||
        !hx::check_state(*psd, pblob) || !det->restore(dblob, false))
        return HX_EBLOB;
    // Everything checked out: the children's restores cannot fail now.
    if (hx::restore_state(*psd, pblob) != HX_OK || !det->restore(dblob, true)) return HX_EBLOB;
    std::memcpy(block_buf.data(), buf, 8 * size_t(seg_len));
    block_fill = nfill;
    blocks = nblocks;
    ready = uint8_t(nready);
    freq_offset_hz = nfreq;
    return HX_OK;
}

// ---- C interface -------------------------------------------------------------------------

HX_EXPORT carrier_acq_t* carrier_acq_create(uint64_t zero_pad, int32_t window_type, const float* templ,
                                            uint64_t templ_len, int32_t sequential, uint64_t max_blocks,
                                            double sample_rate, double symbol_rate, double resolution_hz,
                                            float kaiser_beta, double pfa, double pd, double snr_amp)
{
    if (!hx::finite_in(sample_rate, 0.0, HUGE_VAL) || !(sample_rate > 0.0) ||
        !hx::finite_in(symbol_rate, 0.0, HUGE_VAL) || !(symbol_rate > 0.0) || zero_pad == 0 || !(pfa > 0.0 && pfa < 1.0) ||
        !(pd > 0.0 && pd < 1.0) || !(snr_amp >= 0.0) || !std::isfinite(resolution_hz) || (templ_len && !templ))
        return nullptr;
    // Segment length: sample_rate / resolution rounded (halves away from
    // zero), within 2 .. kMaxSegLen.
    double r = resolution_hz > 0.0 ? resolution_hz : 0.1 * symbol_rate;
    double v = std::round(sample_rate / r);
    uint64_t seg = !(v < double(carrier_acq_s::kMaxSegLen)) ? carrier_acq_s::kMaxSegLen
                   : v < 2.0                                 ? 2
                                                             : uint64_t(v);
    return hx::guarded_create([&]() -> carrier_acq_t* {
        auto c = std::make_unique<carrier_acq_s>();
        c->seg_len = seg;
        c->psd = psd_s::make(seg, window_type, zero_pad, 0, 0, sample_rate, kaiser_beta, 1.0, 0.1);
        if (!c->psd) return nullptr;
        const uint64_t nb = c->psd->n_fft();
        c->n_bins = nb;
        if (templ_len && templ_len != nb) return nullptr;
        hx::avec<cf32> t(nb);
        double sum = 0.0, sq = 0.0;
        for (uint64_t i = 0; i < nb; ++i) {
            float val;
            if (templ_len) {
                val = templ[i];
            } else {
                // spectrum of a rectangular data pulse, FFT-shifted
                double x = sample_rate * (double(i) - double(nb / 2)) / (symbol_rate * double(nb));
                double s = x == 0.0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
                val = float(s * s);
            }
            t[i] = cf32(val, 0.0f);
            sum += val;
            sq += double(val) * val;
        }
        // The threshold divides by the template's sum.
        if (!std::isfinite(sum) || !(sum > 0.0) || !std::isfinite(sq)) return nullptr;
        c->template_sum = sum;
        c->template_sq_sum = sq;
        c->det = detector_s::make(t.data(), nb, 1, 0, nb - 1, DETECTOR_NOISE_MEDIAN, 0.0f);
        if (!c->det) return nullptr;
        c->power.resize(nb);
        c->spectrum.resize(nb);
        c->block_buf.resize(seg);
        c->sample_rate = sample_rate;
        c->pfa = pfa;
        c->sequential = sequential ? 1 : 0;
        int need = det_n_noncoh(snr_amp, int(seg), pd, pfa, int(carrier_acq_s::kFallbackBlocks));
        c->blocks_needed = need >= 1 ? uint64_t(need) : carrier_acq_s::kFallbackBlocks;
        c->max_blocks = max_blocks ? max_blocks : 1;
        return c.release();
    });
}

HX_EXPORT void carrier_acq_destroy(carrier_acq_t* c) { delete c; }
HX_EXPORT void carrier_acq_reset(carrier_acq_t* c)
{
    if (c) c->reset();
}
HX_EXPORT void carrier_acq_steps(carrier_acq_t* c, const float* x, size_t n)
{
    if (c) c->steps(reinterpret_cast<const cf32*>(x), n);
}
HX_EXPORT void carrier_acq_process_block(carrier_acq_t* c, const float* block)
{
    if (c && block) c->process_block(reinterpret_cast<const cf32*>(block));
}
HX_EXPORT size_t carrier_acq_state_bytes(const carrier_acq_t* c) { return c ? c->state_bytes() : 0; }
HX_EXPORT void carrier_acq_get_state(const carrier_acq_t* c, void* dst)
{
    if (c && dst) c->save(dst);
}
HX_EXPORT int carrier_acq_set_state(carrier_acq_t* c, const void* blob)
{
    return c && blob ? c->restore(blob) : HX_EBLOB;
}

HX_GETTER(carrier_acq, carrier_acq_t, int, ready, o->ready)
HX_GETTER(carrier_acq, carrier_acq_t, double, freq_offset_hz, o->freq_offset_hz)
HX_GETTER(carrier_acq, carrier_acq_t, uint64_t, blocks, o->blocks)
HX_GETTER(carrier_acq, carrier_acq_t, uint64_t, blocks_needed, o->blocks_needed)
HX_GETTER(carrier_acq, carrier_acq_t, uint64_t, max_blocks, o->max_blocks)
HX_GETTER(carrier_acq, carrier_acq_t, int, sequential, o->sequential)
HX_GETTER(carrier_acq, carrier_acq_t, uint64_t, seg_len, o->seg_len)
HX_GETTER(carrier_acq, carrier_acq_t, uint64_t, n_bins, o->n_bins)
HX_GETTER(carrier_acq, carrier_acq_t, uint64_t, block_fill, o->block_fill)
