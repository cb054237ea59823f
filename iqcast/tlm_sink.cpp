// Telemetry sink (see tlm_sink.h).
#include "tlm_sink.h"

#include <algorithm>
#include <climits>

namespace {
constexpr size_t kBatch = 512;  // records per frame
}

struct hx_tlm_sink {
    hx_stream_ctx_t* ctx = nullptr;  // owned telemetry publish context
    uint64_t sent = 0;               // records published over the sink's life
};

hx_tlm_sink_t* hx_tlm_sink_open(const char* endpoint)
{
    auto s = hx::try_make<hx_tlm_sink_t>();
    if (!s) return nullptr;
    s->ctx = hx_pub_create_tlm(endpoint);
    return s->ctx ? s.release() : nullptr;
}

int32_t hx_tlm_sink_pump(hx_tlm_sink_t* s, hx_tlm_t* tlm)
{
    if (!s || !tlm) return HX_STREAM_EINVAL;
    // Only what is there now: a producer faster than the bus must not keep
    // one call running forever. Later records go to the next call.
    uint64_t budget = hx_tlm_avail(tlm);
    uint64_t total = 0;
    hx_tlm_record_t buf[kBatch];
    while (budget > 0) {
        size_t want = size_t(std::min<uint64_t>(budget, kBatch));
        size_t got = hx_tlm_read(tlm, want, buf, kBatch);
        if (got == 0) break;
        // A failed batch is already taken from the ring and is lost.
        int rc = hx_pub_send_tlm16(s->ctx, buf, got, 0.0, 0.0);
        if (rc != 0) return rc;
        s->sent += got;
        total += got;
        budget -= got;
    }
    return int32_t(std::min<uint64_t>(total, INT32_MAX));
}

uint64_t hx_tlm_sink_sent(const hx_tlm_sink_t* s) { return s ? s->sent : 0; }

void hx_tlm_sink_close(hx_tlm_sink_t* s)
{
    if (!s) return;
    hx_pub_destroy(s->ctx);
    delete s;
}
