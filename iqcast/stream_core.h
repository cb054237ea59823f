// Stream layer: self-describing frames ("HXSTREAM" header, optional fragment
// extension, payload), sample-type codes, the six endpoint families and the
// received-message record. The bus mapping lives in stream_nats.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "clib_common.h"

// Status codes of the stream layer (texts: hx_strerror).
enum {
    // Success is zero and each other status is negative. The numbers reach Python callers as plain
    // ints through StreamSink.send, so existing values must not be renumbered.
    HX_STREAM_OK = 0,
    HX_STREAM_EINIT = -1,
    HX_STREAM_ESEND = -2,
    HX_STREAM_ERECV = -3,
    HX_STREAM_EINVAL = -4,
    HX_STREAM_ETIMEOUT = -5,
    HX_STREAM_ENOMEM = -6,
    HX_STREAM_ETOOBIG = -7,
    HX_STREAM_EINTR = -8,
    HX_STREAM_ECLOSED = -9,
    HX_STREAM_EOS = -10,
};

// Two ASCII letters, the first in the low byte.
#define HX_CODE(a, b) ((uint16_t)((uint8_t)(a) | ((uint16_t)(uint8_t)(b) << 8)))
// For example 'C' is 0x43 and 'F' is 0x46, so HX_CF is 0x4643; stored low byte first, it reads
// "CF" in a frame. Swapping the letters gives another code: HX_CI and HX_SI differ, as would "IC".
enum {
    HX_CF = HX_CODE('C', 'F'), HX_CD = HX_CODE('C', 'D'), HX_CL = HX_CODE('C', 'L'),
    HX_CI = HX_CODE('C', 'I'), HX_CB = HX_CODE('C', 'B'), HX_SF = HX_CODE('S', 'F'),
    HX_SD = HX_CODE('S', 'D'), HX_SL = HX_CODE('S', 'L'), HX_SI = HX_CODE('S', 'I'),
    HX_SB = HX_CODE('S', 'B'),
};

// The kind is written into each frame header, so these values are part of the wire format.
enum { HX_KIND_SAMPLES = 0, HX_KIND_TLM = 1, HX_KIND_EOS = 2 };
enum { HX_FAM_PUB = 0, HX_FAM_SUB = 1, HX_FAM_PUSH = 2, HX_FAM_PULL = 3, HX_FAM_REQ = 4, HX_FAM_REP = 5 };
// The version must match exactly when a frame is parsed. HX_FLAG_FRAGMENT is a bit in the header's
// flags.
enum { HX_FRAME_VERSION = 2, HX_FLAG_FRAGMENT = 1, HX_TLM_RECORD_BYTES = 16 };

// Copied byte for byte between memory and messages, so order and widths are the wire format. The
// fields up to payload_bytes fill 24 bytes and the five 8-byte fields follow on their natural
// boundary: 24 + 40 = 64, with no padding.
typedef struct hx_frame_header {
    char magic[8];  // "HXSTREAM"
    char rep[4];    // "EEEI"
    // Zero for telemetry and end-of-stream frames.
    uint16_t sample_type;
    uint16_t kind;
    uint16_t version;
    uint16_t flags;
    // Bytes after the header and, if there is one, after the fragment extension; neither of them
    // is counted.
    uint32_t payload_bytes;
    // Counts the frames of one sending context from 0.
    uint64_t seq;
    // Nanoseconds since the Unix epoch from the sender's wall clock, unless the sender set a value
    // of its own.
    uint64_t timestamp_ns;
    double fs;
    double fc;
    // Whole elements: complex samples for the complex codes, records for telemetry.
    uint64_t num_samples;
} hx_frame_header_t;

// Lies directly behind the header when HX_FLAG_FRAGMENT is set. Two 4-byte and two 8-byte fields
// make 24 bytes without padding.
typedef struct hx_frag_ext {
    uint32_t frag_index;
    uint32_t frag_count;
    uint64_t total_bytes;
    uint64_t frag_offset;
} hx_frag_ext_t;

#ifdef __cplusplus
// A compiler that pads the structs differently stops here instead of producing frames that other
// programs cannot read.
static_assert(sizeof(hx_frame_header_t) == 64, "frame header is 64 bytes");
static_assert(sizeof(hx_frag_ext_t) == 24, "fragment extension is 24 bytes");
#endif
// 88 is the 64-byte header plus the 24-byte extension; these must change together with the
// structs.
enum { HX_HEADER_BYTES = 64, HX_FRAGMENT_HEADER_BYTES = 88 };

// C callers see both types as opaque and work through pointers; the definitions further down are
// for C++ only.
typedef struct hx_stream_ctx hx_stream_ctx_t;
typedef struct hx_msg hx_msg_t;

// ---- utilities ----
HX_EXPORT uint64_t hx_get_timestamp_ns(void);
// Bytes per whole element, 0 for an unknown code.
HX_EXPORT size_t hx_sample_size(uint16_t code);
HX_EXPORT int hx_sample_type_is_valid(uint16_t code);
HX_EXPORT const char* hx_sample_type_str(uint16_t code);
HX_EXPORT size_t hx_element_size(int kind, uint16_t code);
HX_EXPORT const char* hx_host_rep(void);
// Applies to the next frame built on the context, whatever its kind.
HX_EXPORT void hx_ctx_set_timestamp_ns(hx_stream_ctx_t* ctx, uint64_t ns);
HX_EXPORT const char* hx_strerror(int code);
// Here n counts complex samples, so twice as many components are read; null data or n of 0 gives
// 0.
HX_EXPORT double hx_mean_power(uint16_t code, const void* data, size_t n);
HX_EXPORT double hx_msg_mean_power(const hx_msg_t* msg);
// All output pointers are required, the extension ones included, even when no fragment is
// expected.
HX_EXPORT int hx_frame_parse(const void* data, size_t len, hx_frame_header_t* header_out, hx_frag_ext_t* ext_out,
                             int* has_ext_out, const void** payload_out, size_t* payload_len_out);

// ---- received messages ----
HX_EXPORT const void* hx_msg_data(const hx_msg_t* msg);
HX_EXPORT size_t hx_msg_size(const hx_msg_t* msg);
HX_EXPORT uint64_t hx_msg_num_samples(const hx_msg_t* msg);
HX_EXPORT uint16_t hx_msg_sample_type(const hx_msg_t* msg);
HX_EXPORT int hx_msg_kind(const hx_msg_t* msg);
// Does not free the message; hx_msg_free is still needed afterwards.
HX_EXPORT int hx_msg_ack(hx_msg_t* msg);
HX_EXPORT void hx_msg_free(hx_msg_t* msg);

// ---- endpoint families ----
#define HX_DECLARE_SENDS(fam)                                                                         \
    HX_EXPORT int hx_##fam##_send_cf32(hx_stream_ctx_t* ctx, const void* data, size_t n, double fs, double fc); \
    HX_EXPORT int hx_##fam##_send_cf64(hx_stream_ctx_t* ctx, const void* data, size_t n, double fs, double fc); \
    HX_EXPORT int hx_##fam##_send_ci32(hx_stream_ctx_t* ctx, const void* data, size_t n, double fs, double fc); \
    HX_EXPORT int hx_##fam##_send_ci16(hx_stream_ctx_t* ctx, const void* data, size_t n, double fs, double fc); \
    HX_EXPORT int hx_##fam##_send_ci8(hx_stream_ctx_t* ctx, const void* data, size_t n, double fs, double fc);

// Null when the code is unknown or the endpoint is null. A context is released once, through the
// destroy function of its family.
HX_EXPORT hx_stream_ctx_t* hx_pub_create(const char* endpoint, uint16_t code);
HX_EXPORT hx_stream_ctx_t* hx_pub_create_tlm(const char* endpoint);
HX_DECLARE_SENDS(pub)
HX_EXPORT int hx_pub_send_tlm16(hx_stream_ctx_t* ctx, const void* records, size_t n, double fs, double fc);
// To be sent before hx_stream_drain, as a draining context reports HX_STREAM_ECLOSED.
HX_EXPORT int hx_pub_send_eos(hx_stream_ctx_t* ctx);
HX_EXPORT int hx_pub_flush(hx_stream_ctx_t* ctx, int timeout_ms);
HX_EXPORT void hx_pub_destroy(hx_stream_ctx_t* ctx);

HX_EXPORT hx_stream_ctx_t* hx_sub_create(const char* endpoint);
// A message handed out in msg belongs to the caller, who releases it with hx_msg_free. On entry
// *msg is overwritten with null, so free an earlier message first.
HX_EXPORT int hx_sub_recv(hx_stream_ctx_t* ctx, hx_msg_t** msg, hx_frame_header_t* header_out);
HX_EXPORT int hx_sub_set_timeout(hx_stream_ctx_t* ctx, int ms);
HX_EXPORT void hx_sub_destroy(hx_stream_ctx_t* ctx);

HX_EXPORT hx_stream_ctx_t* hx_push_create(const char* endpoint, uint16_t code);
HX_DECLARE_SENDS(push)
HX_EXPORT void hx_push_destroy(hx_stream_ctx_t* ctx);

HX_EXPORT hx_stream_ctx_t* hx_pull_create(const char* endpoint);
HX_EXPORT int hx_pull_recv(hx_stream_ctx_t* ctx, hx_msg_t** msg, hx_frame_header_t* header_out);
HX_EXPORT int hx_pull_set_timeout(hx_stream_ctx_t* ctx, int ms);
HX_EXPORT void hx_pull_destroy(hx_stream_ctx_t* ctx);

HX_EXPORT hx_stream_ctx_t* hx_req_create(const char* endpoint);
// Sends the bytes as they are, without a frame header; the typed sends below add one.
HX_EXPORT int hx_req_send(hx_stream_ctx_t* ctx, const void* bytes, size_t len);
HX_DECLARE_SENDS(req)
HX_EXPORT int hx_req_recv(hx_stream_ctx_t* ctx, hx_msg_t** msg, size_t* len);
HX_EXPORT int hx_req_recv_signal(hx_stream_ctx_t* ctx, hx_msg_t** msg, hx_frame_header_t* header_out);
HX_EXPORT int hx_req_set_timeout(hx_stream_ctx_t* ctx, int ms);
HX_EXPORT void hx_req_destroy(hx_stream_ctx_t* ctx);

HX_EXPORT hx_stream_ctx_t* hx_rep_create(const char* endpoint);
HX_EXPORT int hx_rep_send(hx_stream_ctx_t* ctx, const void* bytes, size_t len);
HX_DECLARE_SENDS(rep)
HX_EXPORT int hx_rep_recv(hx_stream_ctx_t* ctx, hx_msg_t** msg, size_t* len);
// Meant for framed requests; hx_rep_recv gives the plain bytes and their length.
HX_EXPORT int hx_rep_recv_signal(hx_stream_ctx_t* ctx, hx_msg_t** msg, hx_frame_header_t* header_out);
HX_EXPORT int hx_rep_set_timeout(hx_stream_ctx_t* ctx, int ms);
HX_EXPORT void hx_rep_destroy(hx_stream_ctx_t* ctx);

HX_EXPORT int hx_stream_drain(hx_stream_ctx_t* ctx, int timeout_ms);

// ---- interrupt hooks (the flag and signal forwarding of hx_interrupt) ----
HX_EXPORT void hx_stream_interrupt(void);
HX_EXPORT void hx_stream_resume(void);
HX_EXPORT int hx_stream_interrupted(void);
HX_EXPORT void hx_stream_set_interrupt_latency_ms(uint32_t ms);
HX_EXPORT uint32_t hx_stream_interrupt_latency_ms(void);
HX_EXPORT int hx_stream_interrupt_on_signal(int sig);
HX_EXPORT int hx_stream_restore_signal(int sig);

#ifdef __cplusplus
#include <string>

// The client library's own handle types (declared exactly as its header does).
typedef struct __natsConnection natsConnection;
typedef struct __natsSubscription natsSubscription;
typedef struct __natsMsg natsMsg;
typedef struct __jsCtx jsCtx;

// Endpoint context: shared by the frame layer (stream_core) and the bus
// mapping (stream_nats).
struct hx_stream_ctx {
    // Fixed at creation and compared on each framed send, so sample data cannot go out on a
    // telemetry context or the reverse.
    int kind = HX_KIND_SAMPLES;
    uint16_t code = 0;
    int family = HX_FAM_PUB;
    std::string name;
    natsConnection* nc = nullptr;
    natsSubscription* sub = nullptr;
    jsCtx* js = nullptr;
    char* inbox = nullptr;           // request: reply subject of our requests
    std::string reply;               // reply: reply subject of the last request
    bool has_reply = false;
    int64_t timeout_ms = -1;         // receive timeout, negative = forever
    int64_t max_payload = 0;         // server limit read at connect
    // Number of the next frame; fill_header stores it and then counts up. Neither this nor the
    // override below is locked in the frame layer.
    uint64_t seq = 0;
    // Meaningful only while ts_set is true; fill_header clears the flag after one use.
    uint64_t ts_override = 0;
    bool ts_set = false;
    natsMsg* pending = nullptr;      // a message that cut a reassembly short, received next
    hx::avec<unsigned char> sendbuf;  // reused message buffer for sends
    std::string subject;             // reused subject text of sends
};

// Received message.
struct hx_msg {
    // Decides who owns the payload and how it is read, acknowledged and freed, so it must agree
    // with which of nm and buf is filled.
    int storage = 1;  // 1: transport message held, 2: owned reassembly buffer
    int kind = 0;
    uint16_t code = HX_CD;
    // Together with code this sets how many bytes hx_msg_mean_power reads, so it must not exceed
    // what the payload holds.
    uint64_t num_samples = 0;
    size_t offset = 0;
    natsMsg* nm = nullptr;
    // Used when storage is 2; hx_msg_free releases it with free, so it must not come from new.
    unsigned char* buf = nullptr;
    size_t buf_size = 0;
    bool from_work_queue = false;  // only these can be acknowledged
};
#endif
