// Stream sink (see iqcast.h).
#include "iqcast.h"

#include <cstdlib>

#include "hx_quant.h"

namespace {

// Turns complex float32 blocks into one of five wire types and sends each block as a frame.
// Opening range-checks the type index once, and that index then selects the frame code, sample
// size, send function and conversion kind, so the tables must keep the WFM_ order. A send either
// passes the caller's samples straight on or converts them into a staging buffer that the sink
// reuses and frees on close. Integer types also accumulate peak and clip totals across sends.
constexpr uint16_t kCode[WFM_SINK_TYPES] = {HX_CF, HX_CD, HX_CL, HX_CI, HX_CB};
constexpr size_t kSampleBytes[WFM_SINK_TYPES] = {8, 16, 8, 4, 2};

using SendFn = int (*)(hx_stream_ctx_t*, const void*, size_t, double, double);
constexpr SendFn kSend[WFM_SINK_TYPES] = {hx_pub_send_cf32, hx_pub_send_cf64, hx_pub_send_ci32, hx_pub_send_ci16,
                                         hx_pub_send_ci8};
constexpr SendFn kQueueSend[WFM_SINK_TYPES] = {hx_push_send_cf32, hx_push_send_cf64, hx_push_send_ci32,
                                              hx_push_send_ci16, hx_push_send_ci8};

SendFn send_of(const wfm_stream_sink_t* s) { return (s->work_queue ? kQueueSend : kSend)[s->type]; }

wfm_stream_sink_t* open_sink(const char* endpoint, int index, bool work_queue)
{
    if (index < 0 || index >= WFM_SINK_TYPES) return nullptr;
    auto s = hx::try_make<wfm_stream_sink_t>();
    if (!s) return nullptr;
    s->type = index;
    s->work_queue = work_queue;
    s->ctx = work_queue ? hx_push_create(endpoint, kCode[index]) : hx_pub_create(endpoint, kCode[index]);
    if (!s->ctx) return nullptr;
    return s.release();
}

// Room for `bytes` in the staging buffer (grown to exactly that, never shrunk).
bool stage_room(wfm_stream_sink_t* s, size_t bytes)
{
    if (bytes <= s->stage_cap) return true;
    // If this fails the old block is still valid, so stage and stage_cap stay as they were and
    // close can still free it.
    void* p = std::realloc(s->stage, bytes);  // bytes > 0 here: never the freeing form
    if (!p) return false;
    s->stage = static_cast<unsigned char*>(p);
    s->stage_cap = bytes;
    return true;
}

}  // namespace

int wfm_stream_sink_available(void) { return 1; }

wfm_stream_sink_t* wfm_stream_sink_open(const char* endpoint, int index) { return open_sink(endpoint, index, false); }

wfm_stream_sink_t* wfm_stream_sink_open_work_queue(const char* endpoint, int index)
{
    return open_sink(endpoint, index, true);
}

int wfm_stream_sink_send(wfm_stream_sink_t* s, const float* samples, size_t n, double fs, double fc)
{
    if (!s || (!samples && n > 0)) return -1;
    // An empty block is refused by the frame layer; nothing to stage.
    if (n == 0) return HX_STREAM_EINVAL;
    // Samples already in wire format at unity gain need no conversion or copy; any other gain goes
    // through staging.
    if (s->type == WFM_CF32 && s->gain == 1.0f) return send_of(s)(s->ctx, samples, n, fs, fc);
    size_t bytes;
    // Sixteen-byte CF64 samples reach 2^32 bytes at n = 2^28, which the next check refuses.
    if (!hx::mul_ok(n, kSampleBytes[s->type], &bytes)) return -1;
    // The frame's 32-bit size field refuses this anyway: do not stage it first.
    if (bytes > UINT32_MAX) return HX_STREAM_ETOOBIG;
    if (!stage_room(s, bytes)) return -1;
    const auto kind = static_cast<hx::quant::Kind>(s->type);
    if (wfm_sink_is_int(s)) {
        // Seeding with the stored peak carries the maximum across blocks, while clips start at 0
        // and are added on.
        hx::quant::Stats st{s->peak, 0};
        hx::quant::convert(samples, n, s->gain, kind, false, false, s->track_clipping != 0, s->stage, st);
        s->peak = st.peak;
        s->clip_count += st.clips;
        // Totals are updated before the send, so a block whose send fails still counts.
        s->components += 2 * uint64_t(n);
    } else {
        hx::quant::Stats unused;  // float wire types keep no level statistics
        hx::quant::convert(samples, n, s->gain, kind, false, false, false, s->stage, unused);
    }
    return send_of(s)(s->ctx, s->stage, n, fs, fc);
}

int wfm_stream_sink_send_eos(wfm_stream_sink_t* s) { return s && s->ctx ? hx_pub_send_eos(s->ctx) : 0; }

int wfm_stream_sink_drain(wfm_stream_sink_t* s, int timeout_ms)
{
    return s && s->ctx ? hx_stream_drain(s->ctx, timeout_ms) : 0;
}

void wfm_stream_sink_close(wfm_stream_sink_t* s)
{
    if (!s) return;
    hx_pub_destroy(s->ctx);
    // Still null if nothing was ever staged, which free accepts.
    std::free(s->stage);
    delete s;
}

void wfm_stream_sink_track_clipping(wfm_stream_sink_t* s, int on)
{
    if (s) s->track_clipping = on ? 1 : 0;
}

void wfm_stream_sink_set_gain(wfm_stream_sink_t* s, double gain)
{
    // A gain of 1.0 converts exactly, which restores the direct CF32 path.
    if (s) s->gain = static_cast<float>(gain);
}

double wfm_stream_sink_peak(const wfm_stream_sink_t* s) { return s ? double(s->peak) : 0.0; }

double wfm_stream_sink_clip_fraction(const wfm_stream_sink_t* s)
{
    // Avoids 0/0 before the first integer block; float sinks stay at 0. For example, 5 clips in
    // 1000 samples give 5 / 2000 = 0.0025.
    if (!s || s->components == 0) return 0.0;
    return double(s->clip_count) / double(s->components);
}
