// NATS mapping of the stream layer: endpoints, subjects, work queues,
// fragmentation and reassembly, interruptible waits, drain and flush.
#include "stream_nats.h"

#include <nats/nats.h>
#include <time.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <utility>

#include "hx_interrupt.h"

namespace {

constexpr char kScheme[] = "nats://";
constexpr size_t kSchemeLen = sizeof kScheme - 1;
constexpr size_t kMaxUrl = 511;
constexpr int64_t kDefaultMaxPayload = 1048576;
constexpr int kReconnectWaitMs = 100;
constexpr int kReconnectBufBytes = 8388608;
constexpr int64_t kAckWaitNs = 5000000000;
constexpr int64_t kMaxAckPending = 1000;
constexpr int kDrainDefaultMs = 5000, kDrainPollMs = 20, kFlushDefaultMs = 2000;
// Longest subject suffix ("UNKNOWN") and the fixed subject and name buffers.
constexpr size_t kMaxSuffix = 7;
constexpr size_t kPubSubject = 639, kSubSubject = 599, kWorkName = 255;

int64_t mono_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The stream name becomes subject tokens and protocol text: refuse anything
// that could change the subject, inject protocol text or act as a wildcard
// (spaces, control characters, "*" or ">" tokens, empty tokens). For work
// queues it also names a JetStream stream, a directory of the server's store,
// so "/" and "\" (which could leave it) are refused there too; a subject may
// carry them.
bool name_ok(const std::string& name, int family)
{
    const bool store_name = family == HX_FAM_PUSH || family == HX_FAM_PULL;
    size_t limit;
    switch (family) {
    case HX_FAM_PUB: limit = kPubSubject - 4 - kMaxSuffix; break;  // "iq." name "." T
    case HX_FAM_PUSH:
    case HX_FAM_PULL: limit = kWorkName - 6 - kMaxSuffix; break;   // "work." name "." T
    default: limit = kSubSubject - 5; break;                       // "iq." name ".*"
    }
    if (name.empty() || name.size() > limit) return false;
    size_t start = 0;
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '.') {
            std::string tok = name.substr(start, i - start);
            if (tok.empty() || tok == "*" || tok == ">") return false;
            start = i + 1;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c <= 0x20 || c == 0x7f || (store_name && (c == '/' || c == '\\'))) return false;
    }
    return true;
}

std::string work_object_name(const char* prefix, const std::string& name)
{
    std::string s = prefix + name;
    for (char& c : s)
        if (c == ' ' || c == '*' || c == '.' || c == '>') c = '_';
    return s;
}

void ignore_async_error(natsConnection*, natsSubscription*, natsStatus, void*) {}

int map_send_status(natsStatus s)
{
    if (s == NATS_OK) return HX_STREAM_OK;
    if (s == NATS_CONNECTION_CLOSED || s == NATS_DRAINING) return HX_STREAM_ECLOSED;
    return HX_STREAM_ESEND;
}

natsConnection* connect(const std::string& url)
{
    natsOptions* o = nullptr;
    if (natsOptions_Create(&o) != NATS_OK) return nullptr;
    natsConnection* nc = nullptr;
    bool ok = natsOptions_SetURL(o, url.c_str()) == NATS_OK && natsOptions_SetAllowReconnect(o, true) == NATS_OK &&
              natsOptions_SetMaxReconnect(o, -1) == NATS_OK &&
              natsOptions_SetReconnectWait(o, kReconnectWaitMs) == NATS_OK &&
              natsOptions_SetReconnectBufSize(o, kReconnectBufBytes) == NATS_OK &&
              natsOptions_SetErrorHandler(o, ignore_async_error, nullptr) == NATS_OK &&
              natsConnection_Connect(&nc, o) == NATS_OK;
    natsOptions_Destroy(o);
    if (!ok) {
        natsConnection_Destroy(nc);
        return nullptr;
    }
    return nc;
}

// A synchronous subscription without pending limits. The round trip at the
// end makes sure the server knows the subscription before create returns, so
// nothing published after that is missed.
bool subscribe_sync(hx_stream_ctx* ctx, const std::string& subject)
{
    return natsConnection_SubscribeSync(&ctx->sub, ctx->nc, subject.c_str()) == NATS_OK &&
           natsSubscription_SetPendingLimits(ctx->sub, -1, -1) == NATS_OK &&
           natsConnection_FlushTimeout(ctx->nc, kFlushDefaultMs) == NATS_OK;
}

// Adds the work-queue stream or accepts an existing one, but only when that
// stream really carries this name's subjects: two names that map to the same
// stream name must not share one stream.
bool ensure_work_stream(hx_stream_ctx* ctx, const std::string& stream, const std::string& subject)
{
    jsStreamConfig cfg;
    if (jsStreamConfig_Init(&cfg) != NATS_OK) return false;
    const char* subjects[] = {subject.c_str()};
    cfg.Name = stream.c_str();
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    cfg.Retention = js_WorkQueuePolicy;
    cfg.Storage = js_FileStorage;
    cfg.Replicas = 1;
    jsStreamInfo* si = nullptr;
    jsErrCode jerr = jsErrCode(0);
    if (js_AddStream(&si, ctx->js, &cfg, nullptr, &jerr) == NATS_OK) {
        jsStreamInfo_Destroy(si);
        return true;
    }
    si = nullptr;
    if (js_GetStreamInfo(&si, ctx->js, stream.c_str(), nullptr, &jerr) != NATS_OK || !si) return false;
    bool ours = false;
    if (si->Config)
        for (int i = 0; i < si->Config->SubjectsLen; ++i)
            if (si->Config->Subjects[i] && subject == si->Config->Subjects[i]) ours = true;
    jsStreamInfo_Destroy(si);
    return ours;
}

bool setup_family(hx_stream_ctx* ctx)
{
    const std::string& n = ctx->name;
    switch (ctx->family) {
    case HX_FAM_PUB: return true;
    // One token after the name (the frame's type): a subscriber of "a" must
    // not receive the frames of "a.b" (iq.a.b.cf32). Senders' subjects are
    // unchanged. Work queues keep "work.<name>.>": JetStream refuses a
    // second stream whose subjects overlap, so nested work-queue names
    // cannot coexist there.
    case HX_FAM_SUB: return subscribe_sync(ctx, "iq." + n + ".*");
    case HX_FAM_PUSH:
    case HX_FAM_PULL: {
        if (natsConnection_JetStream(&ctx->js, ctx->nc, nullptr) != NATS_OK) return false;
        std::string stream = work_object_name("HX_WORK_", n), subject = "work." + n + ".>";
        if (!ensure_work_stream(ctx, stream, subject)) return false;
        if (ctx->family == HX_FAM_PUSH) return true;
        std::string durable = work_object_name("HX_PULL_", n);
        jsSubOptions so;
        if (jsSubOptions_Init(&so) != NATS_OK) return false;
        so.Stream = stream.c_str();
        so.ManualAck = true;
        so.Config.Durable = durable.c_str();
        so.Config.AckPolicy = js_AckExplicit;
        so.Config.AckWait = kAckWaitNs;
        so.Config.MaxAckPending = kMaxAckPending;
        jsErrCode jerr = jsErrCode(0);
        return js_PullSubscribe(&ctx->sub, ctx->js, subject.c_str(), durable.c_str(), nullptr, &so, &jerr) ==
               NATS_OK;
    }
    case HX_FAM_REQ:
        return natsInbox_Create(&ctx->inbox) == NATS_OK && subscribe_sync(ctx, ctx->inbox);
    case HX_FAM_REP: return subscribe_sync(ctx, n);
    default: return false;
    }
}

// Subject suffix of a frame.
const char* suffix(const hx_frame_header_t& h)
{
    if (h.kind == HX_KIND_TLM) return "TLM16";
    if (h.kind == HX_KIND_EOS) return "EOS";
    return hx_sample_type_str(h.sample_type);
}

int flush_status(natsStatus s) { return s == NATS_OK ? HX_STREAM_OK : map_send_status(s); }

// One bus message of the context's family.
int nats_publish(hx_stream_ctx* ctx, const char* type, const void* data, size_t len)
{
    if (len > size_t(INT_MAX)) return HX_STREAM_ETOOBIG;
    const int n = int(len);
    switch (ctx->family) {
    case HX_FAM_PUB:
        ctx->subject.assign("iq.").append(ctx->name).append(".").append(type);
        return map_send_status(natsConnection_Publish(ctx->nc, ctx->subject.c_str(), data, n));
    case HX_FAM_PUSH: {
        jsPubAck* ack = nullptr;
        jsErrCode jerr = jsErrCode(0);
        ctx->subject.assign("work.").append(ctx->name).append(".").append(type);
        natsStatus s = js_Publish(&ack, ctx->js, ctx->subject.c_str(), data, n, nullptr, &jerr);
        jsPubAck_Destroy(ack);
        return map_send_status(s);
    }
    case HX_FAM_REQ: {
        int rc = map_send_status(natsConnection_PublishRequest(ctx->nc, ctx->name.c_str(), ctx->inbox, data, n));
        return rc ? rc : flush_status(natsConnection_Flush(ctx->nc));
    }
    case HX_FAM_REP: {
        if (!ctx->has_reply) return HX_STREAM_ESEND;
        int rc = map_send_status(natsConnection_Publish(ctx->nc, ctx->reply.c_str(), data, n));
        return rc ? rc : flush_status(natsConnection_Flush(ctx->nc));
    }
    default: return HX_STREAM_EINVAL;
    }
}

// Waits for the next bus message in slices of the interrupt latency; the time
// left is measured on the monotonic clock, since a slice may end early.
int wait_msg(hx_stream_ctx* ctx, natsMsg** out)
{
    *out = nullptr;
    if (ctx->pending) {
        *out = std::exchange(ctx->pending, nullptr);
        return HX_STREAM_OK;
    }
    if (!ctx->sub) return HX_STREAM_EINVAL;
    if (hx_interrupted()) return HX_STREAM_EINTR;
    const bool forever = ctx->timeout_ms < 0;
    const int64_t t = ctx->timeout_ms == 0 ? 1 : ctx->timeout_ms;
    const int64_t deadline = forever ? 0 : mono_ns() + t * 1000000;
    for (;;) {
        int64_t slice = hx_interrupt_latency_ms();
        if (!forever) {
            int64_t left = deadline - mono_ns();
            if (left <= 0) return HX_STREAM_ETIMEOUT;
            slice = std::min(slice, (left + 999999) / 1000000);
        }
        natsStatus s;
        natsMsg* m = nullptr;
        if (ctx->family == HX_FAM_PULL) {
            natsMsgList list = {nullptr, 0};
            jsErrCode jerr = jsErrCode(0);
            s = natsSubscription_Fetch(&list, ctx->sub, 1, slice, &jerr);
            if (s == NATS_OK && list.Count > 0) std::swap(m, list.Msgs[0]);
            natsMsgList_Destroy(&list);
            if (s == NATS_OK && !m) return HX_STREAM_ERECV;
        } else {
            s = natsSubscription_NextMsg(&m, ctx->sub, slice);
        }
        if (s == NATS_OK) {
            *out = m;
            return HX_STREAM_OK;
        }
        if (s != NATS_TIMEOUT) return HX_STREAM_ERECV;
        if (hx_interrupted()) return HX_STREAM_EINTR;
    }
}

void save_reply(hx_stream_ctx* ctx, natsMsg* m)
{
    if (ctx->family != HX_FAM_REP) return;
    const char* r = natsMsg_GetReply(m);
    ctx->has_reply = r != nullptr;
    ctx->reply = r ? r : "";
}

struct Parsed {
    hx_frame_header_t h;
    hx_frag_ext_t x;
    int has_ext = 0;
    const void* payload = nullptr;
    size_t len = 0;
};

int parse(natsMsg* m, Parsed& p)
{
    const char* d = natsMsg_GetData(m);
    int n = natsMsg_GetDataLength(m);
    if (!d || n < 0) return HX_STREAM_EINVAL;
    return hx_frame_parse(d, size_t(n), &p.h, &p.x, &p.has_ext, &p.payload, &p.len);
}

hx_msg* wrap(natsMsg* m, int kind, uint16_t code, uint64_t n, size_t offset)
{
    hx_msg* r = new (std::nothrow) hx_msg;
    if (!r) return nullptr;
    r->storage = 1;
    r->kind = kind;
    r->code = code;
    r->num_samples = n;
    r->offset = offset;
    r->nm = m;
    return r;
}

// Fragments belong to one frame only when everything that identifies the
// frame matches the first fragment seen.
bool same_frame(const Parsed& a, const Parsed& b)
{
    return b.has_ext && a.h.seq == b.h.seq && a.h.timestamp_ns == b.h.timestamp_ns &&
           std::memcmp(&a.h.fs, &b.h.fs, sizeof(double)) == 0 && std::memcmp(&a.h.fc, &b.h.fc, sizeof(double)) == 0 &&
           a.h.kind == b.h.kind && a.h.sample_type == b.h.sample_type && a.x.total_bytes == b.x.total_bytes &&
           a.x.frag_count == b.x.frag_count;
}

// Fragments accepted so far, held until the frame is complete: memory grows
// only with what has actually arrived, whatever the first fragment claims.
struct HeldFragments {
    struct Span {
        uint64_t end;
        natsMsg* m;
        const void* payload;
    };
    std::map<uint64_t, Span> spans;                              // offset -> fragment
    std::map<uint32_t, std::pair<uint64_t, uint64_t>> indices;  // index -> (offset, length)
    uint64_t covered = 0;
    HeldFragments() = default;
    HeldFragments(const HeldFragments&) = delete;
    HeldFragments& operator=(const HeldFragments&) = delete;
    ~HeldFragments()
    {
        for (auto& s : spans) natsMsg_Destroy(s.second.m);
    }
    // Takes `m` (always: it is held or released). False when the fragment does
    // not fit the frame: index out of range, empty, beyond the total, a
    // repeated index with other bounds, or overlapping another fragment.
    bool add(natsMsg* m, const Parsed& p, uint64_t count, uint64_t total)
    {
        const uint64_t off = p.x.frag_offset, len = p.len;
        uint64_t end = 0;
        bool ok = p.x.frag_index < count && len > 0 && !__builtin_add_overflow(off, len, &end) && end <= total;
        auto again = ok ? indices.find(p.x.frag_index) : indices.end();
        if (ok && again != indices.end()) {
            ok = again->second == std::make_pair(off, len);  // an exact repeat is ignored
        } else if (ok) {
            auto next = spans.lower_bound(off);
            if (next != spans.end() && next->first < end) ok = false;
            if (ok && next != spans.begin() && std::prev(next)->second.end > off) ok = false;
            if (ok) {
                try {
                    indices.emplace(p.x.frag_index, std::make_pair(off, len));
                    spans.emplace(off, Span{end, m, p.payload});
                } catch (...) {
                    indices.erase(p.x.frag_index);
                    ok = false;
                }
                if (ok) {
                    covered += len;
                    return true;
                }
            }
        }
        natsMsg_Destroy(m);
        return ok;
    }
};

// Joins the fragments of one frame, starting with `m` (parsed as `first`).
// Sizes come from the wire, so every one is bounded before use: the total by
// the sender's own 32-bit limit, the count by the number of elements, each
// fragment by the total; fragments must tile the frame exactly, so the
// returned buffer never holds bytes that no fragment wrote.
int reassemble(hx_stream_ctx* ctx, natsMsg* m, const Parsed& first, hx_msg_t** msg, hx_frame_header_t* header_out)
{
    const size_t e = hx_element_size(first.h.kind, first.h.sample_type);
    const uint64_t total = first.x.total_bytes, count = first.x.frag_count;
    if (e == 0 || count == 0 || total == 0 || total > UINT32_MAX || total % e != 0 || count > total / e) {
        natsMsg_Destroy(m);
        return HX_STREAM_EINVAL;
    }
    HeldFragments held;
    Parsed p = first;
    for (;;) {
        if (!held.add(m, p, count, total)) return HX_STREAM_EINVAL;
        if (held.indices.size() == count || held.covered == total) {
            if (held.indices.size() != count || held.covered != total) return HX_STREAM_EINVAL;  // cannot tile
            break;
        }
        int rc = wait_msg(ctx, &m);
        if (rc != HX_STREAM_OK) return rc;
        if (parse(m, p) != HX_STREAM_OK) {
            natsMsg_Destroy(m);
            return HX_STREAM_EINVAL;
        }
        if (!same_frame(first, p)) {
            // An end of stream or another frame: the partial frame is dropped,
            // the message that cut it short is received next.
            ctx->pending = m;
            return HX_STREAM_EINVAL;
        }
    }
    auto buf = static_cast<unsigned char*>(std::malloc(total));
    hx_msg* r = buf ? new (std::nothrow) hx_msg : nullptr;
    if (!r) {
        std::free(buf);
        return HX_STREAM_ENOMEM;
    }
    for (const auto& s : held.spans) std::memcpy(buf + s.first, s.second.payload, s.second.end - s.first);
    r->storage = 2;
    r->kind = first.h.kind;
    r->code = first.h.sample_type;
    r->num_samples = total / e;
    r->offset = 0;
    r->buf = buf;
    r->buf_size = total;
    if (header_out) {
        *header_out = first.h;
        header_out->flags &= uint16_t(~HX_FLAG_FRAGMENT);
        header_out->payload_bytes = uint32_t(total);
        header_out->num_samples = total / e;
    }
    *msg = r;
    return HX_STREAM_OK;
}

}  // namespace

// ---- contexts ----------------------------------------------------------------------------

hx_stream_ctx* nats_ctx_create(int family, const char* endpoint, int kind, uint16_t code)
{
    if (!endpoint || std::strncmp(endpoint, kScheme, kSchemeLen) != 0) return nullptr;
    auto ctx = hx::try_make<hx_stream_ctx>();
    if (!ctx) return nullptr;
    try {
        ctx->family = family;
        ctx->kind = kind;
        ctx->code = code;
        ctx->timeout_ms = -1;
        const char* rest = endpoint + kSchemeLen;
        const char* slash = std::strchr(rest, '/');
        std::string url = std::string(kScheme) + (slash ? std::string(rest, slash) : std::string(rest));
        if (url.size() > kMaxUrl) return nullptr;
        ctx->name = slash && slash[1] ? std::string(slash + 1) : std::string("default");
        if (!name_ok(ctx->name, family)) return nullptr;
        ctx->nc = connect(url);
        if (!ctx->nc) return nullptr;
        if (!setup_family(ctx.get())) {
            nats_ctx_destroy(ctx.get());
            return nullptr;
        }
        ctx->max_payload = natsConnection_GetMaxPayload(ctx->nc);
    } catch (...) {
        nats_ctx_destroy(ctx.get());
        return nullptr;
    }
    return ctx.release();
}

void nats_ctx_destroy(hx_stream_ctx* ctx)
{
    if (!ctx) return;
    natsMsg_Destroy(std::exchange(ctx->pending, nullptr));
    // With the installed client version the connection is closed and released
    // first; its subscriptions and the JetStream context are freed afterwards,
    // when nothing can reach the server any more.
    natsConnection_Destroy(std::exchange(ctx->nc, nullptr));
    natsSubscription_Destroy(std::exchange(ctx->sub, nullptr));
    jsCtx_Destroy(std::exchange(ctx->js, nullptr));
    natsInbox_Destroy(std::exchange(ctx->inbox, nullptr));
    ctx->name.clear();
    ctx->reply.clear();
    ctx->has_reply = false;
}

// ---- sending -----------------------------------------------------------------------------

int nats_send_signal(hx_stream_ctx* ctx, const hx_frame_header_t* header, const void* payload, size_t len)
{
    if (!ctx || !header || (!payload && len)) return HX_STREAM_EINVAL;
    if (!ctx->nc) return HX_STREAM_ECLOSED;
    const uint64_t limit = ctx->max_payload > 0 ? uint64_t(ctx->max_payload) : kDefaultMaxPayload;
    const char* type = suffix(*header);
    if (len <= limit && HX_HEADER_BYTES <= limit - len) {
        if (!hx::try_resize(ctx->sendbuf, HX_HEADER_BYTES + len)) return HX_STREAM_ENOMEM;
        std::memcpy(ctx->sendbuf.data(), header, HX_HEADER_BYTES);
        if (len) std::memcpy(ctx->sendbuf.data() + HX_HEADER_BYTES, payload, len);
        return nats_publish(ctx, type, ctx->sendbuf.data(), HX_HEADER_BYTES + len);
    }
    if (ctx->family != HX_FAM_PUB) return HX_STREAM_ETOOBIG;
    const size_t e = hx_element_size(header->kind, header->sample_type);
    if (limit <= HX_FRAGMENT_HEADER_BYTES || e == 0) return HX_STREAM_EINVAL;
    const uint64_t chunk = (limit - HX_FRAGMENT_HEADER_BYTES) / e * e;
    if (chunk == 0) return HX_STREAM_EINVAL;
    const uint64_t count = (len + chunk - 1) / chunk;
    if (!hx::try_resize(ctx->sendbuf, HX_FRAGMENT_HEADER_BYTES + std::min<uint64_t>(chunk, len)))
        return HX_STREAM_ENOMEM;
    hx_frame_header_t h = *header;
    h.flags |= HX_FLAG_FRAGMENT;
    hx_frag_ext_t x;
    x.frag_count = uint32_t(count);
    x.total_bytes = len;
    auto src = static_cast<const unsigned char*>(payload);
    unsigned char* out = ctx->sendbuf.data();
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t off = i * chunk, n = std::min<uint64_t>(chunk, len - off);
        h.payload_bytes = uint32_t(n);
        h.num_samples = n / e;
        x.frag_index = uint32_t(i);
        x.frag_offset = off;
        std::memcpy(out, &h, HX_HEADER_BYTES);
        std::memcpy(out + HX_HEADER_BYTES, &x, sizeof x);
        std::memcpy(out + HX_FRAGMENT_HEADER_BYTES, src + off, n);
        int rc = nats_publish(ctx, type, out, HX_FRAGMENT_HEADER_BYTES + n);
        if (rc != HX_STREAM_OK) return rc;
    }
    return HX_STREAM_OK;
}

int nats_send_raw(hx_stream_ctx* ctx, const void* bytes, size_t len)
{
    if (!ctx || (!bytes && len)) return HX_STREAM_EINVAL;
    if (ctx->family != HX_FAM_REQ && ctx->family != HX_FAM_REP) return HX_STREAM_EINVAL;
    if (!ctx->nc) return HX_STREAM_ECLOSED;
    const int64_t limit = ctx->max_payload > 0 ? ctx->max_payload : kDefaultMaxPayload;
    if (len > uint64_t(limit)) return HX_STREAM_ETOOBIG;
    return nats_publish(ctx, "", bytes, len);
}

// ---- receiving ---------------------------------------------------------------------------

int nats_recv_signal(hx_stream_ctx* ctx, hx_msg_t** msg, hx_frame_header_t* header_out)
{
    *msg = nullptr;
    natsMsg* m = nullptr;
    int rc = wait_msg(ctx, &m);
    if (rc != HX_STREAM_OK) return rc;
    save_reply(ctx, m);
    Parsed p;
    if (parse(m, p) != HX_STREAM_OK) {
        // A work queue would deliver a refused message again for ever: it is
        // consumed here (the caller reports the refusal).
        if (ctx->family == HX_FAM_PULL) natsMsg_Ack(m, nullptr);
        natsMsg_Destroy(m);
        return HX_STREAM_EINVAL;
    }
    if (p.h.kind == HX_KIND_EOS) {
        if (header_out) *header_out = p.h;
        if (ctx->family == HX_FAM_PULL) natsMsg_Ack(m, nullptr);
        natsMsg_Destroy(m);
        return HX_STREAM_EOS;
    }
    if (!p.has_ext || ctx->family == HX_FAM_PULL) {
        hx_msg* r = wrap(m, p.h.kind, p.h.sample_type, p.h.num_samples,
                         p.has_ext ? HX_FRAGMENT_HEADER_BYTES : HX_HEADER_BYTES);
        if (!r) {
            natsMsg_Destroy(m);
            return HX_STREAM_ENOMEM;
        }
        r->from_work_queue = ctx->family == HX_FAM_PULL;
        if (header_out) *header_out = p.h;
        *msg = r;
        return HX_STREAM_OK;
    }
    return reassemble(ctx, m, p, msg, header_out);
}

int nats_recv_raw(hx_stream_ctx* ctx, hx_msg_t** msg, size_t* len)
{
    *msg = nullptr;
    natsMsg* m = nullptr;
    int rc = wait_msg(ctx, &m);
    if (rc != HX_STREAM_OK) return rc;
    save_reply(ctx, m);
    hx_msg* r = wrap(m, HX_KIND_SAMPLES, HX_CD, 0, 0);
    if (!r) {
        natsMsg_Destroy(m);
        return HX_STREAM_ENOMEM;
    }
    *len = size_t(std::max(0, natsMsg_GetDataLength(m)));
    *msg = r;
    return HX_STREAM_OK;
}

int nats_set_recv_timeout(hx_stream_ctx* ctx, int ms)
{
    if (!ctx) return HX_STREAM_EINVAL;
    ctx->timeout_ms = ms;
    return HX_STREAM_OK;
}

// ---- drain and flush ---------------------------------------------------------------------

int nats_drain(hx_stream_ctx* ctx, int timeout_ms)
{
    if (!ctx || !ctx->nc) return HX_STREAM_EINVAL;
    if (natsConnection_Drain(ctx->nc) != NATS_OK) return HX_STREAM_ESEND;
    const int64_t limit = int64_t(timeout_ms > 0 ? timeout_ms : kDrainDefaultMs) * 1000000;
    const int64_t start = mono_ns();
    for (;;) {
        if (natsConnection_IsClosed(ctx->nc)) return HX_STREAM_OK;
        if (mono_ns() - start >= limit) return HX_STREAM_ETIMEOUT;
        nats_Sleep(kDrainPollMs);
    }
}

int nats_flush(hx_stream_ctx* ctx, int timeout_ms)
{
    if (!ctx || !ctx->nc) return HX_STREAM_EINVAL;
    natsStatus s = natsConnection_FlushTimeout(ctx->nc, timeout_ms > 0 ? timeout_ms : kFlushDefaultMs);
    if (s == NATS_OK) return HX_STREAM_OK;
    return s == NATS_TIMEOUT ? HX_STREAM_ETIMEOUT : HX_STREAM_ESEND;
}

// ---- transport messages ------------------------------------------------------------------

const void* nats_msg_data(const hx_msg_t* msg)
{
    const char* d = msg->nm ? natsMsg_GetData(msg->nm) : nullptr;
    return d ? d + msg->offset : nullptr;
}

size_t nats_msg_size(const hx_msg_t* msg)
{
    if (!msg->nm) return 0;
    int n = natsMsg_GetDataLength(msg->nm);
    return n > 0 && size_t(n) > msg->offset ? size_t(n) - msg->offset : 0;
}

void nats_msg_free(hx_msg_t* msg) { natsMsg_Destroy(std::exchange(msg->nm, nullptr)); }

int nats_msg_ack(hx_msg_t* msg)
{
    // The client cannot be asked to acknowledge a message that did not come
    // from a JetStream consumer (this version crashes on one with a reply
    // subject): that acknowledgement simply fails.
    if (!msg->nm || !msg->from_work_queue) return HX_STREAM_ESEND;
    return natsMsg_Ack(msg->nm, nullptr) == NATS_OK ? HX_STREAM_OK : HX_STREAM_ESEND;
}
