// CCSDS TM coding stages for the generic frame layer: an operation table of
// three stage kinds and two builders of frame descriptions.
//
//   kind 1  Reed-Solomon: in-unit outer encode, undo outer decode;
//           parameter 1 = interleaving depth I; the span must be I x 2040 bits
//           (the data, then I x 32 parity bytes as a stage-output field).
//   kind 2  randomizer: in-unit randomize, undo derandomize; parameter 1 = 2
//           selects CCSDS_TM_RAND_LEGACY, any other value CCSDS_TM_RAND.
//   kind 3  convolutional code (CCSDS_TM_CONV): emit over the whole frame,
//           rate 2 / 1; no undo (a received frame is checked after
//           convolutional decoding).
#pragma once

#include "ccsds_tm_core.h"
#include "wfm_frame.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    CCSDS_TM_STAGE_RS = 1,
    CCSDS_TM_STAGE_RAND = 2,
    CCSDS_TM_STAGE_CONV = 3,
};

// Frame parameters for ccsds_tm_frame_desc_of (members in this order).
typedef struct ccsds_tm_frame_params_s {
    uint32_t asm_flag;
    const uint8_t* lead;      // lead field: unpacked bits, length, repeat count
    uint64_t lead_len;
    uint64_t lead_repeat;
    const uint8_t* header;    // header field
    uint64_t header_len;
    const uint8_t* payload;   // payload
    uint64_t payload_len;
    uint32_t crc;             // CRC-16 over the payload
    uint32_t rs_depth;        // Reed-Solomon interleaving depth I, 0 = none
    uint32_t rand;            // 0 none, 2 the 8-bit sequence, other: the default
    uint32_t conv;            // convolutional code
    uint32_t il_rows;         // block interleaver rows, 0 = none
    uint32_t il_unit;         // interleaver unit bits
} ccsds_tm_frame_params_t;

// Fills *table with the three entries, count 3 and the context ctx: a u32
// convolutional encoder state carried (and advanced) across frames, or null
// for a fresh zero state at every frame. A null table is ignored.
HX_EXPORT void ccsds_tm_frame_ops(wfm_stage_ops_t* table, void* ctx);
// The description matching ccsds_tm_frame_encode for cfg and D data bytes
// given as D x 8 unpacked bits (most significant bit of each byte first):
// fields ASM, data, parity; stages Reed-Solomon, randomizer, convolutional.
// The description points at `data` and at a constant ASM array. 0, or -1
// for a null desc or data, or a configuration ccsds_tm_frame_layout refuses.
HX_EXPORT int ccsds_tm_frame_describe(const ccsds_tm_frame_cfg_t* cfg, uint64_t data_bytes, const uint8_t* data,
                                      wfm_frame_desc_t* desc);
// A description from frame parameters (fields ASM, lead, header,
// payload, CRC, parity, each when present; stages CRC-16, Reed-Solomon,
// randomizer, interleaver, convolutional, each when enabled). 0, or -1 when
// either pointer is null; other combinations are judged by the frame
// layer's layout and assembly.
HX_EXPORT int ccsds_tm_frame_desc_of(const ccsds_tm_frame_params_t* params, wfm_frame_desc_t* desc);

#ifdef __cplusplus
}
#endif
