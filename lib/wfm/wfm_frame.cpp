// Frame layout, assembly, checking and spreading.
#include "wfm_frame.h"

#include <algorithm>
#include <vector>

#include "gold_core.h"
#include "pn_core.h"

namespace {

// Galois feedback masks of primitive polynomials, degrees 2 .. 64 (fixed).
constexpr uint64_t kDefaultPnMasks[63] = {
    UINT64_C(0x3), UINT64_C(0x5), UINT64_C(0x9), UINT64_C(0x12),  // 2-5
    UINT64_C(0x21), UINT64_C(0x41), UINT64_C(0x8E), UINT64_C(0x108),  // 6-9
    UINT64_C(0x204), UINT64_C(0x402), UINT64_C(0x883), UINT64_C(0x1013),  // 10-13
    UINT64_C(0x2803), UINT64_C(0x4001), UINT64_C(0x8016), UINT64_C(0x10004),  // 14-17
    UINT64_C(0x20040), UINT64_C(0x40013), UINT64_C(0x80004), UINT64_C(0x100002),  // 18-21
    UINT64_C(0x200001), UINT64_C(0x400010), UINT64_C(0x800043), UINT64_C(0x1000004),  // 22-25
    UINT64_C(0x2000023), UINT64_C(0x4000013), UINT64_C(0x8000004), UINT64_C(0x10000002),  // 26-29
    UINT64_C(0x20400003), UINT64_C(0x40000004), UINT64_C(0x80200003), UINT64_C(0x100001000),  // 30-33
    UINT64_C(0x204000003), UINT64_C(0x400000002), UINT64_C(0x800000400), UINT64_C(0x1000000103),  // 34-37
    UINT64_C(0x2000001005), UINT64_C(0x4000000008), UINT64_C(0x8400000003), UINT64_C(0x10000000004),  // 38-41
    UINT64_C(0x20010000003), UINT64_C(0x40000000803), UINT64_C(0x82000000005), UINT64_C(0x10000000000D),  // 42-45
    UINT64_C(0x200000000105), UINT64_C(0x400000000010), UINT64_C(0x800008000005), UINT64_C(0x1000000000100),  // 46-49
    UINT64_C(0x2000000008003), UINT64_C(0x4000008000003), UINT64_C(0x8000000000004), UINT64_C(0x10000000000023),  // 50-53
    UINT64_C(0x20000000010003), UINT64_C(0x40000000800000), UINT64_C(0x80020000000003), UINT64_C(0x100000000000040),  // 54-57
    UINT64_C(0x200000000040000), UINT64_C(0x400000000800003), UINT64_C(0x800000000000001), UINT64_C(0x1000000000000013),  // 58-61
    UINT64_C(0x2000000008000005), UINT64_C(0x4000000000000001), UINT64_C(0x800000000000000D),  // 62-64
};

using hx::add_ok;
using hx::mul_ok;

constexpr uint64_t kCrcBits = 16;

uint64_t default_poly(uint32_t degree)
{
    if (degree == 1) return 1;
    if (degree < 2 || degree > 64) return 0;
    return kDefaultPnMasks[degree - 2];
}

// ---- fields ------------------------------------------------------------------------

// The generator registers of a PN or Gold field, seeds of 0 read as 1.
bool pn_of(const wfm_field_t& f, pn_t* g)
{
    const uint64_t poly = f.pn_poly ? f.pn_poly : default_poly(f.degree);
    return pn_init(g, poly, f.pn_seed ? f.pn_seed : 1u, f.degree, int32_t(f.pn_form));
}

bool gold_of(const wfm_field_t& f, gold_t* g)
{
    return gold_init(g, f.gold_poly1, f.gold_seed1 ? f.gold_seed1 : 1u, f.gold_poly2, f.gold_seed2 ? f.gold_seed2 : 1u,
                     f.degree);
}

// True when an ordinary field with bits can be generated.
bool field_source_ok(const wfm_field_t& f)
{
    pn_t p{};
    gold_t g{};
    switch (f.kind) {
    case WFM_FIELD_LITERAL: return f.data != nullptr;
    case WFM_FIELD_PN: return pn_of(f, &p);
    case WFM_FIELD_GOLD: return gold_of(f, &g);
    case WFM_FIELD_ALT: return true;
    default: return false;
    }
}

// Writes `size` bits of an ordinary field: one unit of `len` bits, then
// copies of it. The field was checked by the layout.
void fill_field(const wfm_field_t& f, uint8_t* dst, uint64_t size)
{
    const uint64_t len = f.len;
    switch (f.kind) {
    case WFM_FIELD_LITERAL:
        for (uint64_t j = 0; j < len; ++j) dst[j] = f.data[j] & 1u;
        break;
    case WFM_FIELD_PN: {
        pn_t g{};
        pn_of(f, &g);
        pn_fill(&g, dst, len);
        break;
    }
    case WFM_FIELD_GOLD: {
        gold_t g{};
        gold_of(f, &g);
        gold_fill(&g, dst, len);
        break;
    }
    default:
        for (uint64_t j = 0; j < len; ++j) dst[j] = uint8_t((j & 1u) ^ 1u);
        break;
    }
    for (uint64_t have = len; have < size;) {
        const uint64_t n = std::min(have, size - have);
        std::memcpy(dst + have, dst, n);
        have += n;
    }
}

// ---- layout ------------------------------------------------------------------------

bool stage_used(const wfm_stage_t& s) { return s.field_count != 0; }
bool has_rate(const wfm_stage_t& s) { return s.rate_num != 0 && s.rate_den != 0; }

int layout_of(const wfm_frame_desc_t& d, wfm_frame_layout_t& L)
{
    L = wfm_frame_layout_t{};
    const uint32_t nf = d.n_fields, ns = d.n_stages;
    if (nf > WFM_MAX_FIELDS || ns > WFM_MAX_STAGES) return HX_EINVAL;
    for (uint32_t s = 0; s < ns; ++s) {
        const wfm_stage_t& st = d.stages[s];
        if (stage_used(st) && uint64_t(st.first_field) + st.field_count > nf) return HX_EINVAL;
    }
    // Ordinary fields.
    for (uint32_t i = 0; i < nf; ++i) {
        const wfm_field_t& f = d.fields[i];
        if (f.kind > WFM_FIELD_ALT) return HX_EINVAL;
        if (f.from_stage || f.len == 0) continue;
        if (!mul_ok(f.len, std::max<uint64_t>(f.repeat, 1u), &L.sizes[i])) return HX_EINVAL;
        if (!field_source_ok(f)) return HX_EINVAL;
    }
    // Stage-output fields: the last field of their stage's span, sized when
    // the span's ordinary fields hold bits.
    for (uint32_t i = 0; i < nf; ++i) {
        const wfm_field_t& f = d.fields[i];
        if (!f.from_stage) continue;
        const uint32_t k = f.from_stage - 1u;
        if (k >= ns) return HX_EINVAL;
        const wfm_stage_t& st = d.stages[k];
        if (!stage_used(st)) continue;
        if (i != st.first_field + st.field_count - 1u) return HX_EINVAL;
        bool any = false;
        for (uint32_t j = st.first_field; j < i; ++j)
            if (!d.fields[j].from_stage && L.sizes[j]) any = true;
        L.sizes[i] = any ? f.out_bits : 0;
    }
    uint64_t total = 0;
    for (uint32_t i = 0; i < nf; ++i) {
        L.offsets[i] = total;
        if (!add_ok(total, L.sizes[i], &total)) return HX_EINVAL;
    }
    uint64_t coded = total;
    for (uint32_t s = 0; s < ns; ++s) {
        const wfm_stage_t& st = d.stages[s];
        if (!stage_used(st)) continue;
        wfm_span_t& sp = L.spans[s];
        for (uint32_t j = st.first_field; j < st.first_field + st.field_count; ++j) sp.len += L.sizes[j];
        sp.offset = sp.len ? L.offsets[st.first_field] : 0;
        // The CRC is stored in the span's last 16 bits.
        if (st.kind == WFM_STAGE_CRC16 && sp.len && sp.len < kCrcBits) return HX_EINVAL;
        if (!has_rate(st)) continue;
        if (st.rate_num < st.rate_den) return HX_EINVAL;
        if (!sp.len) continue;
        uint64_t scaled;
        if (!mul_ok(uint64_t(st.rate_num), sp.len, &scaled)) return HX_EINVAL;
        if (!add_ok(scaled / st.rate_den, total - sp.len, &coded)) return HX_EINVAL;
    }
    L.n_fields = nf;
    L.n_stages = ns;
    L.uncoded_bits = total;
    L.coded_bits = coded;
    return HX_OK;
}

// ---- built-in stages ---------------------------------------------------------------

// CRC-16/CCITT-FALSE of a bit stream (polynomial 0x1021, initial 0xFFFF,
// most significant bit first, no final inversion).
uint16_t crc16_bits(const uint8_t* b, uint64_t n)
{
    uint32_t r = 0xFFFFu;
    for (uint64_t i = 0; i < n; ++i) {
        const uint32_t fb = ((r >> 15) ^ b[i]) & 1u;
        r = ((r << 1) ^ (0x1021u & (0u - fb))) & 0xFFFFu;
    }
    return uint16_t(r);
}

void crc_write(uint8_t* span, uint64_t len)
{
    const uint16_t c = crc16_bits(span, len - kCrcBits);
    for (unsigned i = 0; i < kCrcBits; ++i) span[len - kCrcBits + i] = uint8_t((c >> (15 - i)) & 1u);
}

bool crc_matches(const uint8_t* span, uint64_t len)
{
    const uint16_t c = crc16_bits(span, len - kCrcBits);
    for (unsigned i = 0; i < kCrcBits; ++i)
        if ((span[len - kCrcBits + i] & 1u) != ((c >> (15 - i)) & 1u)) return false;
    return true;
}

// Block interleaver: the span as r rows of B units of u bits is written out
// column by column (unit k of rows 0 .. r-1, for k = 0 .. B-1); the inverse
// reads it back. False when the span is no whole number of r x u blocks or
// memory is short.
bool interleave(const wfm_stage_t& st, uint8_t* span, uint64_t len, bool inverse)
{
    const uint64_t r = st.param1 ? st.param1 : 1u, u = st.param2 ? st.param2 : 1u;
    const uint64_t ru = r * u;  // two 32-bit values: no overflow
    if (len % ru) return false;
    const uint64_t B = len / ru;
    std::vector<uint8_t> tmp;
    if (!hx::try_resize(tmp, len)) return false;
    std::memcpy(tmp.data(), span, len);
    for (uint64_t row = 0; row < r; ++row)
        for (uint64_t k = 0; k < B; ++k) {
            const uint64_t in = (row * B + k) * u, out = (k * r + row) * u;
            if (inverse) std::memcpy(span + in, tmp.data() + out, u);
            else std::memcpy(span + out, tmp.data() + in, u);
        }
    return true;
}

// ---- stage plans -------------------------------------------------------------------

struct Plan {
    const wfm_stage_op_t* op[WFM_MAX_STAGES] = {};
    bool active[WFM_MAX_STAGES] = {};
};

const wfm_stage_op_t* find_op(const wfm_stage_ops_t* ops, uint32_t kind)
{
    if (!ops) return nullptr;
    for (uint32_t e = 0; e < ops->n_entries; ++e)
        if (uint32_t(ops->entries[e].kind) == kind) return &ops->entries[e];
    return nullptr;
}

bool builtin(uint32_t kind) { return kind == WFM_STAGE_CRC16 || kind == WFM_STAGE_INTERLEAVE; }

// A CRC stage writes its last 16 bits. When they lie inside the span of an
// earlier stage they overwrite that stage's output, and checking (which
// undoes the stages in reverse order) could never find the frame whole: such
// a description is refused. An identical CRC over the identical span writes
// the same bits and is harmless.
bool crc_bits_free(const wfm_frame_desc_t& d, const wfm_frame_layout_t& L, uint32_t s)
{
    const wfm_span_t& c = L.spans[s];
    if (!c.len) return true;
    const uint64_t lo = c.offset + c.len - kCrcBits, hi = c.offset + c.len;
    for (uint32_t t = 0; t < s; ++t) {
        const wfm_span_t& e = L.spans[t];
        if (!stage_used(d.stages[t]) || !e.len || e.offset >= hi || e.offset + e.len <= lo) continue;
        const bool same = d.stages[t].kind == WFM_STAGE_CRC16 && e.offset == c.offset && e.len == c.len;
        if (!same) return false;
    }
    return true;
}

// Resolves every used stage (the table's entry first, then the built-ins)
// and refuses what could not run correctly: a malformed table, a stage after
// an emit stage (it would work in uncoded positions on the coded frame) and,
// for assembly, a kind nobody provides and a length-changing stage that does
// not emit (it cannot produce the coded frame in place). Checking skips the
// stages it cannot undo, so unknown kinds pass there.
bool plan_of(const wfm_frame_desc_t& d, const wfm_frame_layout_t& L, const wfm_stage_ops_t* ops, bool assembling,
             Plan& p)
{
    if (ops && ops->n_entries) {
        if (!ops->entries) return false;
        for (uint32_t e = 0; e < ops->n_entries; ++e)
            if (!ops->entries[e].in_unit == !ops->entries[e].emit) return false;
    }
    bool emitted = false;
    for (uint32_t s = 0; s < d.n_stages; ++s) {
        const wfm_stage_t& st = d.stages[s];
        if (!stage_used(st)) continue;
        p.op[s] = find_op(ops, st.kind);
        const bool known = p.op[s] || builtin(st.kind);
        if (!known && assembling) return false;
        const uint64_t m = L.spans[s].len;
        if (!m) continue;
        if (emitted) return false;
        p.active[s] = known;
        const bool emits = p.op[s] && p.op[s]->emit;
        emitted = emits;
        if (assembling && has_rate(st) && !emits && uint64_t(st.rate_num) * m / st.rate_den != m) return false;
        if (!p.op[s] && st.kind == WFM_STAGE_CRC16 && !crc_bits_free(d, L, s)) return false;
    }
    return true;
}

uint64_t assemble(const wfm_frame_desc_t* desc, const wfm_stage_ops_t* ops, uint8_t* out, uint64_t cap)
{
    if (!desc || !out) return 0;
    const wfm_frame_desc_t& d = *desc;
    wfm_frame_layout_t L;
    Plan p;
    if (layout_of(d, L) != HX_OK || L.coded_bits == 0 || L.coded_bits > cap || !plan_of(d, L, ops, true, p)) return 0;
    // The uncoded frame goes to the tail of the buffer, so that an emitting
    // stage can write the coded frame from the start.
    uint8_t* base = out + (L.coded_bits - L.uncoded_bits);
    for (uint32_t i = 0; i < d.n_fields; ++i) {
        if (!L.sizes[i]) continue;
        if (d.fields[i].from_stage) std::memset(base + L.offsets[i], 0, L.sizes[i]);
        else fill_field(d.fields[i], base + L.offsets[i], L.sizes[i]);
    }
    void* ctx = ops ? ops->ctx : nullptr;
    for (uint32_t s = 0; s < d.n_stages; ++s) {
        if (!p.active[s]) continue;
        const wfm_stage_t& st = d.stages[s];
        uint8_t* span = base + L.spans[s].offset;
        const uint64_t len = L.spans[s].len;
        if (const wfm_stage_op_t* op = p.op[s]) {
            if (op->in_unit) {
                if (op->in_unit(&st, span, len, ctx) != 0) return 0;
            } else if (op->emit(&st, base, L.uncoded_bits, out, cap, ctx) != L.coded_bits) {
                return 0;
            }
        } else if (st.kind == WFM_STAGE_CRC16) {
            crc_write(span, len);
        } else if (!interleave(st, span, len, false)) {
            return 0;
        }
    }
    return L.coded_bits;
}

int check(const wfm_frame_desc_t* desc, const wfm_stage_ops_t* ops, uint8_t* bits, wfm_check_result_t* results)
{
    wfm_check_result_t R{};
    wfm_frame_layout_t L;
    Plan p;
    int rc = -1;
    if (desc && bits && layout_of(*desc, L) == HX_OK && plan_of(*desc, L, ops, false, p)) {
        const wfm_frame_desc_t& d = *desc;
        R.n_stages = d.n_stages;
        void* ctx = ops ? ops->ctx : nullptr;
        bool failed = false, broken = false;
        for (uint32_t s = d.n_stages; s-- > 0;) {
            if (!p.active[s]) continue;
            const wfm_stage_t& st = d.stages[s];
            uint8_t* span = bits + L.spans[s].offset;
            const uint64_t len = L.spans[s].len;
            wfm_stage_result_t& r = R.stages[s];
            if (const wfm_stage_op_t* op = p.op[s]) {
                if (!op->undo) continue;
                broken = op->undo(&st, span, len, &r, ctx) != 0;
            } else if (st.kind == WFM_STAGE_CRC16) {
                r.checks = r.applies = 1;
                r.passes = crc_matches(span, len);
            } else if (interleave(st, span, len, true)) {
                r.checks = r.passes = r.applies = 1;
            } else {
                broken = true;
            }
            if (broken) break;
            ++R.n_undone;
            if (r.applies && r.checks != r.passes) failed = true;
        }
        if (!broken && R.n_undone) rc = failed ? 0 : 1;
    }
    if (results) *results = R;
    return rc;
}

int desc_crc_ok(const wfm_frame_desc_t* desc, const uint8_t* bits)
{
    wfm_frame_layout_t L;
    if (!desc || !bits || layout_of(*desc, L) != HX_OK) return -1;
    for (uint32_t s = 0; s < desc->n_stages; ++s) {
        const wfm_stage_t& st = desc->stages[s];
        if (st.kind == WFM_STAGE_CRC16 && stage_used(st) && L.spans[s].len)
            return crc_matches(bits + L.spans[s].offset, L.spans[s].len) ? 1 : 0;
    }
    return -1;
}

// ---- simple frames -----------------------------------------------------------------

void copy_part(const wfm_frame_part_t& src, wfm_field_t& f)
{
    f.kind = src.kind;
    f.len = src.len;
    f.data = src.data;
    f.pn_poly = src.pn_poly;
    f.pn_seed = src.pn_seed;
    f.degree = src.degree;
    f.pn_form = src.pn_form;
    f.gold_poly1 = src.gold_poly1;
    f.gold_seed1 = src.gold_seed1;
    f.gold_poly2 = src.gold_poly2;
    f.gold_seed2 = src.gold_seed2;
}

void describe(const wfm_frame_t& fr, wfm_frame_desc_t& d)
{
    d = wfm_frame_desc_t{};
    if (fr.preamble.repeat) {
        copy_part(fr.preamble.part, d.fields[0]);
        d.fields[0].repeat = fr.preamble.repeat;
    }
    copy_part(fr.sync, d.fields[1]);
    copy_part(fr.payload, d.fields[2]);
    d.fields[3].out_bits = kCrcBits;
    d.fields[3].from_stage = 1;
    d.n_fields = 4;
    d.stages[0] = wfm_stage_t{WFM_STAGE_CRC16, 2, fr.crc ? 2u : 0u, 0, 0, 0, 0};
    d.n_stages = 1;
}

// ---- spreading ---------------------------------------------------------------------

uint64_t desc_nchips(const wfm_frame_desc_t* desc, uint64_t pre_len, uint64_t pre_count, uint64_t code_len,
                     uint64_t* coded)
{
    wfm_frame_layout_t L;
    if (!desc || layout_of(*desc, L) != HX_OK) return 0;
    if (L.coded_bits && !code_len) return 0;
    uint64_t a, b, n;
    if (!mul_ok(pre_len, pre_count, &a) || !mul_ok(code_len, L.coded_bits, &b) || !add_ok(a, b, &n)) return 0;
    if (coded) *coded = L.coded_bits;
    return n;
}

// Copies one spreading code of n chips: whole 16-byte blocks, the last one
// overlapping the previous, so short codes cost no library call.
inline void put_code(uint8_t* o, const uint8_t* c, uint64_t n)
{
    if (n < 16) {
        for (uint64_t j = 0; j < n; ++j) o[j] = c[j];
        return;
    }
    uint64_t j = 0;
    for (; j + 16 <= n; j += 16) std::memcpy(o + j, c + j, 16);
    if (j < n) std::memcpy(o + n - 16, c + n - 16, 16);
}

uint64_t desc_chips(const wfm_frame_desc_t* desc, const wfm_stage_ops_t* ops, const uint8_t* pre, uint64_t pre_len,
                    uint64_t pre_count, const uint8_t* code, uint64_t code_len, uint8_t* out, uint64_t cap)
{
    uint64_t coded = 0;
    const uint64_t n = desc_nchips(desc, pre_len, pre_count, code_len, &coded);
    const uint64_t npre = pre_len * pre_count;  // checked by desc_nchips
    if (!n || n > cap || !out || (npre && !pre) || (coded && !code)) return 0;
    try {
        std::vector<uint8_t> frame(coded), codes(coded ? 2 * code_len : 0);
        if (coded && assemble(desc, ops, frame.data(), coded) != coded) return 0;
        if (npre) {
            for (uint64_t j = 0; j < pre_len; ++j) out[j] = pre[j] & 1u;
            for (uint64_t have = pre_len; have < npre;) {
                const uint64_t k = std::min(have, npre - have);
                std::memcpy(out + have, out, k);
                have += k;
            }
        }
        if (coded) {
            uint8_t* c0 = codes.data();
            uint8_t* c1 = c0 + code_len;
            for (uint64_t j = 0; j < code_len; ++j) {
                c0[j] = code[j] & 1u;
                c1[j] = c0[j] ^ 1u;
            }
            uint8_t* o = out + npre;
            for (uint64_t b = 0; b < coded; ++b, o += code_len) put_code(o, frame[b] & 1u ? c1 : c0, code_len);
        }
        return n;
    } catch (...) {
        return 0;
    }
}

}  // namespace

HX_EXPORT uint64_t wfm_default_pn_poly(uint32_t degree) { return default_poly(degree); }

HX_EXPORT int wfm_frame_desc_layout(const wfm_frame_desc_t* desc, wfm_frame_layout_t* layout)
{
    if (!desc || !layout) return HX_EINVAL;
    wfm_frame_layout_t L;
    const int rc = layout_of(*desc, L);
    if (rc == HX_OK) *layout = L;
    return rc;
}

HX_EXPORT uint64_t wfm_frame_assemble(const wfm_frame_desc_t* desc, const wfm_stage_ops_t* ops, uint8_t* out,
                                      uint64_t cap)
{
    return assemble(desc, ops, out, cap);
}

HX_EXPORT int wfm_frame_check(const wfm_frame_desc_t* desc, const wfm_stage_ops_t* ops, uint8_t* bits,
                              wfm_check_result_t* results)
{
    return check(desc, ops, bits, results);
}

HX_EXPORT int wfm_frame_desc_crc_ok(const wfm_frame_desc_t* desc, const uint8_t* bits)
{
    return desc_crc_ok(desc, bits);
}

HX_EXPORT int wfm_frame_describe(const wfm_frame_t* frame, wfm_frame_desc_t* desc)
{
    if (!frame || !desc) return HX_EINVAL;
    describe(*frame, *desc);
    return HX_OK;
}

HX_EXPORT int wfm_frame_layout(const wfm_frame_t* frame, uint64_t* out)
{
    if (!frame || !out) return HX_EINVAL;
    wfm_frame_desc_t d;
    wfm_frame_layout_t L;
    describe(*frame, d);
    if (layout_of(d, L) != HX_OK) return HX_EINVAL;
    for (int i = 0; i < 4; ++i) {
        out[2 * i] = L.offsets[i];
        out[2 * i + 1] = L.sizes[i];
    }
    out[8] = L.coded_bits;
    return HX_OK;
}

HX_EXPORT uint64_t wfm_frame_nbits(const wfm_frame_t* frame)
{
    if (!frame) return 0;
    wfm_frame_desc_t d;
    wfm_frame_layout_t L;
    describe(*frame, d);
    return layout_of(d, L) == HX_OK ? L.coded_bits : 0;
}

HX_EXPORT uint64_t wfm_frame_bits(const wfm_frame_t* frame, uint8_t* out, uint64_t cap)
{
    if (!frame) return 0;
    wfm_frame_desc_t d;
    describe(*frame, d);
    return assemble(&d, nullptr, out, cap);
}

HX_EXPORT int wfm_frame_crc_ok(const wfm_frame_t* frame, const uint8_t* bits)
{
    if (!frame) return -1;
    wfm_frame_desc_t d;
    describe(*frame, d);
    return desc_crc_ok(&d, bits);
}

HX_EXPORT uint64_t wfm_kelvo_desc_nchips(const wfm_frame_desc_t* desc, uint64_t pre_len, uint64_t pre_count,
                                         uint64_t code_len)
{
    return desc_nchips(desc, pre_len, pre_count, code_len, nullptr);
}

HX_EXPORT uint64_t wfm_kelvo_desc_chips(const wfm_frame_desc_t* desc, const wfm_stage_ops_t* ops, const uint8_t* pre,
                                        uint64_t pre_len, uint64_t pre_count, const uint8_t* code, uint64_t code_len,
                                        uint8_t* out, uint64_t cap)
{
    return desc_chips(desc, ops, pre, pre_len, pre_count, code, code_len, out, cap);
}

HX_EXPORT uint64_t wfm_frame_kelvo_nchips(const wfm_frame_t* frame, uint64_t pre_len, uint64_t pre_count,
                                          uint64_t code_len)
{
    if (!frame) return 0;
    wfm_frame_desc_t d;
    describe(*frame, d);
    return desc_nchips(&d, pre_len, pre_count, code_len, nullptr);
}

HX_EXPORT uint64_t wfm_frame_kelvo_chips(const wfm_frame_t* frame, const uint8_t* pre, uint64_t pre_len,
                                         uint64_t pre_count, const uint8_t* code, uint64_t code_len, uint8_t* out,
                                         uint64_t cap)
{
    if (!frame) return 0;
    wfm_frame_desc_t d;
    describe(*frame, d);
    return desc_chips(&d, nullptr, pre, pre_len, pre_count, code, code_len, out, cap);
}
