// Telemetry sink: drains a telemetry ring and publishes its records as
// telemetry frames (kind 1, 16-byte records exactly as the ring stores them)
// on the subject "iq.<name>.TLM16". The caller decides when to pump.
#pragma once

#include <stdint.h>

#include "hx_tlm_core.h"
#include "stream_core.h"

typedef struct hx_tlm_sink hx_tlm_sink_t;

HX_EXPORT hx_tlm_sink_t* hx_tlm_sink_open(const char* endpoint);
// Publishes the records readable when the call starts, in frames of at most
// 512 records. Returns the records published by this call (saturated to the
// int32 range) or the first publish error (negative); -4 for a null sink or ring.
HX_EXPORT int32_t hx_tlm_sink_pump(hx_tlm_sink_t* sink, hx_tlm_t* tlm);
HX_EXPORT uint64_t hx_tlm_sink_sent(const hx_tlm_sink_t* sink);
HX_EXPORT void hx_tlm_sink_close(hx_tlm_sink_t* sink);
