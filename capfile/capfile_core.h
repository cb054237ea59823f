// The capture writer: IQ blocks to raw, CSV, BLUE or SigMF files, with gain,
// wire-type conversion, peak level and clip tracking; plus the BLUE header
// and keyword codec, the SigMF metadata builder and the draw/compose helpers
// behind its annotations.
#pragma once

#include "clib_common.h"

#include <stdint.h>
#include <stdio.h>

enum { CAPFILE_RAW = 0, CAPFILE_CSV = 1, CAPFILE_BLUE = 2, CAPFILE_SIGMF = 3 };

typedef struct capfile capfile_t;

// ---- capture writer ---------------------------------------------------------------------

HX_EXPORT capfile_t* capfile_create(const char* path, int container, int sample_type, int big_endian,
                                    uint64_t total, int sidecar, double fs, double fc, double headroom_db,
                                    double t0);
HX_EXPORT capfile_t* capfile_open(FILE* stream, int container, int sample_type, int big_endian, uint64_t total,
                                  double fs, double fc, double t0);
HX_EXPORT size_t capfile_write(capfile_t* w, const float* samples, size_t n);
HX_EXPORT int capfile_flush(capfile_t* w);
HX_EXPORT void capfile_track_clipping(capfile_t* w, int on);
HX_EXPORT void capfile_set_gain(capfile_t* w, double gain);
HX_EXPORT double capfile_peak(const capfile_t* w);
HX_EXPORT double capfile_get_peak_dbfs(const capfile_t* w);
HX_EXPORT int capfile_get_clipped(const capfile_t* w);
HX_EXPORT double capfile_clip_fraction(const capfile_t* w);
HX_EXPORT double capfile_get_clip_fraction(const capfile_t* w);
HX_EXPORT int capfile_add_keyword(capfile_t* w, const char* tag, char code, const void* values, size_t count);
HX_EXPORT int capfile_close(capfile_t* w);
// What the close of a BLUE capture cannot write because its stream cannot
// seek (a pipe, a FIFO), as a mask of the flags below: a data size other than
// the one written at open, keywords added to the main header since, an
// extended header. 0 for every other capture.
#define CAPFILE_UNFINALISED_DATA_SIZE 1
#define CAPFILE_UNFINALISED_KEYWORDS 2
#define CAPFILE_UNFINALISED_EXTENDED 4
HX_EXPORT int capfile_get_unfinalisable(const capfile_t* w);
HX_EXPORT int capfile_destroy(capfile_t* w);

// ---- BLUE header and keywords -----------------------------------------------------------

HX_EXPORT int wfm_blue_write_hcb(FILE* stream, int sample_type, int big_endian, uint64_t total, int detached,
                                 double fs, double fc, double data_start, double t0);
HX_EXPORT int write_blue_header(const char* path, int sample_type, int big_endian, uint64_t total, int detached,
                                double fs, double fc, double data_start, double t0);

// A decoded extended-header keyword; `values` (host order) belongs to the caller (free()).
typedef struct {
    char tag[256];
    char type;
    size_t elem_size;
    size_t count;
    void* values;
} wfm_kw_t;

HX_EXPORT size_t wfm_kw_elem_size(char code);
// Bytes of one entry, or -1 when it would not fit the entry's 32-bit length.
HX_EXPORT int64_t wfm_kw_entry_size(size_t tag_len, uint64_t value_bytes);
HX_EXPORT size_t wfm_kw_encode(void* dst, size_t room, const char* tag, char code, const void* values,
                               size_t count, int big_endian);
HX_EXPORT int wfm_kw_decode(const void* entry, size_t room, int big_endian, wfm_kw_t* out, size_t* entry_size);
HX_EXPORT int wfm_kw_check_standard(const char* tag, char code, const char* value, size_t len);

// ---- composition helpers and SigMF metadata ----------------------------------------------

// One element of a composed signal (filled by the waveform generator).
typedef struct {
    const void* signals;  // n_signals descriptors of WFM_SIGNAL_BYTES each
    uint64_t n_signals;
    double fs;
    uint64_t length;
    uint64_t tail;
    uint32_t flags;  // WFM_RANDOM_*
    uint32_t reserved0;
    uint64_t length_max;
    uint64_t tail_max;
    uint64_t repeat;  // 0 counts as 1
    uint64_t lead;
    uint64_t lead_max;
    uint64_t reserved1;
} wfm_segment_t;

enum { WFM_RANDOM_LENGTH = 0x10, WFM_RANDOM_TAIL = 0x20, WFM_RANDOM_LEAD = 0x40 };
enum { WFM_SIGNAL_BYTES = 280 };

// One laid-out repetition of a segment: the burst covers
// offset + lead .. offset + lead + length - 1.
typedef struct {
    uint64_t segment, repetition, offset, lead, length, tail;
} wfm_span_t;

HX_EXPORT double wfm_draw_range(uint32_t seed, uint32_t stream, uint64_t repetition, uint64_t segment,
                                uint64_t extra, uint32_t field, double lo, double hi);
HX_EXPORT uint64_t wfm_draw_samples(uint32_t seed, uint32_t stream, uint64_t repetition, uint64_t segment,
                                    uint32_t field, uint64_t lo, uint64_t hi);
HX_EXPORT uint64_t wfm_compose_spans(const wfm_segment_t* segments, size_t n_segments, wfm_span_t* spans,
                                     uint64_t cap);
HX_EXPORT char* wfm_sigmf_meta_json(int sample_type, int big_endian, const wfm_segment_t* segments,
                                    size_t n_segments, double fs, double fc, double t0);
