// Streaming CCSDS TM frame receiver from soft symbols, and the matching
// streaming frame encoder object.
//
// Receiver: channel LLRs in (positive for bit 0), one per channel symbol;
// for each transfer frame found: the frame bytes and a record.
//
// Frame synchronisation. While searching, the marker is looked for by soft
// correlation over the channel symbols: c = sum(p_k x_k) / sum |x_k| over the
// sync pattern p (+1 for bit 0): the 32 ASM bits without the convolutional
// code, else the 52 channel symbols of ASM bits 6 .. 31 once convolutionally
// encoded (they depend on the marker only). |c| >= threshold marks a
// candidate, provided sum |x_k| reaches half the pattern length times the
// mean |LLR| of the min(512, L - 8 - offset) symbols from the pattern's start
// (an erased or faded window never matches); c < 0 means the stream is inverted (BPSK's 180-degree
// ambiguity; with the code, whose generators have odd weight, an inverted
// channel carries the complement of the data, so the LLRs are negated before
// decoding). With the code the candidate's position also fixes the symbol
// pairing. A candidate locks when the pattern is found with the same sign at
// the next lock_after - 1 frame positions too. Once locked, frames follow
// every L channel symbols (the flywheel). Before a frame is reported its
// marker is correlated where the flywheel puts it; when it is not there but
// lies within 8 symbols, or in place with the other sign, the stream has
// slipped: the receiver re-aligns there (a slip), restarting the decoder.
// A frame's marker counts as found when the correlation passes or its
// decoded 32 bits differ from the ASM in at most asm_max_errors bits; after
// more than keep_misses consecutive misses the lock is lost (a loss) and the
// search resumes L - 64 symbols (L / 2 for short frames) past the frame that
// missed. Frames inside the flywheel are decoded and reported whether or
// not their marker was found.
//
// Per frame: the decoded framed bits (Viterbi decoder, K = 7 CCSDS code,
// started afresh at each lock a little before the marker), derandomised,
// Reed-Solomon decoded codeword by codeword at depth I (corrections written
// back), then the 6-byte primary header parsed and, when fecf is set, the
// last two bytes checked as CRC-16 (CCITT, initial 0xFFFF) of the rest.
// frame_ok: every codeword decoded and the CRC right (when present). The
// lost-frame count compares the master-channel frame count with the one
// expected from the previous frame (a failed frame advances the expectation
// by one, so it is not counted as lost again).
#pragma once

#include "ccsds_tm_core.h"
#include "clib_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ccsds_tm_rx_s ccsds_tm_rx_t;
typedef struct ccsds_tm_tx_s ccsds_tm_tx_t;

enum { CCSDS_TM_RX_MAX_DEPTH = 8 };

// Receiver settings, members in this order.
typedef struct ccsds_tm_rx_cfg_s {
    ccsds_tm_frame_cfg_t frame;  // the ASM flag must be set
    uint64_t frame_bytes;        // transfer frame length (223 I with Reed-Solomon)
    uint32_t fecf;               // the frame ends in a CRC-16 frame error control field
    uint32_t lock_after;         // markers needed to lock, 1 .. 16 (0: 2)
    uint32_t keep_misses;        // misses kept through, 0 .. 1000
    uint32_t asm_max_errors;     // 0 .. 16 (decoded marker bits)
    float threshold;             // soft correlation, 0 < t <= 1 (0: 0.6)
    uint32_t traceback;          // Viterbi traceback depth (0: default)
} ccsds_tm_rx_cfg_t;

// One record per frame, members in this order.
typedef struct ccsds_tm_rx_frame_s {
    uint64_t symbol;         // channel symbol index of the frame's first symbol (its marker's)
    uint32_t frame_ok;
    uint32_t inverted;       // the channel was inverted
    uint32_t asm_errors;     // decoded marker bits in error
    uint32_t marker_found;   // 0: decoded on the flywheel
    uint32_t rs_blocks;      // I (0 without Reed-Solomon)
    int32_t rs_corrected[CCSDS_TM_RX_MAX_DEPTH];  // symbols corrected per codeword, -1 uncorrectable
    uint32_t fecf_ok;        // 1 right, 0 wrong, 2 not present
    uint32_t version;
    uint32_t scid;
    uint32_t vcid;
    uint32_t ocf_flag;
    uint32_t mc_count;
    uint32_t vc_count;
    uint32_t data_status;    // the 16-bit data field status word
    uint32_t lost_before;    // frames missing by the master channel count before this one
} ccsds_tm_rx_frame_t;

// Null for an invalid configuration (layout refused, no ASM, settings out of
// range) or without memory.
HX_EXPORT ccsds_tm_rx_t* ccsds_tm_rx_create(const ccsds_tm_rx_cfg_t* cfg);
HX_EXPORT void ccsds_tm_rx_destroy(ccsds_tm_rx_t* r);
HX_EXPORT void ccsds_tm_rx_reset(ccsds_tm_rx_t* r);
HX_EXPORT size_t ccsds_tm_rx_state_bytes(const ccsds_tm_rx_t* r);
HX_EXPORT void ccsds_tm_rx_get_state(const ccsds_tm_rx_t* r, void* dst);
HX_EXPORT int ccsds_tm_rx_set_state(ccsds_tm_rx_t* r, const void* blob);
// Consumes n LLRs; writes up to rec_cap records and, for record i, the frame
// bytes at data + i x frame_bytes (data_cap bytes in all). Returns the
// records written, or 0 (nothing consumed) when rec_cap is below
// ccsds_tm_rx_push_max_out(r, n), data_cap below that many frames, or a
// pointer is null.
HX_EXPORT size_t ccsds_tm_rx_push(ccsds_tm_rx_t* r, const float* llrs, size_t n, ccsds_tm_rx_frame_t* recs,
                                  size_t rec_cap, uint8_t* data, size_t data_cap);
// At the end of a stream: the convolutional decoder's held bits are traced
// back from its best state and the frames they complete are written, as by
// push (capacity ccsds_tm_rx_push_max_out(r, 0)). The stream may go on.
HX_EXPORT size_t ccsds_tm_rx_flush(ccsds_tm_rx_t* r, ccsds_tm_rx_frame_t* recs, size_t rec_cap, uint8_t* data,
                                   size_t data_cap);
// A bound on the records the next push of n LLRs writes.
HX_EXPORT size_t ccsds_tm_rx_push_max_out(const ccsds_tm_rx_t* r, size_t n);
HX_EXPORT uint32_t ccsds_tm_rx_get_locked(const ccsds_tm_rx_t* r);
HX_EXPORT uint64_t ccsds_tm_rx_get_frames(const ccsds_tm_rx_t* r);
HX_EXPORT uint64_t ccsds_tm_rx_get_lost_frames(const ccsds_tm_rx_t* r);
HX_EXPORT uint64_t ccsds_tm_rx_get_lock_losses(const ccsds_tm_rx_t* r);
// Re-locks whose frame position, pairing or polarity differ from the
// flywheel's (the stream slipped).
HX_EXPORT uint64_t ccsds_tm_rx_get_slips(const ccsds_tm_rx_t* r);
HX_EXPORT uint64_t ccsds_tm_rx_get_symbols_in(const ccsds_tm_rx_t* r);
// Channel symbols per frame; transfer frame bytes.
HX_EXPORT uint64_t ccsds_tm_rx_get_frame_symbols(const ccsds_tm_rx_t* r);
HX_EXPORT uint64_t ccsds_tm_rx_get_frame_bytes(const ccsds_tm_rx_t* r);

// Encoder: frames of frame_bytes bytes into channel bits (ccsds_tm_frame_encode
// per frame, the convolutional encoder state carried from frame to frame);
// with fecf set the last two bytes of each frame are replaced by its CRC-16.
// Null for a configuration ccsds_tm_frame_layout refuses.
HX_EXPORT ccsds_tm_tx_t* ccsds_tm_tx_create(const ccsds_tm_frame_cfg_t* cfg, uint64_t frame_bytes, uint32_t fecf);
HX_EXPORT void ccsds_tm_tx_destroy(ccsds_tm_tx_t* t);
HX_EXPORT void ccsds_tm_tx_reset(ccsds_tm_tx_t* t);
HX_EXPORT size_t ccsds_tm_tx_state_bytes(const ccsds_tm_tx_t* t);
HX_EXPORT void ccsds_tm_tx_get_state(const ccsds_tm_tx_t* t, void* dst);
HX_EXPORT int ccsds_tm_tx_set_state(ccsds_tm_tx_t* t, const void* blob);
// Encodes `frames` frames (frames x frame_bytes bytes); the channel bits
// written, or 0 (nothing done) when cap is below ccsds_tm_tx_encode_max_out.
HX_EXPORT size_t ccsds_tm_tx_encode(ccsds_tm_tx_t* t, const uint8_t* data, size_t frames, uint8_t* out, size_t cap);
HX_EXPORT size_t ccsds_tm_tx_encode_max_out(const ccsds_tm_tx_t* t, size_t frames);
HX_EXPORT uint64_t ccsds_tm_tx_get_frame_bytes(const ccsds_tm_tx_t* t);
HX_EXPORT uint64_t ccsds_tm_tx_get_frame_symbols(const ccsds_tm_tx_t* t);
// CRC-16 (CCITT polynomial 0x1021, initial 0xFFFF, no final inversion) of n bytes.
HX_EXPORT uint16_t ccsds_tm_fecf(const uint8_t* bytes, size_t n);

#ifdef __cplusplus
}
#endif
