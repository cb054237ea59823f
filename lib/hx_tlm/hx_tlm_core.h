// Telemetry ring: a lock-free single-producer single-consumer ring of 16-byte
// records in a mirrored mapping, with a table of up to 64 named probes, each
// with its own decimation. Producers emit from their hot path with the inline
// hx_tlm_emit(); a reader drains records in bulk.
//
// The context layout below is an interface between separately built
// libraries (the receiver library and the streaming library both export these
// functions and may operate on the same ring), so it is pinned by the offset
// checks at the end of this header. head, tail and dropped are accessed only
// atomically (release on publish, acquire on observe).
#pragma once

#include "clib_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HX_TLM_MAX_PROBES 64
#define HX_TLM_NAME_MAX 32 /* name plus terminator */

typedef struct hx_tlm_record_s {
    uint64_t stamp;
    float value;
    uint16_t probe;
    uint16_t reserved;
} hx_tlm_record_t;

typedef struct hx_tlm_core_s {
    /* line 0: fixed after creation */
    hx_tlm_record_t* data; /* first of the two mappings */
    uint64_t mask;
    uint64_t capacity; /* records, a power of two */
    uint64_t bytes;    /* bytes of one mapping */
    uint64_t pad0[4];
    /* line 1: producer */
    uint64_t head;
    uint64_t pad1[7];
    /* line 2: consumer */
    uint64_t tail;
    uint64_t pad2[7];
    /* line 3: producer, atomic increments */
    uint64_t dropped;
    uint64_t pad3[7];
} hx_tlm_core_t;

typedef struct hx_tlm_probe_s {
    char name[HX_TLM_NAME_MAX];
    uint32_t decim;
    uint32_t phase;
    uint64_t emitted;
} hx_tlm_probe_t;

typedef struct hx_tlm_s {
    hx_tlm_core_t* ring;
    uint64_t stamp; /* written by the context's owner, carried by every record */
    uint32_t probe_count;
    uint32_t reserved;
    hx_tlm_probe_t probes[HX_TLM_MAX_PROBES];
} hx_tlm_t;

typedef struct hx_tlm_stats_s {
    uint64_t dropped;
    uint64_t emitted;
    uint64_t capacity;
    uint64_t probe_count;
} hx_tlm_stats_t;

HX_EXPORT hx_tlm_t* hx_tlm_create(uint64_t capacity);
HX_EXPORT void hx_tlm_destroy(hx_tlm_t* tlm);
HX_EXPORT int hx_tlm_probe(hx_tlm_t* tlm, const char* name, uint32_t decim);
HX_EXPORT int hx_tlm_probe_id(const hx_tlm_t* tlm, const char* name);
HX_EXPORT int hx_tlm_set_decim(hx_tlm_t* tlm, const char* name, uint32_t decim);
HX_EXPORT int hx_tlm_emit_checked(hx_tlm_t* tlm, int32_t id, float value);
HX_EXPORT const char* hx_tlm_probe_name(const hx_tlm_t* tlm, int32_t id);
HX_EXPORT uint32_t hx_tlm_probe_count(const hx_tlm_t* tlm);
HX_EXPORT int hx_tlm_probe_id_at(const hx_tlm_t* tlm, uint32_t i);
HX_EXPORT uint64_t hx_tlm_emitted(const hx_tlm_t* tlm, int32_t id);
HX_EXPORT uint64_t hx_tlm_capacity(const hx_tlm_t* tlm);
HX_EXPORT uint64_t hx_tlm_dropped(const hx_tlm_t* tlm);
HX_EXPORT uint64_t hx_tlm_block_bound(const hx_tlm_t* tlm, uint64_t n);
HX_EXPORT uint64_t hx_tlm_avail(const hx_tlm_t* tlm);
HX_EXPORT uint64_t hx_tlm_read_max_out(const hx_tlm_t* tlm);
HX_EXPORT size_t hx_tlm_read(hx_tlm_t* tlm, size_t max_records, hx_tlm_record_t* out, size_t out_cap);
HX_EXPORT void hx_tlm_demux_counts(const hx_tlm_record_t* records, size_t n, size_t* counts, size_t n_probes);
HX_EXPORT void hx_tlm_demux(const hx_tlm_record_t* records, size_t n, float** values_out, uint64_t** stamps_out,
                            const size_t* caps, size_t n_probes);
HX_EXPORT void hx_tlm_stats(hx_tlm_stats_t* out, const hx_tlm_t* tlm);
HX_EXPORT int hx_tlm_resize(hx_tlm_t* tlm, uint64_t capacity);

#ifdef __cplusplus
}

#include <atomic>
#include <cstddef>

static_assert(sizeof(hx_tlm_record_t) == 16 && offsetof(hx_tlm_record_t, value) == 8 &&
                  offsetof(hx_tlm_record_t, probe) == 12,
              "telemetry record layout");
static_assert(offsetof(hx_tlm_core_t, head) == 64 && offsetof(hx_tlm_core_t, tail) == 128 &&
                  offsetof(hx_tlm_core_t, dropped) == 192 && sizeof(hx_tlm_core_t) == 256,
              "telemetry ring core layout");
static_assert(sizeof(hx_tlm_probe_t) == 48 && offsetof(hx_tlm_probe_t, decim) == 32 &&
                  offsetof(hx_tlm_probe_t, emitted) == 40,
              "telemetry probe layout");
static_assert(offsetof(hx_tlm_t, stamp) == 8 && offsetof(hx_tlm_t, probe_count) == 16 &&
                  offsetof(hx_tlm_t, probes) == 24 && sizeof(hx_tlm_t) == 24 + 64 * 48,
              "telemetry context layout");

// The emit step, inlined into producers' hot paths (`id` from hx_tlm_probe).
static inline void hx_tlm_emit(hx_tlm_t* tlm, uint32_t id, float value)
{
    hx_tlm_probe_t& p = tlm->probes[id];
    if (++p.phase < p.decim) return;
    p.phase = 0;
    hx_tlm_core_t* c = tlm->ring;
    uint64_t head = std::atomic_ref<uint64_t>(c->head).load(std::memory_order_relaxed);
    uint64_t tail = std::atomic_ref<uint64_t>(c->tail).load(std::memory_order_acquire);
    if (head - tail >= c->capacity) {
        std::atomic_ref<uint64_t>(c->dropped).fetch_add(1, std::memory_order_relaxed);
        return;
    }
    c->data[head & c->mask] = hx_tlm_record_t{tlm->stamp, value, uint16_t(id), 0};
    std::atomic_ref<uint64_t>(c->head).store(head + 1, std::memory_order_release);
    ++p.emitted;
}
#endif
