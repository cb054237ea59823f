// Soft-decision Viterbi decoder.
//
// Trellis: state s (K - 1 bits) and input bit b give the register
// r = (b << (K - 1)) | s and the next state r >> 1. The butterfly j
// (0 .. H - 1, H = 2^(K-2)) joins the predecessors 2j and 2j + 1 to the
// successors j (b = 0) and j + H (b = 1). Its four branches ("combos") are
// the registers 2j, 2j + 1, 2^(K-1) + 2j, 2^(K-1) + 2j + 1. The decision bit
// of a successor is 1 when its survivor comes from the odd predecessor; the
// traceback from state s takes the input bit s >> (K - 2) and moves to the
// predecessor 2 (s mod H) + decision.
//
// When every generator taps both the newest and the oldest register bit,
// the codes of combos 1 and 2 are the complements of combo 0 and combo 3
// equals it, so only combo 0 is computed: its negation (float) or C - cost
// (8-bit) is exact, so this is the same arithmetic as the general form.
#include "viterbi_core.h"

#include <algorithm>
#include <bit>
#include <immintrin.h>
#include <vector>

namespace {

template <class M, class Y, class MK>
struct AcsJob {
    unsigned half, n, words;
    M* m_cur;              // metrics before the first step
    M* m_nxt;              // the other buffer
    const Y* ys;           // steps x n depunctured inputs
    const uint8_t* phases; // puncture phase of each step
    const MK* const* rows; // per phase: 4 combos x n mask rows of H entries
    const uint16_t* comp;  // per phase: 255 x transmitted outputs (8-bit form)
    uint64_t* dec;         // steps x words decision bits
    size_t steps;
    uint64_t step0;        // absolute index of the first step
};

namespace sse2k {
#define HXV_WIDE 0
#include "viterbi_acs.inc"
#undef HXV_WIDE
}  // namespace sse2k

#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2k {
#define HXV_WIDE 1
#include "viterbi_acs.inc"
#undef HXV_WIDE
}  // namespace avx2k
#pragma GCC pop_options

inline float flip(float y, uint32_t m) { return std::bit_cast<float>(std::bit_cast<uint32_t>(y) ^ m); }

// The scalar step, operation for operation the vector one.
template <bool Float, class M, class Y, class MK>
void acs_scalar(const AcsJob<M, Y, MK>& j, bool sym)
{
    const unsigned H = j.half, n = j.n, W = j.words;
    M* cur = j.m_cur;
    M* nxt = j.m_nxt;
    for (size_t t = 0; t < j.steps; ++t) {
        const Y* y = j.ys + t * n;
        const unsigned ph = j.phases[t];
        const MK* const* rows = j.rows + size_t(ph) * 4 * n;
        uint64_t* dec = j.dec + t * W;
        for (unsigned w = 0; w < W; ++w) dec[w] = 0;
        const uint16_t cmp = j.comp[ph];
        for (unsigned q = 0; q < H; ++q) {
            const M me = cur[2 * q], mo = cur[2 * q + 1];
            M b[4];
            for (unsigned c = 0; c < (sym ? 1u : 4u); ++c) {
                const MK* const* rc = rows + c * n;
                M g;
                if constexpr (Float) {
                    g = flip(y[0], rc[0][q]);
                    for (unsigned i = 1; i < n; ++i) g = g + flip(y[i], rc[i][q]);
                } else {
                    g = M(y[0] ^ rc[0][q]);
                    for (unsigned i = 1; i < n; ++i) g = M(g + M(y[i] ^ rc[i][q]));
                }
                b[c] = g;
            }
            if (sym) {
                if constexpr (Float) b[1] = -b[0];
                else b[1] = M(cmp - b[0]);
                b[2] = b[1];
                b[3] = b[0];
            }
            M c00, c01, c10, c11;
            bool d0, d1;
            if constexpr (Float) {
                c00 = me + b[0];
                c01 = mo + b[1];
                c10 = me + b[2];
                c11 = mo + b[3];
                d0 = c01 > c00;
                d1 = c11 > c10;
            } else {
                c00 = M(me + b[0]);
                c01 = M(mo + b[1]);
                c10 = M(me + b[2]);
                c11 = M(mo + b[3]);
                d0 = int16_t(uint16_t(c00 - c01)) > 0;
                d1 = int16_t(uint16_t(c10 - c11)) > 0;
            }
            nxt[q] = d0 ? c01 : c00;
            nxt[H + q] = d1 ? c11 : c10;
            dec[q >> 6] |= uint64_t(d0) << (q & 63);
            dec[(H + q) >> 6] |= uint64_t(d1) << ((H + q) & 63);
        }
        if constexpr (Float) {
            if (((j.step0 + t) & 7u) == 7u) {
                const M r = nxt[0];
                for (unsigned s = 0; s < 2 * H; ++s) nxt[s] = nxt[s] - r;
            }
        }
        std::swap(cur, nxt);
    }
}

bool code_ok(const conv_params_t* c) { return c && conv_code_valid(c); }

// Validates a pattern and counts the groups; 0 when unusable.
uint32_t pattern_groups(const conv_params_t& c, const uint8_t* punct, uint32_t len)
{
    if (!punct || len == 0) return 1;
    if (len % c.n) return 0;
    const uint32_t P = len / c.n;
    if (P > VITERBI_PUNCT_GROUPS_MAX) return 0;
    for (uint32_t i = 0; i < len; ++i)
        if (punct[i]) return P;
    return 0;
}

constexpr uint32_t kChunk = 256;  // steps prepared per kernel call
constexpr float kStartPenalty = 1.0e5f;

}  // namespace

struct viterbi_s {
    static constexpr hx::BlobTag kTag{{'V', 'I', 'T', 'B'}, 1};

    struct State {
        hx::avec<float> mf;      // float metrics (float decoders)
        hx::avec<uint16_t> mu;   // 8-bit decoders
        std::vector<uint64_t> dec;  // R x W decision words
        uint64_t step = 0, sym_in = 0, bits_out = 0;
        uint32_t fill = 0, head = 0, phase = 0, npend = 0;
        float pend[CONV_MAX_OUTPUTS] = {};
    };

    conv_params_t code{};
    uint32_t K = 0, n = 0, S = 0, H = 0, W = 0, P = 1, D = 0, B = 0, R = 0;
    bool quant = false, sym = false;
    int32_t isa = VITERBI_ISA_SCALAR;
    uint8_t flags[size_t(VITERBI_PUNCT_GROUPS_MAX) * CONV_MAX_OUTPUTS] = {};
    uint8_t sent[VITERBI_PUNCT_GROUPS_MAX] = {};
    uint16_t comp[VITERBI_PUNCT_GROUPS_MAX] = {};
    hx::avec<uint32_t> fmask;  // 4 x n x H sign masks
    hx::avec<uint16_t> umask;  // 4 x n x H 0 / 255 masks
    hx::avec<uint32_t> fzero;
    hx::avec<uint16_t> uzero;
    std::vector<const uint32_t*> frows;  // P x 4 x n
    std::vector<const uint16_t*> urows;
    // scratch
    hx::avec<float> yf, mf_tmp;
    hx::avec<uint16_t> yu, mu_tmp;
    std::vector<uint8_t> phs;
    std::vector<uint8_t> tb;  // traceback bits
    State st;

    size_t state_bytes() const
    {
        return hx::kBlobHeader + 3 * 8 + 4 * 4 + CONV_MAX_OUTPUTS * 4 + size_t(S) * (quant ? 2 : 4) +
               size_t(R) * W * 8;
    }
    void save(hx::BlobWriter& w) const
    {
        w.put(st.step);
        w.put(st.sym_in);
        w.put(st.bits_out);
        w.put(st.fill);
        w.put(st.head);
        w.put(st.phase);
        w.put(st.npend);
        w.array(st.pend, CONV_MAX_OUTPUTS);
        if (quant) w.vec(st.mu);
        else w.vec(st.mf);
        w.vec(st.dec);
    }
    bool load(hx::BlobReader& r, State& s) const
    {
        r.get(s.step);
        r.get(s.sym_in);
        r.get(s.bits_out);
        r.get(s.fill);
        r.get(s.head);
        r.get(s.phase);
        r.get(s.npend);
        r.array(s.pend, CONV_MAX_OUTPUTS);
        if (quant) r.vec(s.mu);
        else r.vec(s.mf);
        r.vec(s.dec);
        if (!r.require(s.fill < D + B && s.head < R && s.phase < P && s.npend < sent[s.phase])) return false;
        for (float p : s.pend)
            if (!r.require(std::isfinite(p) && std::fabs(p) <= VITERBI_LLR_MAX)) return false;
        if (quant) {
            for (float p : s.pend)
                if (!r.require(p >= 0.0f && p <= 255.0f && p == std::floor(p))) return false;
            const int lim = 2 * 255 * int(n) * int(K - 1);
            for (uint16_t m : s.mu)
                if (!r.require(std::abs(int(int16_t(uint16_t(m - s.mu[0])))) <= lim)) return false;
        } else {
            for (float m : s.mf)
                if (!r.require(std::isfinite(m))) return false;
        }
        return r.ok();
    }
    State& state() { return st; }

    void reset()
    {
        std::fill(st.mf.begin(), st.mf.end(), 0.0f);
        std::fill(st.mu.begin(), st.mu.end(), uint16_t(0));
        std::fill(st.dec.begin(), st.dec.end(), uint64_t(0));
        st.step = st.sym_in = st.bits_out = 0;
        st.fill = st.head = st.phase = st.npend = 0;
        std::fill(std::begin(st.pend), std::end(st.pend), 0.0f);
    }

    // Steps the next n symbols complete, from the current group fill.
    uint64_t steps_for(size_t nsym) const
    {
        uint32_t per = 0;
        for (uint32_t p = 0; p < P; ++p) per += sent[p];
        uint64_t left = uint64_t(nsym) + st.npend;
        uint64_t steps = 0;
        uint32_t ph = st.phase;
        // align to the start of a period, then whole periods, then the rest
        while (ph != 0 && left >= sent[ph]) {
            left -= sent[ph];
            ++steps;
            ph = (ph + 1) % P;
        }
        if (ph == 0) {
            steps += (left / per) * P;
            left %= per;
            while (left >= sent[ph]) {
                left -= sent[ph];
                ++steps;
                ph = (ph + 1) % P;
            }
        }
        return steps;
    }

    size_t max_out(size_t nsym) const
    {
        const uint64_t f = uint64_t(st.fill) + steps_for(nsym);
        if (f < uint64_t(D) + B) return 0;
        return size_t((f - D) / B * B);
    }

    uint32_t best_state() const
    {
        uint32_t b = 0;
        if (quant) {
            int best = 0;
            for (uint32_t s = 1; s < S; ++s) {
                const int k = int16_t(uint16_t(st.mu[s] - st.mu[0]));
                if (k < best) best = k, b = s;
            }
        } else {
            float best = st.mf[0];
            for (uint32_t s = 1; s < S; ++s)
                if (st.mf[s] > best) best = st.mf[s], b = s;
        }
        return b;
    }

    // Traces back `skip` + `emit` steps from state s at the newest step and
    // writes the oldest `emit` bits to out, oldest first.
    void traceback(uint32_t s, uint32_t skip, uint32_t emit, uint8_t* out) const
    {
        const uint64_t* dec = st.dec.data();
        const uint32_t top = K - 2, hm = H - 1;
        uint32_t t = st.head;
        auto back = [&](uint32_t count, uint8_t* o) {  // o: null while skipping; written backwards
            while (count) {
                if (t == 0) t = R;
                const uint32_t run = std::min(count, t);  // steps t - 1 down to t - run, no wrap
                const uint64_t* d = dec + size_t(t - 1) * W;
                if (W == 1) {
                    for (uint32_t k = 0; k < run; ++k, d -= 1) {
                        if (o) *--o = uint8_t(s >> top);
                        s = ((s & hm) << 1) | uint32_t((d[0] >> s) & 1u);
                    }
                } else {
                    for (uint32_t k = 0; k < run; ++k, d -= W) {
                        if (o) *--o = uint8_t(s >> top);
                        s = ((s & hm) << 1) | uint32_t((d[s >> 6] >> (s & 63)) & 1u);
                    }
                }
                t -= run;
                count -= run;
            }
            return o;
        };
        back(skip, nullptr);
        back(emit, out + emit);
    }

    void run(size_t steps)
    {
        uint64_t* dec = st.dec.data() + size_t(st.head) * W;
        if (quant) {
            AcsJob<uint16_t, uint16_t, uint16_t> j{H, n, W, st.mu.data(), mu_tmp.data(), yu.data(), phs.data(),
                                                  urows.data(), comp, dec, steps, st.step};
            if (isa == VITERBI_ISA_AVX2) avx2k::acs_u8(j, sym);
            else if (isa == VITERBI_ISA_SSE2) sse2k::acs_u8(j, sym);
            else acs_scalar<false>(j, sym);
            if (steps & 1) std::swap(st.mu, mu_tmp);
        } else {
            AcsJob<float, float, uint32_t> j{H, n, W, st.mf.data(), mf_tmp.data(), yf.data(), phs.data(),
                                            frows.data(), comp, dec, steps, st.step};
            if (isa == VITERBI_ISA_AVX2) avx2k::acs_float(j, sym);
            else if (isa == VITERBI_ISA_SSE2) sse2k::acs_float(j, sym);
            else acs_scalar<true>(j, sym);
            if (steps & 1) std::swap(st.mf, mf_tmp);
        }
        st.head += uint32_t(steps);
        if (st.head == R) st.head = 0;
        st.fill += uint32_t(steps);
        st.step += steps;
    }

    template <class In>
    static float clean(In x)
    {
        if constexpr (std::is_same_v<In, float>) return std::isnan(x) ? 0.0f : std::clamp(x, -VITERBI_LLR_MAX, VITERBI_LLR_MAX);
        else return float(x);
    }

    // Depunctures the group `g` (the transmitted symbols of this step) into
    // input slot `steps`.
    template <class In>
    void put_step(const In* g, uint32_t steps)
    {
        const uint8_t* f = flags + size_t(st.phase) * n;
        uint32_t k = 0;
        if (quant) {
            uint16_t* y = yu.data() + size_t(steps) * n;
            for (uint32_t o = 0; o < n; ++o) y[o] = f[o] ? uint16_t(clean(g[k++])) : uint16_t(0);
        } else {
            float* y = yf.data() + size_t(steps) * n;
            for (uint32_t o = 0; o < n; ++o) y[o] = f[o] ? clean(g[k++]) : 0.0f;
        }
    }

    template <class In>
    size_t decode(const In* in, size_t nsym, uint8_t* out)
    {
        size_t i = 0, written = 0;
        while (true) {
            const uint32_t limit = std::min({kChunk, D + B - st.fill, R - st.head});
            uint32_t steps = 0;
            if (P == 1 && st.npend == 0) {
                // no puncturing: whole groups straight from the input
                const uint32_t take = uint32_t(std::min<size_t>(limit, (nsym - i) / n));
                const size_t cnt = size_t(take) * n;
                if (quant) {
                    uint16_t* y = yu.data();
                    for (size_t k = 0; k < cnt; ++k) y[k] = uint16_t(clean(in[i + k]));
                } else {
                    float* y = yf.data();
                    for (size_t k = 0; k < cnt; ++k) y[k] = clean(in[i + k]);
                }
                std::fill(phs.begin(), phs.begin() + take, uint8_t(0));
                i += cnt;
                steps = take;
            }
            while (steps < limit && i < nsym) {
                const uint32_t m = sent[st.phase];
                if (st.npend == 0 && nsym - i >= m) {
                    put_step(in + i, steps);  // a whole group straight from the input
                    i += m;
                } else {
                    st.pend[st.npend++] = clean(in[i++]);
                    if (st.npend < m) continue;
                    put_step(st.pend, steps);
                    st.npend = 0;
                }
                phs[steps] = uint8_t(st.phase);
                st.phase = st.phase + 1 == P ? 0 : st.phase + 1;
                ++steps;
            }
            if (steps) run(steps);
            if (st.fill == D + B) {
                traceback(best_state(), D, B, out + written);
                written += B;
                st.fill -= B;
            }
            if (i == nsym && steps < limit) break;
        }
        st.sym_in += nsym;
        st.bits_out += written;
        return written;
    }

    size_t flush(int32_t end_state, uint8_t* out)
    {
        const uint32_t f = st.fill;
        if (f) {
            const uint32_t s = end_state >= 0 && uint32_t(end_state) < S ? uint32_t(end_state) : best_state();
            traceback(s, 0, f, out);
        }
        st.fill = 0;
        st.bits_out += f;
        return f;
    }

    bool isa_ok(int32_t which) const
    {
        if (which == VITERBI_ISA_SCALAR) return true;
        const uint32_t lanes = (which == VITERBI_ISA_AVX2 ? 8u : 4u) * (quant ? 2u : 1u);
        if (H < lanes) return false;
        if (which == VITERBI_ISA_AVX2) return __builtin_cpu_supports("avx2");
        return which == VITERBI_ISA_SSE2;
    }

    bool build(const conv_params_t& c, const uint8_t* punct, uint32_t plen, uint32_t tb, bool q)
    {
        code = c;
        K = c.k;
        n = c.n;
        S = 1u << (K - 1);
        H = S / 2;
        W = std::max(1u, S / 64);
        quant = q;
        P = pattern_groups(c, punct, plen);
        if (!P) return false;
        for (uint32_t p = 0; p < P; ++p) {
            uint32_t cnt = 0;
            for (uint32_t o = 0; o < n; ++o) {
                const uint8_t f = punct && plen ? uint8_t(punct[p * n + o] != 0) : uint8_t(1);
                flags[p * n + o] = f;
                cnt += f;
            }
            sent[p] = uint8_t(cnt);
            comp[p] = uint16_t(255 * cnt);
        }
        D = tb ? tb : viterbi_default_traceback(&c, punct, plen);
        if (D > VITERBI_TRACEBACK_MAX) return false;
        B = 8 * D;
        R = D + B;
        sym = true;
        for (uint32_t o = 0; o < n; ++o)
            if (!(c.g[o] & 1u) || !(c.g[o] >> (K - 1) & 1u)) sym = false;
        // mask rows: combo c, output o, butterfly j
        const size_t rows = size_t(4) * n;
        fmask.assign(rows * H, 0);
        umask.assign(rows * H, 0);
        fzero.assign(H, 0);
        uzero.assign(H, 0);
        for (uint32_t cb = 0; cb < 4; ++cb)
            for (uint32_t q = 0; q < H; ++q) {
                const uint32_t reg = ((cb >> 1) << (K - 1)) | (2 * q + (cb & 1));
                const uint32_t o = conv_outputs(&c, reg & (S - 1), reg >> (K - 1));
                for (uint32_t k = 0; k < n; ++k) {
                    const bool one = (o >> k) & 1u;
                    fmask[(size_t(cb) * n + k) * H + q] = one ? 0x80000000u : 0u;
                    umask[(size_t(cb) * n + k) * H + q] = one ? 255u : 0u;
                }
            }
        frows.assign(size_t(P) * rows, nullptr);
        urows.assign(size_t(P) * rows, nullptr);
        for (uint32_t p = 0; p < P; ++p)
            for (uint32_t cb = 0; cb < 4; ++cb)
                for (uint32_t k = 0; k < n; ++k) {
                    const size_t at = size_t(p) * rows + cb * n + k;
                    frows[at] = fmask.data() + (size_t(cb) * n + k) * H;
                    urows[at] = flags[p * n + k] ? umask.data() + (size_t(cb) * n + k) * H : uzero.data();
                }
        if (q) {
            st.mu.assign(S, 0);
            mu_tmp.assign(S, 0);
            yu.assign(size_t(kChunk) * n, 0);
        } else {
            st.mf.assign(S, 0.0f);
            mf_tmp.assign(S, 0.0f);
            yf.assign(size_t(kChunk) * n, 0.0f);
        }
        phs.assign(kChunk, 0);
        st.dec.assign(size_t(R) * W, 0);
        isa = isa_ok(VITERBI_ISA_AVX2) ? VITERBI_ISA_AVX2 : isa_ok(VITERBI_ISA_SSE2) ? VITERBI_ISA_SSE2 : 0;
        return true;
    }
};

HX_EXPORT uint32_t viterbi_default_traceback(const conv_params_t* code, const uint8_t* punct, uint32_t punct_len)
{
    if (!code_ok(code)) return 0;
    return (punct && punct_len ? 20u : 10u) * code->k;
}

HX_EXPORT viterbi_t* viterbi_create(const conv_params_t* code, const uint8_t* punct, uint32_t punct_len,
                                    uint32_t traceback, uint32_t quantized)
{
    if (!code_ok(code) || quantized > 1) return nullptr;
    return hx::guarded_create([&]() -> viterbi_t* {
        auto v = hx::try_make<viterbi_t>();
        if (!v || !v->build(*code, punct, punct_len, traceback, quantized == 1)) return nullptr;
        return v.release();
    });
}

HX_OBJECT_SHIMS(viterbi, viterbi_t)

HX_EXPORT size_t viterbi_decode_max_out(const viterbi_t* v, size_t n) { return v ? v->max_out(n) : 0; }

HX_EXPORT size_t viterbi_decode(viterbi_t* v, const float* llrs, size_t n, uint8_t* out, size_t cap)
{
    if (!v || v->quant || (n && !llrs)) return 0;
    const size_t need = v->max_out(n);
    if (cap < need || (need && !out)) return 0;
    return v->decode(llrs, n, out);
}

HX_EXPORT size_t viterbi_decode_u8(viterbi_t* v, const uint8_t* syms, size_t n, uint8_t* out, size_t cap)
{
    if (!v || !v->quant || (n && !syms)) return 0;
    const size_t need = v->max_out(n);
    if (cap < need || (need && !out)) return 0;
    return v->decode(syms, n, out);
}

HX_EXPORT size_t viterbi_flush_max_out(const viterbi_t* v) { return v ? v->st.fill : 0; }

HX_EXPORT size_t viterbi_flush(viterbi_t* v, int32_t end_state, uint8_t* out, size_t cap)
{
    if (!v || cap < v->st.fill || (v->st.fill && !out)) return 0;
    return v->flush(end_state, out);
}

HX_EXPORT int viterbi_start_state(viterbi_t* v, uint32_t state)
{
    if (!v || state >= v->S) return HX_EINVAL;
    v->reset();
    if (v->quant) {
        const uint16_t pen = uint16_t(255u * v->n * (v->K - 1));
        std::fill(v->st.mu.begin(), v->st.mu.end(), pen);
        v->st.mu[state] = 0;
    } else {
        std::fill(v->st.mf.begin(), v->st.mf.end(), -kStartPenalty);
        v->st.mf[state] = 0.0f;
    }
    return HX_OK;
}

HX_EXPORT int viterbi_set_isa(viterbi_t* v, int32_t isa)
{
    if (!v || !v->isa_ok(isa)) return HX_EINVAL;
    v->isa = isa;
    return HX_OK;
}

HX_GETTER(viterbi, viterbi_t, int32_t, isa, o->isa)
HX_GETTER(viterbi, viterbi_t, uint32_t, traceback, o->D)
HX_GETTER(viterbi, viterbi_t, uint32_t, quantized, o->quant ? 1u : 0u)
HX_GETTER(viterbi, viterbi_t, uint64_t, symbols_in, o->st.sym_in)
HX_GETTER(viterbi, viterbi_t, uint64_t, bits_out, o->st.bits_out)
