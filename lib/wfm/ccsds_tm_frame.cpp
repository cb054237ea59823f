// CCSDS TM stages of the frame layer and the two description builders.
#include "ccsds_tm_frame.h"

#include <vector>

namespace {

// Adapts Reed-Solomon, the randomizer and the convolutional code to the frame layer's stage
// callbacks, and builds descriptions that refer to those stages by kind. Callbacks work on
// unpacked bits; Reed-Solomon packs them into a stack block and back. Both builders list fields in
// transmission order, reserve room for computed bits as stage-output fields, and append stages so
// that parity exists before randomizing. Descriptions borrow the caller's bit arrays, which must
// outlive them.
constexpr uint64_t kK = 223, kN = 255, kBitsPerDepth = 8 * kN, kParityBitsPerDepth = 8 * (kN - kK);

// Depth of a Reed-Solomon stage whose span fits it, else 0.
uint32_t rs_span_depth(const wfm_stage_t* st, uint64_t len)
{
    // The upper limit of 8 keeps the callers' 8 x 255 byte blocks from overflowing. A depth of 2
    // needs exactly 4080 bits.
    const uint32_t I = st->param1;
    if (I < 1 || I > 8 || len != kBitsPerDepth * I) return 0;
    return I;
}

int rs_in_unit(const wfm_stage_t* st, uint8_t* bits, uint64_t len, void*)
{
    const uint32_t I = rs_span_depth(st, len);
    if (!I) return -1;
    uint8_t block[8 * kN];
    hx::ccsds::pack_bits(bits, 8 * kK * I, block);
    // Data already sit where the encoder leaves them, so one block serves as input and output.
    // Depths 6 and 7 pass the span check but are refused here, before bits change.
    if (ccsds_tm_rs_encode_block(block, I, block) == 0) return -1;
    hx::ccsds::unpack_bits(block, kN * I, bits);
    return 0;
}

int rs_undo(const wfm_stage_t* st, uint8_t* bits, uint64_t len, wfm_stage_result_t* res, void*)
{
    const uint32_t I = rs_span_depth(st, len);
    if (!I) return -1;
    uint8_t block[8 * kN];
    hx::ccsds::pack_bits(bits, len, block);
    ccsds_tm_rs_stats_t s;
    // Failed codewords do not end up here; the stage still succeeds and reports them through the
    // result, so depth 4 with one failure gives 3 good codewords.
    if (ccsds_tm_rs_decode_block(block, I, &s) == 0) return -1;
    hx::ccsds::unpack_bits(block, kN * I, bits);
    if (res) *res = wfm_stage_result_t{I, I - s.failed_blocks, s.corrected_blocks, s.corrected_symbols, 1};
    return 0;
}

const ccsds_tm_rand_params_t& rand_of(const wfm_stage_t* st)
{
    return st->param1 == 2 ? CCSDS_TM_RAND_LEGACY : CCSDS_TM_RAND;
}

int rand_in_unit(const wfm_stage_t* st, uint8_t* bits, uint64_t len, void*)
{
    // No generator state is kept between calls, so the sequence restarts at the first bit of every
    // span.
    return ccsds_tm_randomise_with(&rand_of(st), bits, len) == HX_OK ? 0 : -1;
}

int rand_undo(const wfm_stage_t* st, uint8_t* bits, uint64_t len, wfm_stage_result_t* res, void*)
{
    if (ccsds_tm_randomise_with(&rand_of(st), bits, len) != HX_OK) return -1;
    if (res) *res = wfm_stage_result_t{1, 1, 0, 0, 1};
    return 0;
}

// The frame layer hands the uncoded frame at the tail of `out`
// (frame = out + len): conv_encode reads each bit before overwriting it.
uint64_t conv_emit(const wfm_stage_t*, const uint8_t* frame, uint64_t len, uint8_t* out, uint64_t cap, void* ctx)
{
    uint32_t fresh = 0;
    uint32_t* state = ctx ? static_cast<uint32_t*>(ctx) : &fresh;
    // With the frame at out + len and two outputs per bit, the input starts exactly at
    // conv_encode's in-place limit, so no copy is made.
    return conv_encode(state, &CCSDS_TM_CONV, frame, len, out, cap);
}

constexpr wfm_stage_op_t kOps[3] = {
    {CCSDS_TM_STAGE_RS, rs_in_unit, nullptr, rs_undo},
    {CCSDS_TM_STAGE_RAND, rand_in_unit, nullptr, rand_undo},
    {CCSDS_TM_STAGE_CONV, nullptr, conv_emit, nullptr},
};

wfm_field_t literal(const uint8_t* bits, uint64_t len)
{
    wfm_field_t f{};
    f.kind = WFM_FIELD_LITERAL;
    f.data = bits;
    f.len = len;
    return f;
}

wfm_field_t stage_output(uint32_t stage, uint64_t bits)
{
    // Zero initialisation leaves from_stage at 0, the value literals keep; storing the index plus
    // one keeps stage 0 distinct from that.
    wfm_field_t f{};
    f.from_stage = stage + 1;
    f.out_bits = bits;
    return f;
}

}  // namespace

HX_EXPORT void ccsds_tm_frame_ops(wfm_stage_ops_t* table, void* ctx)
{
    if (!table) return;
    table->entries = kOps;
    table->n_entries = 3;
    table->ctx = ctx;
}

HX_EXPORT int ccsds_tm_frame_describe(const ccsds_tm_frame_cfg_t* cfg, uint64_t data_bytes, const uint8_t* data,
                                      wfm_frame_desc_t* desc)
{
    if (!desc || !data || ccsds_tm_frame_layout(cfg, data_bytes, nullptr) == 0) return HX_EINVAL;
    const uint32_t I = cfg->rs_depth;
    wfm_frame_desc_t d{};
    // An absent marker stays as a zero-length field, so data is always field 1 and the stages
    // below can use fixed indices.
    d.fields[0] = literal(hx::ccsds::kAsmBits, cfg->asm_flag ? CCSDS_TM_ASM_BITS : 0);
    d.fields[1] = literal(data, data_bytes * 8);  // no overflow: the layout checked it
    d.fields[2] = stage_output(0, uint64_t(I) * kParityBitsPerDepth);
    d.n_fields = 3;
    d.stages[0] = wfm_stage_t{CCSDS_TM_STAGE_RS, 1, I ? 2u : 0u, I, 0, 0, 0};
    // Starting at field 1 leaves the marker unrandomized. A disabled stage keeps its slot with a
    // field count of 0, so Reed-Solomon remains stage 0 for the parity field.
    d.stages[1] = wfm_stage_t{CCSDS_TM_STAGE_RAND, 1, cfg->randomize ? (I ? 2u : 1u) : 0u, 0, 0, 0, 0};
    d.stages[2] = wfm_stage_t{CCSDS_TM_STAGE_CONV, 0, cfg->conv ? 3u : 0u, 0, 0, 2, 1};
    d.n_stages = 3;
    *desc = d;
    return HX_OK;
}

HX_EXPORT int ccsds_tm_frame_desc_of(const ccsds_tm_frame_params_t* params, wfm_frame_desc_t* desc)
{
    if (!params || !desc) return HX_EINVAL;
    const ccsds_tm_frame_params_t& s = *params;
    wfm_frame_desc_t d{};
    uint32_t nf = 0, ns = 0;
    if (s.asm_flag) d.fields[nf++] = literal(hx::ccsds::kAsmBits, CCSDS_TM_ASM_BITS);
    // A repeat count of 0 drops the lead altogether.
    if (s.lead_len && s.lead_repeat) {
        d.fields[nf] = literal(s.lead, s.lead_len);
        d.fields[nf++].repeat = s.lead_repeat;
    }
    if (s.header_len) d.fields[nf++] = literal(s.header, s.header_len);
    // Coding other than the convolutional stage starts at the payload. With marker, payload, CRC
    // and parity, p is 1 and nf ends at 4, so the randomizer covers three fields.
    const uint32_t p = nf;
    d.fields[nf++] = literal(s.payload, s.payload_len);
    // Stage-output fields follow the payload; stage indices are assigned in
    // the order the stages are appended below (CRC first, then Reed-Solomon).
    const uint32_t crc_stage = 0, rs_stage = s.crc ? 1u : 0u;
    if (s.crc) d.fields[nf++] = stage_output(crc_stage, 16);
    if (s.rs_depth) d.fields[nf++] = stage_output(rs_stage, uint64_t(s.rs_depth) * kParityBitsPerDepth);
    if (s.crc) d.stages[ns++] = wfm_stage_t{WFM_STAGE_CRC16, p, 2, 0, 0, 0, 0};
    // The span includes the CRC when present, so at depth 1 the payload must be 1784 - 16 = 1768
    // bits for the stage to accept it.
    if (s.rs_depth) d.stages[ns++] = wfm_stage_t{CCSDS_TM_STAGE_RS, p, s.crc ? 3u : 2u, s.rs_depth, 0, 0, 0};
    if (s.rand) d.stages[ns++] = wfm_stage_t{CCSDS_TM_STAGE_RAND, p, nf - p, s.rand, 0, 0, 0};
    if (s.il_rows) d.stages[ns++] = wfm_stage_t{WFM_STAGE_INTERLEAVE, p, nf - p, s.il_rows, s.il_unit, 0, 0};
    // Starts at field 0, because the marker, lead and header are convolutionally coded too.
    if (s.conv) d.stages[ns++] = wfm_stage_t{CCSDS_TM_STAGE_CONV, 0, nf, 0, 0, 2, 1};
    d.n_fields = nf;
    d.n_stages = ns;
    *desc = d;
    return HX_OK;
}
