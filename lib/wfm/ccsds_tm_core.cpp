// CCSDS TM coding: randomizer, ASM, Reed-Solomon (255,223) in dual basis,
// convolutional code parameters, TM frame encode and decode.
#include "ccsds_tm_core.h"

#include <memory>
#include <vector>

#include "syncword_core.h"

HX_EXPORT const ccsds_tm_rand_params_t CCSDS_TM_RAND = {0x10004u, 0x38E3u, 17u};
HX_EXPORT const ccsds_tm_rand_params_t CCSDS_TM_RAND_LEGACY = {0x95u, 0xFFu, 8u};
HX_EXPORT const rs_params_t CCSDS_TM_RS = {8u, 135u, 32u, 112u, 11u};
HX_EXPORT const conv_params_t CCSDS_TM_CONV = {7u, 2u, {0171u, 0133u, 0u, 0u, 0u, 0u}, 2u};

namespace hx::ccsds {

const uint8_t kAsmBits[CCSDS_TM_ASM_BITS] = {
    0, 0, 0, 1, 1, 0, 1, 0, 1, 1, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 1, 1, 0, 1,
};

}  // namespace hx::ccsds

namespace {

using hx::add_ok;
using hx::mul_ok;

constexpr uint32_t kN = 255, kK = 223, kP = 32;
constexpr uint32_t kCodedBitsPerDepth = kN * 8;  // 2040
// Leading part of each predefined randomizer sequence kept in the tables:
// a whole frame of the deepest interleaving (8 x 255 bytes).
constexpr uint64_t kRandTabBytes = 8 * kN;
constexpr uint64_t kRandTabBits = 8 * kRandTabBytes;

// Conventional to dual basis (first table) and back: one constant per set
// input bit, for bits 7 down to 0.
constexpr uint8_t kToDual[8] = {0x8D, 0xEF, 0xEC, 0x86, 0xFA, 0x99, 0xAF, 0x7B};
constexpr uint8_t kToConv[8] = {0xC5, 0x42, 0x2E, 0xFD, 0xF0, 0x79, 0xAC, 0xCC};

uint8_t linear_map(const uint8_t (&c)[8], uint32_t x)
{
    uint8_t y = 0;
    for (int b = 7; b >= 0; --b)
        if ((x >> b) & 1u) y ^= c[7 - b];
    return y;
}

bool rand_params_ok(const ccsds_tm_rand_params_t& p)
{
    if (p.len < 1 || p.len > 31) return false;
    const uint32_t m = (1u << p.len) - 1u;
    return (p.taps & m) != 0 && (p.seed & m) != 0;
}

inline uint8_t rand_step(ccsds_tm_rand_t& s)
{
    const uint8_t out = uint8_t((s.reg >> (s.len - 1)) & 1u);
    s.reg = ((s.reg << 1) | uint32_t(__builtin_parity(s.reg & s.taps))) & ((1u << s.len) - 1u);
    return out;
}

void rand_load(ccsds_tm_rand_t& s, const ccsds_tm_rand_params_t& p)
{
    s.taps = p.taps & ((1u << p.len) - 1u);
    s.reg = p.seed & ((1u << p.len) - 1u);
    s.len = p.len;
}

// The process-wide tables: static storage, filled once under the guard of
// the function-local static.
struct Tables {
    rs_codec_t codec;
    uint8_t to_dual[256];
    uint8_t to_conv[256];
    uint64_t unpack[256];                   // byte -> 8 unpacked bits, msb first
    uint8_t rand_bits[2][kRandTabBits];     // default, legacy
    uint8_t rand_bytes[2][kRandTabBytes];
    ccsds_tm_rand_t rand_after[2];          // generator state past the table

    Tables()
    {
        rs_init(&codec, &CCSDS_TM_RS);
        for (uint32_t x = 0; x < 256; ++x) {
            to_dual[x] = linear_map(kToDual, x);
            to_conv[x] = linear_map(kToConv, x);
            uint64_t w = 0;
            for (int b = 0; b < 8; ++b) w |= uint64_t((x >> (7 - b)) & 1u) << (8 * b);
            unpack[x] = w;
        }
        const ccsds_tm_rand_params_t* ps[2] = {&CCSDS_TM_RAND, &CCSDS_TM_RAND_LEGACY};
        for (int t = 0; t < 2; ++t) {
            ccsds_tm_rand_t s;
            rand_load(s, *ps[t]);
            for (uint64_t i = 0; i < kRandTabBits; ++i) rand_bits[t][i] = rand_step(s);
            rand_after[t] = s;
            hx::ccsds::pack_bits(rand_bits[t], kRandTabBits, rand_bytes[t]);
        }
    }
};

const Tables& tables()
{
    static const Tables t;
    return t;
}

// Index of a predefined randomizer in the tables, or -1.
int predefined(const ccsds_tm_rand_params_t& p)
{
    auto same = [&](const ccsds_tm_rand_params_t& q) {
        const uint32_t m = (1u << p.len) - 1u;
        return p.len == q.len && (p.taps & m) == q.taps && (p.seed & m) == q.seed;
    };
    if (same(CCSDS_TM_RAND)) return 0;
    if (same(CCSDS_TM_RAND_LEGACY)) return 1;
    return -1;
}

// XORs (or, with `set`, writes) n sequence bits into bits, from the table
// where it covers them.
void rand_apply(const ccsds_tm_rand_params_t& p, uint8_t* bits, uint64_t n, bool set)
{
    ccsds_tm_rand_t s;
    uint64_t i = 0;
    const int t = predefined(p);
    if (t >= 0) {
        const Tables& T = tables();
        const uint64_t m = n < kRandTabBits ? n : kRandTabBits;
        const uint8_t* q = T.rand_bits[t];
        if (set) std::memcpy(bits, q, m);
        else
            for (; i < m; ++i) bits[i] = uint8_t((bits[i] ^ q[i]) & 1u);
        i = m;
        s = T.rand_after[t];
    } else {
        rand_load(s, p);
    }
    for (; i < n; ++i) bits[i] = set ? rand_step(s) : uint8_t((bits[i] ^ rand_step(s)) & 1u);
}

// XORs the packed default sequence into n bytes.
void derandomise_bytes(uint8_t* bytes, uint64_t n)
{
    const Tables& T = tables();
    const uint64_t m = n < kRandTabBytes ? n : kRandTabBytes;
    for (uint64_t i = 0; i < m; ++i) bytes[i] ^= T.rand_bytes[0][i];
    ccsds_tm_rand_t s = T.rand_after[0];
    for (uint64_t i = m; i < n; ++i) {
        uint8_t b = 0;
        for (int k = 0; k < 8; ++k) b = uint8_t((b << 1) | rand_step(s));
        bytes[i] ^= b;
    }
}

bool depth_ok(uint32_t I) { return (I >= 1 && I <= 5) || I == 8; }

// One dual-basis codeword through the conventional codec.
void encode_dual(const Tables& T, const uint8_t* data, uint32_t stride, uint8_t* parity, uint32_t pstride)
{
    uint8_t d[kK], p[kP];
    for (uint32_t j = 0; j < kK; ++j) d[j] = T.to_conv[data[uint64_t(j) * stride]];
    hx::rs::encode(T.codec, d, p);
    for (uint32_t j = 0; j < kP; ++j) parity[uint64_t(j) * pstride] = T.to_dual[p[j]];
}

// Decodes the codeword whose symbol j lies at cw[j * stride]; corrected
// symbols are written back. The rs_decode result.
int decode_dual(const Tables& T, uint8_t* cw, uint32_t stride)
{
    uint8_t c[kN], orig[kN];
    for (uint32_t j = 0; j < kN; ++j) c[j] = orig[j] = T.to_conv[cw[uint64_t(j) * stride]];
    const int r = hx::rs::decode(T.codec, c);
    if (r > 0)
        for (uint32_t j = 0; j < kN; ++j)
            if (c[j] != orig[j]) cw[uint64_t(j) * stride] = T.to_dual[c[j]];
    return r;
}

uint64_t encode_block(const uint8_t* data, uint32_t I, uint8_t* out)
{
    if (!data || !out || !depth_ok(I)) return 0;
    const Tables& T = tables();
    std::memmove(out, data, uint64_t(kK) * I);
    for (uint32_t i = 0; i < I; ++i) encode_dual(T, out + i, I, out + uint64_t(kK) * I + i, I);
    return uint64_t(kN) * I;
}

// Decodes a block; the statistics always come back filled.
uint64_t decode_block(uint8_t* block, uint32_t I, ccsds_tm_rs_stats_t& st)
{
    st = ccsds_tm_rs_stats_t{};
    if (!block || !depth_ok(I)) return 0;
    const Tables& T = tables();
    st.depth = I;
    for (uint32_t i = 0; i < I; ++i) {
        const int r = decode_dual(T, block + i, I);
        if (r < 0) ++st.failed_blocks;
        else if (r > 0) {
            ++st.corrected_blocks;
            st.corrected_symbols += uint32_t(r);
        }
    }
    return uint64_t(kK) * I;
}

bool frame_layout(const ccsds_tm_frame_cfg_t* cfg, uint64_t D, ccsds_tm_frame_layout_t& L)
{
    L = ccsds_tm_frame_layout_t{};
    if (!cfg) return false;
    const uint32_t I = cfg->rs_depth;
    uint64_t coded;
    if (I) {
        if (!depth_ok(I) || D != uint64_t(kK) * I) return false;
        coded = uint64_t(kCodedBitsPerDepth) * I;
    } else if (D == 0 || !mul_ok(D, uint64_t(8), &coded)) {
        return false;
    }
    const uint64_t off = cfg->asm_flag ? CCSDS_TM_ASM_BITS : 0;
    uint64_t framed, channel;
    if (!add_ok(coded, off, &framed)) return false;
    if (cfg->conv) {
        if (!mul_ok(framed, uint64_t(2), &channel)) return false;
    } else {
        channel = framed;
    }
    L.coded_bits = coded;
    L.framed_bits = framed;
    L.channel_bits = channel;
    L.data_offset = off;
    if (I) {
        L.rs_offset = off;
        L.rs_bits = coded;
    }
    if (cfg->randomize) {
        L.rand_offset = off;
        L.rand_bits = coded;
    }
    if (cfg->conv) L.conv_in_bits = framed;
    return true;
}

uint64_t frame_encode(const ccsds_tm_frame_cfg_t* cfg, uint32_t* conv_state, const uint8_t* data, uint64_t D,
                      uint8_t* out, uint64_t cap)
{
    ccsds_tm_frame_layout_t L;
    if (!frame_layout(cfg, D, L) || !data || !out || L.channel_bits > cap) return 0;
    // The coded bytes go to a scratch block (always with Reed-Solomon, and
    // when the data lie inside the output, which the bits overwrite).
    std::vector<uint8_t> block;
    const uint8_t* bytes = data;
    const uint64_t nbytes = L.coded_bits / 8;
    const uintptr_t db = reinterpret_cast<uintptr_t>(data), ob = reinterpret_cast<uintptr_t>(out);
    const bool overlap = db < ob + L.channel_bits && ob < db + D;
    if (cfg->rs_depth || overlap) {
        if (!hx::try_resize(block, nbytes)) return 0;
        if (cfg->rs_depth) encode_block(data, cfg->rs_depth, block.data());
        else std::memcpy(block.data(), data, nbytes);
        bytes = block.data();
    }
    // The framed bits go to the tail of the output, so that the rate-2 code
    // reads every framed bit before it writes over it.
    uint8_t* framed = out + (L.channel_bits - L.framed_bits);
    hx::ccsds::unpack_bits(bytes, nbytes, framed + L.data_offset);
    if (cfg->randomize) rand_apply(CCSDS_TM_RAND, framed + L.data_offset, L.coded_bits, false);
    if (cfg->asm_flag) std::memcpy(framed, hx::ccsds::kAsmBits, CCSDS_TM_ASM_BITS);
    if (cfg->conv) {
        uint32_t fresh = 0;
        uint32_t* st = conv_state ? conv_state : &fresh;
        if (conv_encode(st, &CCSDS_TM_CONV, framed, L.framed_bits, out, cap) != L.channel_bits) return 0;
    }
    return L.channel_bits;
}

uint64_t frame_decode(const ccsds_tm_frame_cfg_t* cfg, const uint8_t* bits, uint64_t n_bits, uint8_t* data,
                      uint64_t cap, ccsds_tm_frame_stats_t& st)
{
    st = ccsds_tm_frame_stats_t{};
    if (!cfg || !bits || !data) return 0;
    const uint64_t off = cfg->asm_flag ? CCSDS_TM_ASM_BITS : 0;
    if (n_bits <= off || (n_bits - off) % 8) return 0;
    const uint64_t nbytes = (n_bits - off) / 8;
    const uint64_t D = cfg->rs_depth ? uint64_t(kK) * cfg->rs_depth : nbytes;
    ccsds_tm_frame_layout_t L;
    if (!frame_layout(cfg, D, L) || L.framed_bits != n_bits || D > cap) return 0;
    std::vector<uint8_t> block;
    if (!hx::try_resize(block, nbytes)) return 0;
    hx::ccsds::pack_bits(bits + off, n_bits - off, block.data());
    if (cfg->randomize) derandomise_bytes(block.data(), nbytes);
    if (cfg->rs_depth) {
        ccsds_tm_rs_stats_t rs;
        decode_block(block.data(), cfg->rs_depth, rs);
        st.rs_blocks = rs.depth;
        st.rs_ok_blocks = rs.depth - rs.failed_blocks;
        st.rs_corrected_blocks = rs.corrected_blocks;
        st.rs_corrected_symbols = rs.corrected_symbols;
    }
    std::memcpy(data, block.data(), D);
    st.data_bytes = D;
    return D;
}

}  // namespace

namespace hx::ccsds {

const rs_codec_t& rs_codec() { return tables().codec; }

void pack_bits(const uint8_t* bits, uint64_t n, uint8_t* bytes)
{
    constexpr uint64_t kLow = 0x0101010101010101ull, kGather = 0x8040201008040201ull;
    for (uint64_t i = 0; i < n / 8; ++i) {
        uint64_t w;
        std::memcpy(&w, bits + 8 * i, 8);
        bytes[i] = uint8_t(((w & kLow) * kGather) >> 56);
    }
}

void unpack_bits(const uint8_t* bytes, uint64_t nbytes, uint8_t* bits)
{
    const uint64_t* tab = tables().unpack;
    for (uint64_t i = 0; i < nbytes; ++i) std::memcpy(bits + 8 * i, &tab[bytes[i]], 8);
}

}  // namespace hx::ccsds

// ---- randomizer ----------------------------------------------------------------------

HX_EXPORT int ccsds_tm_rand_init(ccsds_tm_rand_t* state, const ccsds_tm_rand_params_t* params)
{
    const ccsds_tm_rand_params_t& p = params ? *params : CCSDS_TM_RAND;
    if (!state || !rand_params_ok(p)) return HX_EINVAL;
    rand_load(*state, p);
    return HX_OK;
}

HX_EXPORT uint8_t ccsds_tm_rand_step(ccsds_tm_rand_t* state)
{
    if (!state || state->len < 1 || state->len > 31) return 0;
    return rand_step(*state);
}

HX_EXPORT int ccsds_tm_rand_seq_with(const ccsds_tm_rand_params_t* params, uint8_t* out, uint64_t n)
{
    const ccsds_tm_rand_params_t& p = params ? *params : CCSDS_TM_RAND;
    if (!rand_params_ok(p) || (!out && n)) return HX_EINVAL;
    rand_apply(p, out, n, true);
    return HX_OK;
}

HX_EXPORT int ccsds_tm_rand_seq(uint8_t* out, uint64_t n) { return ccsds_tm_rand_seq_with(nullptr, out, n); }

HX_EXPORT int ccsds_tm_randomise_with(const ccsds_tm_rand_params_t* params, uint8_t* bits, uint64_t n)
{
    const ccsds_tm_rand_params_t& p = params ? *params : CCSDS_TM_RAND;
    if (!rand_params_ok(p) || (!bits && n)) return HX_EINVAL;
    rand_apply(p, bits, n, false);
    return HX_OK;
}

HX_EXPORT int ccsds_tm_randomise(uint8_t* bits, uint64_t n) { return ccsds_tm_randomise_with(nullptr, bits, n); }

// ---- ASM ---------------------------------------------------------------------------

HX_EXPORT void ccsds_tm_asm_bits(uint8_t* out)
{
    if (out) std::memcpy(out, hx::ccsds::kAsmBits, CCSDS_TM_ASM_BITS);
}

HX_EXPORT int ccsds_tm_asm_find(const uint8_t* bits, uint64_t n, uint32_t max_errors, ccsds_tm_asm_hit_t* hit)
{
    if (!hit) return HX_EINVAL;
    *hit = ccsds_tm_asm_hit_t{};
    // The marker as a sync word of the finder, made once per process.
    static const std::unique_ptr<syncword_t, void (*)(syncword_t*)> sw(
        syncword_create(hx::ccsds::kAsmBits, CCSDS_TM_ASM_BITS), syncword_destroy);
    if (!sw || !bits || n < CCSDS_TM_ASM_BITS) return 0;
    const syncword_hit_t h = syncword_find(sw.get(), bits, size_t(n), max_errors);
    if (!h.found) return 0;
    hit->offset = h.offset;
    hit->inverted = uint32_t(h.inverted);
    hit->errors = uint32_t(h.errors);
    return 1;
}

// ---- Reed-Solomon --------------------------------------------------------------------

HX_EXPORT uint8_t ccsds_tm_rs_conv_to_dual(uint8_t x) { return tables().to_dual[x]; }
HX_EXPORT uint8_t ccsds_tm_rs_dual_to_conv(uint8_t x) { return tables().to_conv[x]; }
HX_EXPORT const uint8_t* ccsds_tm_rs_generator(void) { return tables().codec.gen; }

HX_EXPORT int ccsds_tm_rs_encode(const uint8_t* data, uint8_t* parity)
{
    if (!data || !parity) return HX_EINVAL;
    encode_dual(tables(), data, 1, parity, 1);
    return HX_OK;
}

HX_EXPORT int ccsds_tm_rs_codeword_ok(const uint8_t* codeword)
{
    if (!codeword) return 0;
    const Tables& T = tables();
    uint8_t c[kN];
    for (uint32_t j = 0; j < kN; ++j) c[j] = T.to_conv[codeword[j]];
    return rs_codeword_ok(&T.codec, c);
}

HX_EXPORT int ccsds_tm_rs_decode(uint8_t* codeword)
{
    if (!codeword) return HX_EINVAL;
    return decode_dual(tables(), codeword, 1);
}

HX_EXPORT uint64_t ccsds_tm_rs_encode_block(const uint8_t* data, uint32_t depth, uint8_t* out)
{
    return encode_block(data, depth, out);
}

HX_EXPORT uint64_t ccsds_tm_rs_decode_block(uint8_t* block, uint32_t depth, ccsds_tm_rs_stats_t* stats)
{
    ccsds_tm_rs_stats_t st;
    const uint64_t r = decode_block(block, depth, st);
    if (stats) *stats = st;
    return r;
}

// ---- TM frames ---------------------------------------------------------------------

HX_EXPORT uint64_t ccsds_tm_frame_layout(const ccsds_tm_frame_cfg_t* cfg, uint64_t data_bytes,
                                         ccsds_tm_frame_layout_t* layout)
{
    ccsds_tm_frame_layout_t L;
    if (!frame_layout(cfg, data_bytes, L)) return 0;
    if (layout) *layout = L;
    return L.channel_bits;
}

HX_EXPORT uint64_t ccsds_tm_frame_encode(const ccsds_tm_frame_cfg_t* cfg, uint32_t* conv_state, const uint8_t* data,
                                         uint64_t data_bytes, uint8_t* out_bits, uint64_t cap)
{
    return frame_encode(cfg, conv_state, data, data_bytes, out_bits, cap);
}

HX_EXPORT uint64_t ccsds_tm_frame_decode(const ccsds_tm_frame_cfg_t* cfg, const uint8_t* bits, uint64_t n_bits,
                                         uint8_t* data, uint64_t cap, ccsds_tm_frame_stats_t* stats)
{
    ccsds_tm_frame_stats_t st;
    const uint64_t r = frame_decode(cfg, bits, n_bits, data, cap, st);
    if (stats) *stats = st;
    return r;
}
