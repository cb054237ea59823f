// Streaming CCSDS TM frame receiver from soft symbols.
#include "ccsds_tm_rx.h"

#include "viterbi_core.h"

#include <algorithm>
#include <vector>

namespace {

constexpr uint32_t kWarm = 96;      // symbols decoded before a locked marker, when held
constexpr uint32_t kChunk = 4096;   // symbols appended (and decoded) per round
constexpr uint32_t kSlip = 8;       // symbols either side of the flywheel's marker searched for a slip

}  // namespace

HX_EXPORT uint16_t ccsds_tm_fecf(const uint8_t* bytes, size_t n)
{
    uint32_t r = 0xFFFFu;
    for (size_t i = 0; bytes && i < n; ++i) {
        r ^= uint32_t(bytes[i]) << 8;
        for (int b = 0; b < 8; ++b) r = ((r << 1) ^ ((r & 0x8000u) ? 0x1021u : 0u)) & 0xFFFFu;
    }
    return uint16_t(r);
}

struct ccsds_tm_rx_s {
    static constexpr hx::BlobTag kTag{{'T', 'M', 'R', 'X'}, 1};

    struct State {
        std::vector<float> sbuf;
        std::vector<uint8_t> bbuf;
        uint64_t s_base = 0, search_pos = 0, frame_start = 0, vit_start = 0, vit_next = 0, b_base = 0;
        uint64_t prev_start = 0, frames = 0, lost = 0, losses = 0, slips = 0, sym_in = 0;
        uint32_t s_fill = 0, b_fill = 0, locked = 0, inverted = 0, misses = 0, has_prev = 0, prev_inv = 0;
        int32_t expected = -1;
    };

    ccsds_tm_rx_cfg_t cfg{};
    ccsds_tm_frame_layout_t lay{};
    uint64_t L = 0;          // channel symbols per frame
    uint32_t FB = 0;         // framed bits
    bool conv = false;
    uint32_t N = 2, M = 0, plen = 0, poff = 0;
    float thr = 0.6f;
    std::vector<float> pat;  // sync pattern, +1 for bit 0
    std::vector<uint8_t> rand_bytes;
    uint32_t CAP = 0, BCAP = 0;
    uint64_t step = 1;       // the search resumes this far past a frame that lost the lock
    uint32_t Wl = 0;         // symbols giving the LLR level a marker must reach
    viterbi_t* vit = nullptr;
    viterbi_t* vit_check = nullptr;  // validates child blobs before anything is applied
    size_t vit_bytes = 0;
    std::vector<float> scratch;
    std::vector<uint8_t> vout, bytes, cw;
    State st;

    ~ccsds_tm_rx_s()
    {
        viterbi_destroy(vit);
        viterbi_destroy(vit_check);
    }

    bool build(const ccsds_tm_rx_cfg_t& c)
    {
        cfg = c;
        if (!c.frame.asm_flag || c.frame_bytes < 6 || (c.fecf && c.frame_bytes < 8)) return false;
        if (!ccsds_tm_frame_layout(&c.frame, c.frame_bytes, &lay)) return false;
        if (c.frame.rs_depth > CCSDS_TM_RX_MAX_DEPTH) return false;
        N = c.lock_after ? c.lock_after : 2;
        M = c.keep_misses;
        thr = c.threshold == 0.0f ? 0.6f : c.threshold;
        if (N > 16 || M > 1000 || c.asm_max_errors > 16 || !(thr > 0.0f && thr <= 1.0f)) return false;
        if (lay.channel_bits > (uint64_t(1) << 26)) return false;
        L = lay.channel_bits;
        FB = uint32_t(lay.framed_bits);
        conv = c.frame.conv != 0;
        // the sync pattern
        uint8_t asmb[CCSDS_TM_ASM_BITS];
        ccsds_tm_asm_bits(asmb);
        if (conv) {
            uint8_t in[6 + CCSDS_TM_ASM_BITS] = {}, out[2 * (6 + CCSDS_TM_ASM_BITS)];
            std::copy(asmb, asmb + CCSDS_TM_ASM_BITS, in + 6);
            uint32_t s = 0;
            conv_encode(&s, &CCSDS_TM_CONV, in, sizeof in, out, sizeof out);
            poff = 2 * 6;  // ASM bits 6 .. 31: symbols 12 .. 63 of the marker
            plen = 52;
            for (uint32_t k = 0; k < plen; ++k) pat.push_back(out[2 * 6 + poff + k] ? -1.0f : 1.0f);
            vit = viterbi_create(&CCSDS_TM_CONV, nullptr, 0, c.traceback, 0);
            vit_check = viterbi_create(&CCSDS_TM_CONV, nullptr, 0, c.traceback, 0);
            if (!vit || !vit_check) return false;
            vit_bytes = viterbi_state_bytes(vit);
        } else {
            poff = 0;
            plen = CCSDS_TM_ASM_BITS;
            for (uint32_t k = 0; k < plen; ++k) pat.push_back(asmb[k] ? -1.0f : 1.0f);
        }
        const uint64_t lag = conv ? 2ull * 9 * viterbi_get_traceback(vit) + 16 : 0;
        Wl = uint32_t(std::min<uint64_t>(512, L - poff - kSlip));
        const uint64_t search_need = kWarm + (N - 1) * L + poff + Wl;
        const uint64_t lock_need = L + lag + kWarm;
        CAP = uint32_t(std::max(search_need, lock_need) + 2 * kChunk);
        BCAP = std::max<uint32_t>(CAP / 2 + 2, FB);
        step = L - std::min<uint64_t>(64, L / 2);
        st.sbuf.assign(CAP, 0.0f);
        st.bbuf.assign(BCAP, 0);
        if (lay.rand_bits) {
            std::vector<uint8_t> rb(lay.rand_bits);
            ccsds_tm_rand_seq(rb.data(), rb.size());
            rand_bytes.assign(rb.size() / 8, 0);
            hx::ccsds::pack_bits(rb.data(), rb.size(), rand_bytes.data());
        }
        scratch.assign(kChunk, 0.0f);
        vout.assign(kChunk, 0);
        bytes.assign(lay.coded_bits / 8, 0);
        cw.assign(255, 0);
        return true;
    }

    size_t state_bytes() const { return hx::kBlobHeader + 12 * 8 + 8 * 4 + size_t(CAP) * 4 + BCAP + vit_bytes; }

    void reset()
    {
        const size_t cap = st.sbuf.size(), bcap = st.bbuf.size();
        st = State{};
        st.sbuf.assign(cap, 0.0f);
        st.bbuf.assign(bcap, 0);
        if (vit) viterbi_reset(vit);
    }

    void save(hx::BlobWriter& w) const
    {
        for (uint64_t v : {st.s_base, st.search_pos, st.frame_start, st.vit_start, st.vit_next, st.b_base,
                           st.prev_start, st.frames, st.lost, st.losses, st.slips, st.sym_in})
            w.put(v);
        for (uint32_t v : {st.s_fill, st.b_fill, st.locked, st.inverted, st.misses, st.has_prev, st.prev_inv})
            w.put(v);
        w.put(st.expected);
        w.vec(st.sbuf);
        w.vec(st.bbuf);
        if (vit) w.child(vit_bytes, [&](uint8_t* d) { viterbi_get_state(vit, d); });
    }

    // Parses and checks everything, the child blob included (on the spare
    // decoder); returns the child blob or null.
    const uint8_t* load(hx::BlobReader& r, State& s) const
    {
        for (uint64_t* v : {&s.s_base, &s.search_pos, &s.frame_start, &s.vit_start, &s.vit_next, &s.b_base,
                            &s.prev_start, &s.frames, &s.lost, &s.losses, &s.slips, &s.sym_in})
            r.get(*v);
        for (uint32_t* v : {&s.s_fill, &s.b_fill, &s.locked, &s.inverted, &s.misses, &s.has_prev, &s.prev_inv})
            r.get(*v);
        r.get(s.expected);
        r.vec(s.sbuf);
        r.vec(s.bbuf);
        const uint8_t* child = vit ? r.child(vit_bytes) : nullptr;
        const uint64_t end = s.s_base + s.s_fill;
        bool ok = r.ok() && s.s_fill <= CAP && s.b_fill <= BCAP && s.locked <= 1 && s.inverted <= 1 &&
                  s.misses <= M && s.expected >= -1 && s.expected <= 255 && (s.locked || s.search_pos >= s.s_base) &&
                  s.s_base <= UINT64_MAX / 2;
        if (ok && s.locked) {
            ok = s.frame_start >= s.s_base && s.frame_start >= s.vit_start && ((s.frame_start - s.vit_start) & 1) == 0;
            if (ok && conv) {
                const uint64_t fb0 = (s.frame_start - s.vit_start) / 2;
                ok = s.vit_next >= s.s_base && s.vit_next <= end && s.vit_next >= s.vit_start &&
                     fb0 >= s.b_base && s.b_base + s.b_fill <= (s.vit_next - s.vit_start) / 2 + 1;
            }
        }
        for (uint32_t i = 0; ok && i < s.s_fill; ++i) ok = std::isfinite(s.sbuf[i]);
        if (!r.require(ok)) return nullptr;
        if (vit && (!child || viterbi_set_state(vit_check, child) != 0)) return nullptr;
        return vit ? child : reinterpret_cast<const uint8_t*>(this);
    }

    int restore(const void* blob)
    {
        const size_t s = state_bytes();
        if (!hx::blob_header_ok(blob, s, kTag)) return HX_EBLOB;
        try {
            State scratch_state = st;
            hx::BlobReader r(static_cast<const uint8_t*>(blob) + hx::kBlobHeader, s - hx::kBlobHeader);
            const uint8_t* child = load(r, scratch_state);
            if (!child || !r.done()) return HX_EBLOB;
            if (vit && viterbi_set_state(vit, child) != 0) return HX_EBLOB;
            st = std::move(scratch_state);
            return HX_OK;
        } catch (...) {
            return HX_EBLOB;
        }
    }

    // The normalised correlation of the pattern at absolute symbol pos; 0
    // unless the pattern's symbols carry at least half the mean |LLR| of the
    // Wl symbols from pos on (so that erased or faded stretches, whose few
    // remaining symbols would dominate the normalisation, never match). The
    // Wl symbols are always held when this is asked (any split of the stream
    // sees the same values).
    float corr(uint64_t pos) const
    {
        const float* x = st.sbuf.data() + (pos - st.s_base);
        float num = 0.0f, den = 0.0f;
        for (uint32_t k = 0; k < plen; ++k) {
            num += pat[k] * x[k];
            den += std::fabs(x[k]);
        }
        if (!(den > 0.0f) || std::fabs(num) < thr * den) return 0.0f;
        float sum = 0.0f;
        for (uint32_t i = 0; i < Wl; ++i) sum += std::fabs(x[i]);
        return den >= 0.5f * (sum / float(Wl)) * float(plen) ? num / den : 0.0f;
    }

    void drop_before(uint64_t pos)
    {
        if (pos <= st.s_base) return;
        const uint64_t k = std::min<uint64_t>(pos - st.s_base, st.s_fill);
        std::memmove(st.sbuf.data(), st.sbuf.data() + k, (st.s_fill - k) * sizeof(float));
        st.s_fill -= uint32_t(k);
        st.s_base += k;
    }

    void lock_at(uint64_t p, bool inv)
    {
        if (st.has_prev && (p < st.prev_start || (p - st.prev_start) % L != 0 || uint32_t(inv) != st.prev_inv))
            ++st.slips;
        st.locked = 1;
        st.inverted = inv;
        st.misses = 0;
        st.frame_start = p;
        const uint64_t back = std::min<uint64_t>(kWarm, p - st.s_base) & ~uint64_t(1);
        st.vit_start = p - back;
        st.vit_next = st.vit_start;
        st.b_base = 0;
        st.b_fill = 0;
        if (vit) viterbi_reset(vit);
    }

    // Searches the held symbols; true when locked.
    bool search()
    {
        const uint64_t end = st.s_base + st.s_fill;
        const uint64_t span = (N - 1) * L + poff + Wl;
        while (st.search_pos + span <= end) {
            const uint64_t p = st.search_pos;
            const float c = corr(p + poff);
            if (std::fabs(c) >= thr) {
                bool all = true;
                for (uint32_t k = 1; k < N && all; ++k) {
                    const float ck = corr(p + k * L + poff);
                    all = std::fabs(ck) >= thr && (ck < 0) == (c < 0);
                }
                if (all) {
                    lock_at(p, c < 0);
                    return true;
                }
            }
            ++st.search_pos;
        }
        drop_before(st.search_pos > kWarm ? st.search_pos - kWarm : 0);
        return false;
    }

    // Decodes held symbols into bits (conv), as far as the bit store allows.
    void run_decoder()
    {
        const uint64_t end = st.s_base + st.s_fill;
        const float sgn = st.inverted ? -1.0f : 1.0f;
        while (st.vit_next < end) {
            uint64_t n = std::min<uint64_t>(end - st.vit_next, kChunk);
            const size_t room = BCAP - st.b_fill;
            while (n && viterbi_decode_max_out(vit, n) > std::min<size_t>(room, vout.size())) n /= 2;
            if (!n) break;
            const float* x = st.sbuf.data() + (st.vit_next - st.s_base);
            for (uint64_t i = 0; i < n; ++i) scratch[i] = sgn * x[i];
            const size_t got = viterbi_decode(vit, scratch.data(), n, vout.data(), vout.size());
            std::memcpy(st.bbuf.data() + st.b_fill, vout.data(), got);
            st.b_fill += uint32_t(got);
            st.vit_next += n;
        }
    }

    // The framed bits of the next frame, or null when not yet decoded.
    const uint8_t* frame_bits()
    {
        if (conv) {
            const uint64_t fb0 = (st.frame_start - st.vit_start) / 2;
            if (st.b_base + st.b_fill < fb0 + FB) return nullptr;
            return st.bbuf.data() + (fb0 - st.b_base);
        }
        if (st.s_base + st.s_fill < st.frame_start + L) return nullptr;
        const float* x = st.sbuf.data() + (st.frame_start - st.s_base);
        const bool inv = st.inverted;
        for (uint32_t i = 0; i < FB; ++i) st.bbuf[i] = uint8_t((x[i] < 0.0f) != inv);
        return st.bbuf.data();
    }

    void decode_frame(const uint8_t* bits, ccsds_tm_rx_frame_t& rec, uint8_t* data)
    {
        rec = ccsds_tm_rx_frame_t{};
        rec.symbol = st.frame_start;
        rec.inverted = st.inverted;
        uint8_t asmb[CCSDS_TM_ASM_BITS];
        ccsds_tm_asm_bits(asmb);
        for (uint32_t k = 0; k < CCSDS_TM_ASM_BITS; ++k) rec.asm_errors += (bits[k] ^ asmb[k]) & 1u;
        rec.marker_found = rec.asm_errors <= cfg.asm_max_errors;
        const uint64_t nb = lay.coded_bits / 8;
        hx::ccsds::pack_bits(bits + lay.data_offset, lay.coded_bits, bytes.data());
        for (size_t i = 0; i < rand_bytes.size() && i < nb; ++i) bytes[i] ^= rand_bytes[i];
        bool ok = true;
        const uint32_t I = cfg.frame.rs_depth;
        rec.rs_blocks = I;
        for (uint32_t i = 0; i < I; ++i) {
            for (uint32_t k = 0; k < 223; ++k) cw[k] = bytes[i + size_t(k) * I];
            for (uint32_t k = 0; k < 32; ++k) cw[223 + k] = bytes[223 * size_t(I) + i + size_t(k) * I];
            const int r = ccsds_tm_rs_decode(cw.data());
            rec.rs_corrected[i] = r < 0 ? -1 : r;
            if (r < 0) ok = false;
            if (r > 0)
                for (uint32_t k = 0; k < 223; ++k) bytes[i + size_t(k) * I] = cw[k];
        }
        const uint64_t D = cfg.frame_bytes;
        std::memcpy(data, bytes.data(), D);
        rec.version = data[0] >> 6;
        rec.scid = (uint32_t(data[0] & 0x3F) << 4) | (data[1] >> 4);
        rec.vcid = (data[1] >> 1) & 7u;
        rec.ocf_flag = data[1] & 1u;
        rec.mc_count = data[2];
        rec.vc_count = data[3];
        rec.data_status = (uint32_t(data[4]) << 8) | data[5];
        if (cfg.fecf) {
            const uint16_t c = ccsds_tm_fecf(data, D - 2);
            rec.fecf_ok = c == ((uint32_t(data[D - 2]) << 8) | data[D - 1]);
            ok = ok && rec.fecf_ok;
        } else {
            rec.fecf_ok = 2;
        }
        rec.frame_ok = ok;
        if (ok) {
            if (st.expected >= 0) {
                rec.lost_before = (rec.mc_count - uint32_t(st.expected)) & 0xFFu;
                st.lost += rec.lost_before;
            }
            st.expected = int32_t((rec.mc_count + 1) & 0xFFu);
        } else if (st.expected >= 0) {
            st.expected = (st.expected + 1) & 0xFF;
        }
        ++st.frames;
    }

    // Runs the synchroniser and the decoder over the held symbols.
    size_t process(ccsds_tm_rx_frame_t* recs, uint8_t* data)
    {
        size_t out = 0;
        while (true) {
            if (!st.locked && !search()) break;
            if (conv) run_decoder();
            const uint8_t* bits = frame_bits();
            if (!bits) break;
            // the marker where the flywheel puts it, else a small slip or a
            // polarity flip nearby: re-align there and decode afresh
            const uint64_t F = st.frame_start;
            const float c0 = corr(F + poff);
            const bool sym_found = std::fabs(c0) >= thr && (c0 < 0) == (st.inverted != 0);
            if (!sym_found) {
                int best_d = 0;
                bool best_inv = false, moved = false;
                float best = 0.0f;
                for (int d = -int(kSlip); d <= int(kSlip); ++d) {
                    const uint64_t at = uint64_t(int64_t(F) + d);
                    if (int64_t(F) + d < int64_t(st.s_base)) continue;
                    const float c = corr(at + poff);
                    if (d == 0 && (c < 0) == (st.inverted != 0)) continue;
                    if (std::fabs(c) >= thr && std::fabs(c) > best) {
                        best = std::fabs(c);
                        best_d = d;
                        best_inv = c < 0;
                        moved = true;
                    }
                }
                if (moved) {
                    st.has_prev = 1;
                    st.prev_start = F;
                    st.prev_inv = st.inverted;
                    lock_at(uint64_t(int64_t(F) + best_d), best_inv);
                    continue;
                }
            }
            ccsds_tm_rx_frame_t& rec = recs[out];
            decode_frame(bits, rec, data + out * cfg.frame_bytes);
            rec.marker_found = rec.marker_found || sym_found;
            ++out;
            const uint64_t this_start = st.frame_start;
            st.frame_start += L;
            if (rec.marker_found) {
                st.misses = 0;
            } else if (++st.misses > M) {
                st.locked = 0;
                ++st.losses;
                st.has_prev = 1;
                st.prev_start = this_start;
                st.prev_inv = st.inverted;
                st.search_pos = this_start + step;
                st.b_fill = 0;
                continue;
            }
            if (conv) {  // drop the bits of the frame just done
                const uint64_t fb0 = (st.frame_start - st.vit_start) / 2;
                const uint64_t k = std::min<uint64_t>(fb0 - st.b_base, st.b_fill);
                std::memmove(st.bbuf.data(), st.bbuf.data() + k, st.b_fill - k);
                st.b_fill -= uint32_t(k);
                st.b_base += k;
            }
            const uint64_t keep = conv ? std::min(st.frame_start, st.vit_next) : st.frame_start;
            drop_before(keep > kSlip ? keep - kSlip : 0);
        }
        return out;
    }

    size_t flush(ccsds_tm_rx_frame_t* recs, uint8_t* data)
    {
        if (!st.locked || !conv) return process(recs, data);
        run_decoder();
        const size_t held = viterbi_flush_max_out(vit);
        if (held <= BCAP - st.b_fill) st.b_fill += uint32_t(viterbi_flush(vit, -1, st.bbuf.data() + st.b_fill, held));
        return process(recs, data);
    }

    size_t max_out(size_t n) const
    {
        // frame starts grow by at least `step` from one record to the next
        const uint64_t held = uint64_t(st.s_fill) + n;
        return size_t(held / step + 2);
    }

    size_t push(const float* x, size_t n, ccsds_tm_rx_frame_t* recs, uint8_t* data)
    {
        size_t i = 0, out = 0;
        while (i < n) {
            const size_t room = CAP - st.s_fill;
            const size_t take = std::min<size_t>({room, n - i, kChunk});
            float* dst = st.sbuf.data() + st.s_fill;
            for (size_t k = 0; k < take; ++k) {
                const float v = x[i + k];
                dst[k] = std::isnan(v) ? 0.0f : std::clamp(v, -VITERBI_LLR_MAX, VITERBI_LLR_MAX);
            }
            st.s_fill += uint32_t(take);
            i += take;
            out += process(recs + out, data + out * cfg.frame_bytes);
            if (st.s_fill == CAP) drop_before(st.s_base + kChunk);  // never reached when sized right
        }
        st.sym_in += n;
        return out;
    }
};

HX_EXPORT ccsds_tm_rx_t* ccsds_tm_rx_create(const ccsds_tm_rx_cfg_t* cfg)
{
    if (!cfg) return nullptr;
    return hx::guarded_create([&]() -> ccsds_tm_rx_t* {
        auto r = hx::try_make<ccsds_tm_rx_t>();
        if (!r || !r->build(*cfg)) return nullptr;
        return r.release();
    });
}

HX_EXPORT void ccsds_tm_rx_destroy(ccsds_tm_rx_t* r) { delete r; }
HX_EXPORT void ccsds_tm_rx_reset(ccsds_tm_rx_t* r)
{
    if (r) r->reset();
}
HX_EXPORT size_t ccsds_tm_rx_state_bytes(const ccsds_tm_rx_t* r) { return r ? r->state_bytes() : 0; }
HX_EXPORT void ccsds_tm_rx_get_state(const ccsds_tm_rx_t* r, void* dst)
{
    if (r && dst) hx::save_state(*r, dst);
}
HX_EXPORT int ccsds_tm_rx_set_state(ccsds_tm_rx_t* r, const void* blob)
{
    return r && blob ? r->restore(blob) : HX_EBLOB;
}

HX_EXPORT size_t ccsds_tm_rx_push_max_out(const ccsds_tm_rx_t* r, size_t n) { return r ? r->max_out(n) : 0; }

HX_EXPORT size_t ccsds_tm_rx_push(ccsds_tm_rx_t* r, const float* llrs, size_t n, ccsds_tm_rx_frame_t* recs,
                                  size_t rec_cap, uint8_t* data, size_t data_cap)
{
    if (!r || (n && !llrs)) return 0;
    const size_t need = r->max_out(n);
    size_t bytes;
    if (rec_cap < need || !recs || !data || !hx::mul_ok(need, size_t(r->cfg.frame_bytes), &bytes) ||
        data_cap < bytes)
        return 0;
    return r->push(llrs, n, recs, data);
}

HX_EXPORT size_t ccsds_tm_rx_flush(ccsds_tm_rx_t* r, ccsds_tm_rx_frame_t* recs, size_t rec_cap, uint8_t* data,
                                   size_t data_cap)
{
    if (!r) return 0;
    const size_t need = r->max_out(0);
    size_t bytes;
    if (rec_cap < need || !recs || !data || !hx::mul_ok(need, size_t(r->cfg.frame_bytes), &bytes) ||
        data_cap < bytes)
        return 0;
    return r->flush(recs, data);
}

HX_GETTER(ccsds_tm_rx, ccsds_tm_rx_t, uint32_t, locked, o->st.locked)
HX_GETTER(ccsds_tm_rx, ccsds_tm_rx_t, uint64_t, frames, o->st.frames)
HX_GETTER(ccsds_tm_rx, ccsds_tm_rx_t, uint64_t, lost_frames, o->st.lost)
HX_GETTER(ccsds_tm_rx, ccsds_tm_rx_t, uint64_t, lock_losses, o->st.losses)
HX_GETTER(ccsds_tm_rx, ccsds_tm_rx_t, uint64_t, slips, o->st.slips)
HX_GETTER(ccsds_tm_rx, ccsds_tm_rx_t, uint64_t, symbols_in, o->st.sym_in)
HX_GETTER(ccsds_tm_rx, ccsds_tm_rx_t, uint64_t, frame_symbols, o->L)
HX_GETTER(ccsds_tm_rx, ccsds_tm_rx_t, uint64_t, frame_bytes, o->cfg.frame_bytes)
