// Streaming (punctured) convolutional encoder object.
#include "conv_encoder_core.h"

#include "viterbi_core.h"

struct conv_encoder_s {
    static constexpr hx::BlobTag kTag{{'C', 'E', 'N', 'C'}, 1};
    struct State {
        uint32_t reg = 0, phase = 0;
    };
    conv_params_t code{};
    uint32_t P = 1, per = 0;
    uint8_t flags[size_t(VITERBI_PUNCT_GROUPS_MAX) * CONV_MAX_OUTPUTS] = {};
    uint8_t sent[VITERBI_PUNCT_GROUPS_MAX] = {};
    State st;

    size_t state_bytes() const { return hx::kBlobHeader + 8; }
    void save(hx::BlobWriter& w) const
    {
        w.put(st.reg);
        w.put(st.phase);
    }
    bool load(hx::BlobReader& r, State& s) const
    {
        r.get(s.reg);
        r.get(s.phase);
        return r.require(s.reg < (1u << (code.k - 1)) && s.phase < P);
    }
    State& state() { return st; }
    void reset() { st = State{}; }

    size_t max_out(size_t n) const
    {
        uint64_t total = uint64_t(n / P) * per;
        uint32_t ph = st.phase;
        for (size_t i = 0; i < n % P; ++i, ph = (ph + 1) % P) total += sent[ph];
        return size_t(total);
    }
};

HX_EXPORT conv_encoder_t* conv_encoder_create(const conv_params_t* code, const uint8_t* punct, uint32_t punct_len)
{
    if (!code || !conv_code_valid(code)) return nullptr;
    const uint32_t n = code->n;
    uint32_t P = 1;
    if (punct && punct_len) {
        if (punct_len % n || punct_len / n > VITERBI_PUNCT_GROUPS_MAX) return nullptr;
        P = punct_len / n;
    }
    auto e = hx::try_make<conv_encoder_t>();
    if (!e) return nullptr;
    e->code = *code;
    e->P = P;
    for (uint32_t p = 0; p < P; ++p)
        for (uint32_t o = 0; o < n; ++o) {
            const uint8_t f = punct && punct_len ? uint8_t(punct[p * n + o] != 0) : uint8_t(1);
            e->flags[p * n + o] = f;
            e->sent[p] = uint8_t(e->sent[p] + f);
            e->per += f;
        }
    if (!e->per) return nullptr;
    return e.release();
}

HX_OBJECT_SHIMS(conv_encoder, conv_encoder_t)

HX_EXPORT size_t conv_encoder_encode_max_out(const conv_encoder_t* e, size_t n) { return e ? e->max_out(n) : 0; }

HX_EXPORT size_t conv_encoder_encode(conv_encoder_t* e, const uint8_t* bits, size_t n, uint8_t* out, size_t cap)
{
    if (!e || (n && !bits)) return 0;
    const size_t need = e->max_out(n);
    if (cap < need || (need && !out)) return 0;
    const conv_params_t& c = e->code;
    const uint32_t K = c.k, no = c.n;
    uint32_t s = e->st.reg, ph = e->st.phase;
    size_t w = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t o = conv_outputs(&c, s, bits[i]);
        const uint8_t* f = e->flags + size_t(ph) * no;
        for (uint32_t j = 0; j < no; ++j)
            if (f[j]) out[w++] = uint8_t((o >> j) & 1u);
        s = (((bits[i] & 1u) << (K - 1)) | s) >> 1;
        ph = ph + 1 == e->P ? 0 : ph + 1;
    }
    e->st.reg = s;
    e->st.phase = ph;
    return w;
}
