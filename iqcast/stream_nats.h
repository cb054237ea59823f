// Bus mapping of the stream layer onto NATS (internal to the module).
#pragma once

#include "stream_core.h"

// A connected, set-up context (owned by the caller, released with
// nats_ctx_destroy and then delete), or null.
hx_stream_ctx* nats_ctx_create(int family, const char* endpoint, int kind, uint16_t code);
// Releases the bus objects of the context (not the record).
void nats_ctx_destroy(hx_stream_ctx* ctx);

int nats_send_signal(hx_stream_ctx* ctx, const hx_frame_header_t* header, const void* payload, size_t len);
int nats_send_raw(hx_stream_ctx* ctx, const void* bytes, size_t len);
int nats_recv_signal(hx_stream_ctx* ctx, hx_msg_t** msg, hx_frame_header_t* header_out);
int nats_recv_raw(hx_stream_ctx* ctx, hx_msg_t** msg, size_t* len);
int nats_set_recv_timeout(hx_stream_ctx* ctx, int ms);
int nats_drain(hx_stream_ctx* ctx, int timeout_ms);
int nats_flush(hx_stream_ctx* ctx, int timeout_ms);

// Storage-1 side of the message accessors.
const void* nats_msg_data(const hx_msg_t* msg);
size_t nats_msg_size(const hx_msg_t* msg);
void nats_msg_free(hx_msg_t* msg);
int nats_msg_ack(hx_msg_t* msg);
