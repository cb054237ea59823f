// Frames, sample-type codes, endpoint families and received messages.
#include "stream_core.h"

#include <time.h>

#include <cstring>

#include "hx_interrupt.h"
#include "stream_nats.h"

namespace {

// Bytes is the size of one whole element: for the complex codes that covers both components, so
// HX_CI is 4, two int16 values.
struct CodeInfo {
    uint16_t code;
    size_t bytes;
    const char* name;
};
// Single source for validity, size and text of a code. The five real codes have sizes and count as
// valid, yet their text is "UNKNOWN". A new complex code also needs a case in hx_mean_power, or
// its power reads as 0.
constexpr CodeInfo kCodes[] = {
    {HX_CF, 8, "CF32"},    {HX_CD, 16, "CF64"},   {HX_CL, 8, "CI32"},    {HX_CI, 4, "CI16"},
    {HX_CB, 2, "CI8"},     {HX_SF, 4, "UNKNOWN"}, {HX_SD, 8, "UNKNOWN"}, {HX_SL, 4, "UNKNOWN"},
    {HX_SI, 2, "UNKNOWN"}, {HX_SB, 1, "UNKNOWN"},
};

// Null for a code outside the table; the public lookups turn that into 0 or "UNKNOWN".
const CodeInfo* code_info(uint16_t code)
{
    for (const CodeInfo& c : kCodes)
        if (c.code == code) return &c;
    return nullptr;
}

// Eight characters with no terminator, so it is copied and compared by length and never as a C
// string.
constexpr char kMagic[8] = {'H', 'X', 'S', 'T', 'R', 'E', 'A', 'M'};

// Sets each header field, so callers may pass an uninitialised header; a field added to the struct
// must be set here too. It also uses up context state, a sequence number and any timestamp
// override, so it is to be called once per frame and after the arguments have been checked.
void fill_header(hx_stream_ctx* ctx, hx_frame_header_t& h, uint16_t sample_type, int kind, uint32_t payload_bytes,
                 double fs, double fc, uint64_t n)
{
    std::memcpy(h.magic, kMagic, 8);
    std::memcpy(h.rep, hx_host_rep(), 4);
    h.sample_type = sample_type;
    h.kind = uint16_t(kind);
    h.version = HX_FRAME_VERSION;
    h.flags = 0;
    h.payload_bytes = payload_bytes;
    // The first frame of a context gets 0. Sample, telemetry and end-of-stream frames draw on the
    // same counter, and the number is taken before the transport is called.
    h.seq = ctx->seq++;
    // An override holds for one frame: it is cleared as it is used, and the next frame takes the
    // clock again.
    if (ctx->ts_set) {
        h.timestamp_ns = ctx->ts_override;
        ctx->ts_set = false;
    } else {
        h.timestamp_ns = hx_get_timestamp_ns();
    }
    h.fs = fs;
    h.fc = fc;
    h.num_samples = n;
}

// One framed send. A sample function needs a sample context and the telemetry
// function a telemetry context: the element size of the frame (and so the
// bytes read from `data`) is that of the function's own buffer layout.
int send_frame(hx_stream_ctx* ctx, int kind, uint16_t code, const void* data, size_t n, double fs, double fc)
{
    // An empty block is refused here, before a sequence number or timestamp override is used up.
    if (!ctx || !data || n == 0 || ctx->kind != kind) return HX_STREAM_EINVAL;
    // For telemetry the code is ignored and the size is the fixed 16 bytes of a record; for
    // samples an unlisted code gives 0.
    size_t e = hx_element_size(kind, code);
    if (e == 0) return HX_STREAM_EINVAL;
    size_t bytes;
    // The header stores the payload size in 32 bits. 536870911 CF32 samples make 4294967288 bytes
    // and fit; one more makes 4294967296 and is refused. The overflow check comes first because
    // bytes is meaningful only when it succeeds.
    if (!hx::mul_ok(n, e, &bytes) || bytes > UINT32_MAX) return HX_STREAM_ETOOBIG;
    hx_frame_header_t h;
    // Telemetry frames carry sample type 0, since their layout follows from the kind.
    fill_header(ctx, h, kind == HX_KIND_SAMPLES ? code : 0, kind, uint32_t(bytes), fs, fc, n);
    return nats_send_signal(ctx, &h, data, bytes);
}

// Mean of I² + Q² per complex sample: the sum runs over 2n components but is divided by n. An
// int16 sample (32767, 0) gives 1.0 and (32767, 32767) gives 2.0. The caller must keep n above
// zero.
template <class T>
double power_of(const unsigned char* p, size_t n, double scale)
{
    double acc = 0.0;
    for (size_t i = 0; i < 2 * n; ++i) {
        T v;
        std::memcpy(&v, p + i * sizeof(T), sizeof(T));  // payloads need not be aligned
        // Scaling is by the largest positive value, so the most negative integer comes out
        // slightly beyond -1.
        double x = double(v) / scale;
        acc += x * x;
    }
    return acc / double(n);
}

// Common entry of the create functions of the six families; a null endpoint gives a null context
// without reaching the bus layer.
hx_stream_ctx_t* create(int family, const char* endpoint, int kind, uint16_t code)
{
    if (!endpoint) return nullptr;
    return nats_ctx_create(family, endpoint, kind, code);
}

void destroy(hx_stream_ctx_t* ctx)
{
    if (!ctx) return;
    // The bus layer goes first because its handles are members of the context that the next line
    // deletes. The context must therefore have been allocated with new.
    nats_ctx_destroy(ctx);
    delete ctx;
}

int set_timeout(hx_stream_ctx_t* ctx, int ms) { return ctx ? nats_set_recv_timeout(ctx, ms) : HX_STREAM_EINVAL; }

int recv_signal(hx_stream_ctx_t* ctx, hx_msg_t** msg, hx_frame_header_t* header_out)
{
    // The checks come before the output is cleared, so a call with bad arguments leaves the
    // caller's variables alone. After that, the caller's old message pointer is overwritten and
    // not freed.
    if (!ctx || !msg) return HX_STREAM_EINVAL;
    *msg = nullptr;
    return nats_recv_signal(ctx, msg, header_out);
}

int recv_raw(hx_stream_ctx_t* ctx, hx_msg_t** msg, size_t* len)
{
    // As in recv_signal, but the message is taken as plain bytes with a length, and no frame
    // header is asked for.
    if (!ctx || !msg || !len) return HX_STREAM_EINVAL;
    *msg = nullptr;
    *len = 0;
    return nats_recv_raw(ctx, msg, len);
}

int send_raw(hx_stream_ctx_t* ctx, const void* bytes, size_t len)
{
    // Null bytes are accepted with length 0, so an empty raw message can be sent. Raw sends add no
    // frame header and use no sequence number.
    if (!ctx || (!bytes && len)) return HX_STREAM_EINVAL;
    return nats_send_raw(ctx, bytes, len);
}

}  // namespace

// ---- utilities ---------------------------------------------------------------------------

uint64_t hx_get_timestamp_ns(void)
{
    // Wall-clock time, which can be set back, so timestamps need not increase from frame to frame;
    // seq gives the order.
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // The seconds are widened before the multiplication to keep it in 64 bits: 1 s and 500 ns give
    // 1000000500.
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

size_t hx_sample_size(uint16_t code)
{
    const CodeInfo* c = code_info(code);
    // 0 doubles as the error value that send_frame and hx_frame_parse test for.
    return c ? c->bytes : 0;
}

// Valid means listed in kCodes, so the real codes pass as well and a publisher can be created with
// one.
int hx_sample_type_is_valid(uint16_t code) { return code_info(code) ? 1 : 0; }

const char* hx_sample_type_str(uint16_t code)
{
    const CodeInfo* c = code_info(code);
    return c ? c->name : "UNKNOWN";
}

size_t hx_element_size(int kind, uint16_t code)
{
    // An end-of-stream kind gives 0 like an unknown one, so send_frame cannot build such a frame
    // and hx_frame_parse handles it in a branch of its own.
    if (kind == HX_KIND_SAMPLES) return hx_sample_size(code);
    if (kind == HX_KIND_TLM) return HX_TLM_RECORD_BYTES;
    return 0;
}

// Written into each header and demanded by hx_frame_parse, so a frame with another marker is
// refused and never converted.
const char* hx_host_rep(void) { return "EEEI"; }

void hx_ctx_set_timestamp_ns(hx_stream_ctx_t* ctx, uint64_t ns)
{
    if (!ctx) return;
    // The separate flag lets 0 be used as an override. A second call before the next frame
    // replaces the first value.
    ctx->ts_override = ns;
    ctx->ts_set = true;
}

const char* hx_strerror(int code)
{
    // The texts are literals and must not be freed. A status code added to the enum needs a case
    // here, or it reads "Unknown error".
    switch (code) {
    case HX_STREAM_OK: return "Success";
    case HX_STREAM_EINIT: return "Initialization error";
    case HX_STREAM_ESEND: return "Send error";
    case HX_STREAM_ERECV: return "Receive error";
    case HX_STREAM_EINVAL: return "Invalid argument";
    case HX_STREAM_ETIMEOUT: return "Timeout";
    case HX_STREAM_ENOMEM: return "Memory allocation error";
    case HX_STREAM_ETOOBIG: return "Frame exceeds transport max_payload";
    case HX_STREAM_EINTR: return "Interrupted by hx_stream_interrupt";
    case HX_STREAM_ECLOSED: return "Context is draining or closed";
    case HX_STREAM_EOS: return "End of stream: the sender has finished";
    default: return "Unknown error";
    }
}

double hx_mean_power(uint16_t code, const void* data, size_t n)
{
    // The zero check also protects the division in power_of.
    if (!data || n == 0) return 0.0;
    auto p = static_cast<const unsigned char*>(data);
    // Integer types are scaled to full scale 1.0, so powers of different wire types can be
    // compared. The real codes fall to the default and give 0.
    switch (code) {
    case HX_CF: return power_of<float>(p, n, 1.0);
    case HX_CD: return power_of<double>(p, n, 1.0);
    case HX_CL: return power_of<int32_t>(p, n, 2147483647.0);
    case HX_CI: return power_of<int16_t>(p, n, 32767.0);
    case HX_CB: return power_of<int8_t>(p, n, 127.0);
    default: return 0.0;
    }
}

double hx_msg_mean_power(const hx_msg_t* msg)
{
    // Telemetry payloads are not I/Q pairs, so they give 0 and are not read.
    if (!msg || msg->kind != HX_KIND_SAMPLES) return 0.0;
    return hx_mean_power(msg->code, hx_msg_data(msg), msg->num_samples);
}

// Checks one complete message and splits it without copying the payload: payload_out points into
// data and is valid only as long as data is. The outputs are written after the last check, so a
// refused frame leaves them untouched.
int hx_frame_parse(const void* data, size_t len, hx_frame_header_t* header_out, hx_frag_ext_t* ext_out,
                   int* has_ext_out, const void** payload_out, size_t* payload_len_out)
{
    if (!data || !header_out || !ext_out || !has_ext_out || !payload_out || !payload_len_out) return HX_STREAM_EINVAL;
    // Must come before the header is copied, or a short message would be read past its end.
    if (len < HX_HEADER_BYTES) return HX_STREAM_EINVAL;
    auto p = static_cast<const unsigned char*>(data);
    hx_frame_header_t h;
    // Copied to a local because the message bytes need not be aligned for the 64-bit fields.
    std::memcpy(&h, p, sizeof h);
    // Flag values of 2 and up are refused because the fragment bit is the one flag defined; a new
    // flag needs this limit raised.
    if (std::memcmp(h.magic, kMagic, 8) != 0 || h.version != HX_FRAME_VERSION || h.flags >= 2 ||
        std::memcmp(h.rep, hx_host_rep(), 4) != 0)
        return HX_STREAM_EINVAL;
    const bool ext = (h.flags & HX_FLAG_FRAGMENT) != 0;
    // The payload starts at byte 64, or at byte 88 when the fragment extension sits between header
    // and payload. The length is checked again, as the first test covered only 64 bytes.
    const size_t hlen = ext ? HX_FRAGMENT_HEADER_BYTES : HX_HEADER_BYTES;
    if (len < hlen) return HX_STREAM_EINVAL;
    const size_t body = len - hlen;
    // The size must match exactly, so both cut-off messages and trailing bytes are refused. A
    // plain frame of 864 bytes must state 800.
    if (h.payload_bytes != body) return HX_STREAM_EINVAL;
    if (h.kind != HX_KIND_EOS) {
        size_t e = hx_element_size(h.kind, h.sample_type), bytes;
        // The sample count must account for the whole body: 800 bytes of CF32 need num_samples
        // 100. In a fragment the count therefore covers that fragment's own payload. An unknown
        // kind or code ends here through e == 0.
        if (e == 0 || !hx::mul_ok(size_t(h.num_samples), e, &bytes) || bytes != body) return HX_STREAM_EINVAL;
    } else if (body != 0 || h.num_samples != 0 || h.sample_type != 0) {
        // An end-of-stream frame has to be empty, with zero count and type, just as
        // hx_pub_send_eos builds it.
        return HX_STREAM_EINVAL;
    }
    *header_out = h;
    // Without the extension ext_out keeps its old contents, so has_ext_out has to be read first.
    if (ext) std::memcpy(ext_out, p + HX_HEADER_BYTES, sizeof(hx_frag_ext_t));
    *has_ext_out = ext ? 1 : 0;
    *payload_out = p + hlen;
    *payload_len_out = body;
    return HX_STREAM_OK;
}

// ---- received messages -------------------------------------------------------------------

const void* hx_msg_data(const hx_msg_t* msg)
{
    if (!msg) return nullptr;
    // Storage 2 means the payload was put together in a buffer of our own; otherwise the bytes
    // still belong to the held transport message. Either way hx_msg_free ends the life of the
    // pointer.
    return msg->storage == 2 ? msg->buf : nats_msg_data(msg);
}

size_t hx_msg_size(const hx_msg_t* msg)
{
    if (!msg) return 0;
    return msg->storage == 2 ? msg->buf_size : nats_msg_size(msg);
}

uint64_t hx_msg_num_samples(const hx_msg_t* msg) { return msg ? msg->num_samples : 0; }
// A null message reads as CF64, the same default that a new hx_msg has.
uint16_t hx_msg_sample_type(const hx_msg_t* msg) { return msg ? msg->code : uint16_t(HX_CD); }
int hx_msg_kind(const hx_msg_t* msg) { return msg ? msg->kind : 0; }

int hx_msg_ack(hx_msg_t* msg)
{
    if (!msg) return HX_STREAM_EINVAL;
    // A reassembled message no longer goes through the bus layer here, so acknowledging it just
    // reports success.
    return msg->storage == 2 ? HX_STREAM_OK : nats_msg_ack(msg);
}

void hx_msg_free(hx_msg_t* msg)
{
    if (!msg) return;
    // The reassembly buffer is released with free, so it must come from the malloc family, while
    // the record itself is a C++ object and needs delete.
    if (msg->storage == 2) std::free(msg->buf);
    else nats_msg_free(msg);
    delete msg;
}

// ---- endpoint families -------------------------------------------------------------------

#define HX_DEFINE_SENDS(fam)                                                                   \
    int hx_##fam##_send_cf32(hx_stream_ctx_t* c, const void* d, size_t n, double fs, double fc) \
    {                                                                                          \
        return send_frame(c, HX_KIND_SAMPLES, HX_CF, d, n, fs, fc);                            \
    }                                                                                          \
    int hx_##fam##_send_cf64(hx_stream_ctx_t* c, const void* d, size_t n, double fs, double fc) \
    {                                                                                          \
        return send_frame(c, HX_KIND_SAMPLES, HX_CD, d, n, fs, fc);                            \
    }                                                                                          \
    int hx_##fam##_send_ci32(hx_stream_ctx_t* c, const void* d, size_t n, double fs, double fc) \
    {                                                                                          \
        return send_frame(c, HX_KIND_SAMPLES, HX_CL, d, n, fs, fc);                            \
    }                                                                                          \
    int hx_##fam##_send_ci16(hx_stream_ctx_t* c, const void* d, size_t n, double fs, double fc) \
    {                                                                                          \
        return send_frame(c, HX_KIND_SAMPLES, HX_CI, d, n, fs, fc);                            \
    }                                                                                          \
    int hx_##fam##_send_ci8(hx_stream_ctx_t* c, const void* d, size_t n, double fs, double fc)  \
    {                                                                                          \
        return send_frame(c, HX_KIND_SAMPLES, HX_CB, d, n, fs, fc);                            \
    }

hx_stream_ctx_t* hx_pub_create(const char* endpoint, uint16_t code)
{
    // The code is checked before the endpoint is opened. Later frames take their type from the
    // send function called, not from this code.
    return hx_sample_type_is_valid(code) ? create(HX_FAM_PUB, endpoint, HX_KIND_SAMPLES, code) : nullptr;
}
// The telemetry kind makes the sample sends on this context return HX_STREAM_EINVAL;
// hx_pub_send_tlm16 is its data function.
hx_stream_ctx_t* hx_pub_create_tlm(const char* endpoint) { return create(HX_FAM_PUB, endpoint, HX_KIND_TLM, 0); }
// Expands to the five sample sends of the family, which differ only in the code given to
// send_frame and so in the element size read from the caller's buffer.
HX_DEFINE_SENDS(pub)
int hx_pub_send_tlm16(hx_stream_ctx_t* ctx, const void* records, size_t n, double fs, double fc)
{
    // Here n counts 16-byte records, not bytes.
    return send_frame(ctx, HX_KIND_TLM, 0, records, n, fs, fc);
}
int hx_pub_send_eos(hx_stream_ctx_t* ctx)
{
    // Built by hand because send_frame refuses null data and a zero count. There is no check of
    // the kind, so sample and telemetry publishers can both end their stream this way.
    if (!ctx) return HX_STREAM_EINVAL;
    hx_frame_header_t h;
    fill_header(ctx, h, 0, HX_KIND_EOS, 0, 0.0, 0.0, 0);
    return nats_send_signal(ctx, &h, nullptr, 0);
}
int hx_pub_flush(hx_stream_ctx_t* ctx, int timeout_ms) { return ctx ? nats_flush(ctx, timeout_ms) : HX_STREAM_EINVAL; }
void hx_pub_destroy(hx_stream_ctx_t* ctx) { destroy(ctx); }

// Receivers pass code 0, since the type of the data comes with each frame.
hx_stream_ctx_t* hx_sub_create(const char* endpoint) { return create(HX_FAM_SUB, endpoint, HX_KIND_SAMPLES, 0); }
int hx_sub_recv(hx_stream_ctx_t* ctx, hx_msg_t** msg, hx_frame_header_t* h) { return recv_signal(ctx, msg, h); }
int hx_sub_set_timeout(hx_stream_ctx_t* ctx, int ms) { return set_timeout(ctx, ms); }
void hx_sub_destroy(hx_stream_ctx_t* ctx) { destroy(ctx); }

hx_stream_ctx_t* hx_push_create(const char* endpoint, uint16_t code)
{
    return hx_sample_type_is_valid(code) ? create(HX_FAM_PUSH, endpoint, HX_KIND_SAMPLES, code) : nullptr;
}
HX_DEFINE_SENDS(push)
void hx_push_destroy(hx_stream_ctx_t* ctx) { destroy(ctx); }

hx_stream_ctx_t* hx_pull_create(const char* endpoint) { return create(HX_FAM_PULL, endpoint, HX_KIND_SAMPLES, 0); }
int hx_pull_recv(hx_stream_ctx_t* ctx, hx_msg_t** msg, hx_frame_header_t* h) { return recv_signal(ctx, msg, h); }
int hx_pull_set_timeout(hx_stream_ctx_t* ctx, int ms) { return set_timeout(ctx, ms); }
void hx_pull_destroy(hx_stream_ctx_t* ctx) { destroy(ctx); }

// Request contexts are of the sample kind, which is what lets the framed sends below work next to
// the raw hx_req_send.
hx_stream_ctx_t* hx_req_create(const char* endpoint) { return create(HX_FAM_REQ, endpoint, HX_KIND_SAMPLES, 0); }
int hx_req_send(hx_stream_ctx_t* ctx, const void* bytes, size_t len) { return send_raw(ctx, bytes, len); }
HX_DEFINE_SENDS(req)
int hx_req_recv(hx_stream_ctx_t* ctx, hx_msg_t** msg, size_t* len) { return recv_raw(ctx, msg, len); }
// The framed counterpart of hx_req_recv, for replies that were sent with one of the framed
// functions.
int hx_req_recv_signal(hx_stream_ctx_t* ctx, hx_msg_t** msg, hx_frame_header_t* h) { return recv_signal(ctx, msg, h); }
int hx_req_set_timeout(hx_stream_ctx_t* ctx, int ms) { return set_timeout(ctx, ms); }
void hx_req_destroy(hx_stream_ctx_t* ctx) { destroy(ctx); }

hx_stream_ctx_t* hx_rep_create(const char* endpoint) { return create(HX_FAM_REP, endpoint, HX_KIND_SAMPLES, 0); }
int hx_rep_send(hx_stream_ctx_t* ctx, const void* bytes, size_t len) { return send_raw(ctx, bytes, len); }
HX_DEFINE_SENDS(rep)
int hx_rep_recv(hx_stream_ctx_t* ctx, hx_msg_t** msg, size_t* len) { return recv_raw(ctx, msg, len); }
int hx_rep_recv_signal(hx_stream_ctx_t* ctx, hx_msg_t** msg, hx_frame_header_t* h) { return recv_signal(ctx, msg, h); }
int hx_rep_set_timeout(hx_stream_ctx_t* ctx, int ms) { return set_timeout(ctx, ms); }
void hx_rep_destroy(hx_stream_ctx_t* ctx) { destroy(ctx); }

// One drain serves the contexts of all six families; it does not free the context, so the family's
// destroy function is still needed afterwards.
int hx_stream_drain(hx_stream_ctx_t* ctx, int timeout_ms) { return ctx ? nats_drain(ctx, timeout_ms) : HX_STREAM_EINVAL; }

// ---- interrupt hooks ---------------------------------------------------------------------

void hx_stream_interrupt(void) { hx_interrupt(); }
// These hooks take no context: they act on the interrupt state as a whole and not on one endpoint.
void hx_stream_resume(void) { hx_resume(); }
int hx_stream_interrupted(void) { return hx_interrupted(); }
void hx_stream_set_interrupt_latency_ms(uint32_t ms) { hx_set_interrupt_latency_ms(ms); }
uint32_t hx_stream_interrupt_latency_ms(void) { return hx_interrupt_latency_ms(); }
int hx_stream_interrupt_on_signal(int sig) { return hx_interrupt_on_signal(sig); }
int hx_stream_restore_signal(int sig) { return hx_restore_signal(sig); }
