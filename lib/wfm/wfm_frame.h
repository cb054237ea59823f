// Frame description and assembly: a transmitted frame as a bit sequence (one
// bit per byte) of up to eight fields followed by up to six stages applied in
// order. Layout sizes the fields and the coded frame, assembly generates the
// fields and runs the stages, checking undoes the stages in reverse order.
// The records below are part of the library's C interface: their members,
// order and natural alignment are fixed.
#pragma once

#include "clib_common.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    WFM_MAX_FIELDS = 8,
    WFM_MAX_STAGES = 6,
    WFM_FIELD_LITERAL = 0,
    WFM_FIELD_PN = 1,
    WFM_FIELD_GOLD = 2,
    WFM_FIELD_ALT = 3,
    WFM_STAGE_CRC16 = 0,
    WFM_STAGE_INTERLEAVE = 4,
};

// One field (104 bytes).
typedef struct wfm_field_s {
    uint32_t kind;          // 0 literal, 1 PN, 2 Gold, 3 alternating 1, 0, 1, 0 ...
    uint64_t len;           // bits generated per unit
    const uint8_t* data;    // literal bits, lowest bit of each byte
    uint64_t pn_poly;       // 0: the default polynomial of the degree
    uint64_t pn_seed;       // 0 means 1
    uint32_t degree;        // register degree (PN and Gold)
    uint32_t pn_form;       // 1 Fibonacci, otherwise Galois
    uint64_t gold_poly1;
    uint64_t gold_seed1;    // 0 means 1
    uint64_t gold_poly2;
    uint64_t gold_seed2;    // 0 means 1
    uint64_t repeat;        // units in the field, 0 counts as 1
    uint64_t out_bits;      // bits of a stage-output field
    uint32_t from_stage;    // 0 ordinary; k + 1: holds the output of stage k
} wfm_field_t;

// One stage (28 bytes).
typedef struct wfm_stage_s {
    uint32_t kind;         // 0 CRC-16, 4 block interleaver, other: caller-supplied
    uint32_t first_field;
    uint32_t field_count;  // 0: stage absent
    uint32_t param1;       // interleaver: rows
    uint32_t param2;       // interleaver: unit bits
    uint32_t rate_num;     // 0 (either): the stage keeps the length
    uint32_t rate_den;
} wfm_stage_t;

// Frame description (1008 bytes).
typedef struct wfm_frame_desc_s {
    wfm_field_t fields[WFM_MAX_FIELDS];
    uint32_t n_fields;
    wfm_stage_t stages[WFM_MAX_STAGES];
    uint32_t n_stages;
} wfm_frame_desc_t;

typedef struct wfm_span_s {
    uint64_t offset;
    uint64_t len;
} wfm_span_t;

// Layout result (256 bytes).
typedef struct wfm_frame_layout_s {
    uint64_t offsets[WFM_MAX_FIELDS];
    uint64_t sizes[WFM_MAX_FIELDS];
    uint32_t n_fields;
    wfm_span_t spans[WFM_MAX_STAGES];
    uint32_t n_stages;
    uint64_t uncoded_bits;
    uint64_t coded_bits;
} wfm_frame_layout_t;

// Result of undoing one stage (20 bytes). The stage failed when applies is
// set and checks differs from passes.
typedef struct wfm_stage_result_s {
    uint32_t checks;
    uint32_t passes;
    uint32_t corrected_units;
    uint32_t corrected_symbols;
    uint32_t applies;
} wfm_stage_result_t;

// Results of wfm_frame_check (128 bytes).
typedef struct wfm_check_result_s {
    wfm_stage_result_t stages[WFM_MAX_STAGES];
    uint32_t n_stages;
    uint32_t n_undone;
} wfm_check_result_t;

// Caller-supplied stage operations. Exactly one of in_unit and emit is given.
//  in_unit: transforms the stage's span in place; 0 = success.
//  emit:    transforms the whole uncoded frame (frame, frame_len) into out
//           (capacity cap) and returns the bits written, which must be the
//           coded length. The uncoded frame lies at the tail of the very
//           buffer `out` starts: frame = out + (coded - frame_len). An emit
//           operation must therefore read every input bit before it writes
//           the output position holding it (for instance, a coder writing
//           its outputs in input order at a rate of at least one output bit
//           per input bit). Nothing may follow an emit stage.
//  undo:    inverse of the stage on a received frame, in place; fills the
//           result record; 0 = success. Optional: without it the stage is
//           skipped when checking.
typedef int (*wfm_stage_in_unit_fn)(const wfm_stage_t* stage, uint8_t* bits, uint64_t len, void* ctx);
typedef uint64_t (*wfm_stage_emit_fn)(const wfm_stage_t* stage, const uint8_t* frame, uint64_t frame_len,
                                      uint8_t* out, uint64_t cap, void* ctx);
typedef int (*wfm_stage_undo_fn)(const wfm_stage_t* stage, uint8_t* bits, uint64_t len, wfm_stage_result_t* result,
                                 void* ctx);

typedef struct wfm_stage_op_s {
    int32_t kind;
    wfm_stage_in_unit_fn in_unit;
    wfm_stage_emit_fn emit;
    wfm_stage_undo_fn undo;
} wfm_stage_op_t;

typedef struct wfm_stage_ops_s {
    const wfm_stage_op_t* entries;
    uint32_t n_entries;
    void* ctx;
} wfm_stage_ops_t;

// Members kind .. gold_seed2 of a field record (80 bytes).
typedef struct wfm_frame_part_s {
    uint32_t kind;
    uint64_t len;
    const uint8_t* data;
    uint64_t pn_poly;
    uint64_t pn_seed;
    uint32_t degree;
    uint32_t pn_form;
    uint64_t gold_poly1;
    uint64_t gold_seed1;
    uint64_t gold_poly2;
    uint64_t gold_seed2;
} wfm_frame_part_t;

// The preamble: a part and its repeat count (88 bytes).
typedef struct wfm_frame_preamble_s {
    wfm_frame_part_t part;
    uint64_t repeat;
} wfm_frame_preamble_t;

// Simple frame form (256 bytes): preamble (the field members kind ..
// repeat; left out when repeat is 0), sync word, payload, CRC-16 flag.
typedef struct wfm_frame_s {
    wfm_frame_preamble_t preamble;
    wfm_frame_part_t sync;
    wfm_frame_part_t payload;
    uint32_t crc;
} wfm_frame_t;

// Default PN polynomial of a degree, used by a PN field whose polynomial is
// 0: the Galois feedback mask of a primitive polynomial (a table of 63
// entries for degrees 2 .. 64; 1 for degree 1; 0 outside 1 .. 64). The table
// is fixed: frames described with a default polynomial depend on it, so no
// entry may ever change.
HX_EXPORT uint64_t wfm_default_pn_poly(uint32_t degree);

// 0, or -1 for an unusable description: more than 8 fields or 6 stages, a
// field kind above 3, a literal field without data, a PN or Gold field with
// a degree outside 1 .. 64 or a seed that masks to 0, a size or offset that
// overflows, a stage reaching past the fields, a misplaced stage-output
// field, a CRC-16 span of 1 to 15 bits, a rate below 1 (a zero numerator or
// denominator means no rate), or a coded length that overflows.
HX_EXPORT int wfm_frame_desc_layout(const wfm_frame_desc_t* desc, wfm_frame_layout_t* layout);
// Coded frame into out; its length in bits, 0 on any failure.
HX_EXPORT uint64_t wfm_frame_assemble(const wfm_frame_desc_t* desc, const wfm_stage_ops_t* ops, uint8_t* out,
                                      uint64_t cap);
// 1 every applicable check passed, 0 one failed, -1 error or nothing undone.
HX_EXPORT int wfm_frame_check(const wfm_frame_desc_t* desc, const wfm_stage_ops_t* ops, uint8_t* bits,
                              wfm_check_result_t* results);
HX_EXPORT int wfm_frame_desc_crc_ok(const wfm_frame_desc_t* desc, const uint8_t* bits);

HX_EXPORT int wfm_frame_describe(const wfm_frame_t* frame, wfm_frame_desc_t* desc);
HX_EXPORT int wfm_frame_layout(const wfm_frame_t* frame, uint64_t* out);
HX_EXPORT uint64_t wfm_frame_nbits(const wfm_frame_t* frame);
HX_EXPORT uint64_t wfm_frame_bits(const wfm_frame_t* frame, uint8_t* out, uint64_t cap);
HX_EXPORT int wfm_frame_crc_ok(const wfm_frame_t* frame, const uint8_t* bits);

// Chips of a spread frame: the preamble code repeated pre_count times, then
// the spreading code XORed with each coded frame bit.
HX_EXPORT uint64_t wfm_kelvo_desc_nchips(const wfm_frame_desc_t* desc, uint64_t pre_len, uint64_t pre_count,
                                         uint64_t code_len);
HX_EXPORT uint64_t wfm_kelvo_desc_chips(const wfm_frame_desc_t* desc, const wfm_stage_ops_t* ops, const uint8_t* pre,
                                        uint64_t pre_len, uint64_t pre_count, const uint8_t* code, uint64_t code_len,
                                        uint8_t* out, uint64_t cap);
HX_EXPORT uint64_t wfm_frame_kelvo_nchips(const wfm_frame_t* frame, uint64_t pre_len, uint64_t pre_count,
                                          uint64_t code_len);
HX_EXPORT uint64_t wfm_frame_kelvo_chips(const wfm_frame_t* frame, const uint8_t* pre, uint64_t pre_len,
                                         uint64_t pre_count, const uint8_t* code, uint64_t code_len, uint8_t* out,
                                         uint64_t cap);

#ifdef __cplusplus
}
#endif
