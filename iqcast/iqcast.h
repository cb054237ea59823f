// Stream sink: converts complex float32 blocks to one of five complex wire
// types (gain, peak level, optional clip counting, the shared integer
// quantiser) and publishes each block as one frame on a publish endpoint.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "stream_core.h"

typedef struct wfm_stream_sink wfm_stream_sink_t;

// Wire types, in the order of their Python names.
enum { WFM_CF32 = 0, WFM_CF64 = 1, WFM_CI32 = 2, WFM_CI16 = 3, WFM_CI8 = 4, WFM_SINK_TYPES = 5 };

HX_EXPORT int wfm_stream_sink_available(void);
HX_EXPORT wfm_stream_sink_t* wfm_stream_sink_open(const char* endpoint, int index);
// Same, publishing on the durable work-queue family (one frame per message, no
// fragmentation: a block larger than the server's message limit is refused).
HX_EXPORT wfm_stream_sink_t* wfm_stream_sink_open_work_queue(const char* endpoint, int index);
// `samples`: n interleaved (I, Q) float32 pairs. 0 or a stream-layer code;
// -1 for a null sink, null samples with n > 0, or a staging buffer that
// cannot grow.
HX_EXPORT int wfm_stream_sink_send(wfm_stream_sink_t* sink, const float* samples, size_t n, double fs, double fc);
HX_EXPORT int wfm_stream_sink_send_eos(wfm_stream_sink_t* sink);
HX_EXPORT int wfm_stream_sink_drain(wfm_stream_sink_t* sink, int timeout_ms);
HX_EXPORT void wfm_stream_sink_close(wfm_stream_sink_t* sink);
HX_EXPORT void wfm_stream_sink_track_clipping(wfm_stream_sink_t* sink, int on);
HX_EXPORT void wfm_stream_sink_set_gain(wfm_stream_sink_t* sink, double gain);
HX_EXPORT double wfm_stream_sink_peak(const wfm_stream_sink_t* sink);
HX_EXPORT double wfm_stream_sink_clip_fraction(const wfm_stream_sink_t* sink);

#ifdef __cplusplus
struct wfm_stream_sink {
    hx_stream_ctx_t* ctx = nullptr;  // owned publish context
    bool work_queue = false;         // work-queue family instead of publish/subscribe
    int type = WFM_CF32;
    unsigned char* stage = nullptr;  // staging buffer, grown to what a block needs, never shrunk
    size_t stage_cap = 0;            // bytes
    float peak = 0.0f;               // largest |gained component| of the integer types
    uint64_t clip_count = 0;
    uint64_t components = 0;         // gained components of the integer types (two per sample)
    int track_clipping = 0;
    float gain = 1.0f;
};

// Whether the sink's wire type is an integer type.
inline bool wfm_sink_is_int(const wfm_stream_sink_t* s) { return s->type >= WFM_CI32; }
#endif
