/*
 * Sets up a telemetry context, manages its probe table and drains its record ring. A context owns
 * one ring core, whose storage is a mirrored mapping, and a probe's id is its index in the table.
 * Records enter through the inline hx_tlm_emit(), which advances head; hx_tlm_read() copies them
 * out and advances tail, and the demux functions then split the copied records by probe. Head and
 * tail count up without wrapping to the capacity, so their difference is the fill level and the
 * mask gives the slot.
 */
#include "hx_tlm_core.h"

#include <unistd.h>

#include <algorithm>

#include "hx_ring.h"

namespace {

template <class T>
std::atomic_ref<T> atom(T& v)
{
    return std::atomic_ref<T>(v);
}

// Records for `capacity` (a power of two) grown to at least one page; 0 when
// the byte size does not fit.
uint64_t page_capacity(uint64_t capacity)
{
    // Capacity must be nonzero, since doubling zero would never reach a page. With 4096-byte pages
    // and 16-byte records, a request for 64 records (1024 bytes) doubles twice to 256.
    long ps = sysconf(_SC_PAGESIZE);
    uint64_t page = ps > 0 ? uint64_t(ps) : 4096;
    uint64_t bytes;
    while (true) {
        // Besides overflow, this refuses mappings above 2^46 bytes, which is 2^42 records.
        if (!hx::mul_ok<uint64_t>(capacity, sizeof(hx_tlm_record_t), &bytes) || bytes > (uint64_t(1) << 46))
            return 0;
        if (bytes >= page) return capacity;
        capacity *= 2;
    }
}

hx_tlm_core_t* make_core(uint64_t capacity)
{
    capacity = page_capacity(capacity);
    if (!capacity) return nullptr;
    size_t bytes = size_t(capacity * sizeof(hx_tlm_record_t));
    // The 64-byte alignment puts head, tail and dropped on separate cache lines, so producer and
    // consumer do not contend for one.
    auto* core = static_cast<hx_tlm_core_t*>(std::aligned_alloc(64, sizeof(hx_tlm_core_t)));
    if (!core) return nullptr;
    std::memset(core, 0, sizeof *core);
    uint8_t* base = hx::MirrorRing::map_mirror(bytes);
    if (!base) {
        std::free(core);
        return nullptr;
    }
    core->data = reinterpret_cast<hx_tlm_record_t*>(base);
    core->capacity = capacity;
    core->mask = capacity - 1;
    core->bytes = bytes;
    return core;
}

void free_core(hx_tlm_core_t* core)
{
    if (!core) return;
    // Unmapping comes first because the address and size are read from the core itself.
    hx::MirrorRing::unmap_mirror(reinterpret_cast<uint8_t*>(core->data), size_t(core->bytes));
    std::free(core);
}

bool is_pow2(uint64_t v) { return v && !(v & (v - 1)); }

int find(const hx_tlm_t* t, const char* name)
{
    for (uint32_t i = 0; i < t->probe_count; ++i)
        if (std::strncmp(t->probes[i].name, name, HX_TLM_NAME_MAX) == 0) return int(i);
    return -1;
}

bool valid_id(const hx_tlm_t* t, int32_t id) { return t && id >= 0 && uint32_t(id) < t->probe_count; }

}  // namespace

HX_EXPORT hx_tlm_t* hx_tlm_create(uint64_t capacity)
{
    if (!is_pow2(capacity)) return nullptr;
    auto* t = static_cast<hx_tlm_t*>(std::calloc(1, sizeof(hx_tlm_t)));
    if (!t) return nullptr;
    t->ring = make_core(capacity);
    if (!t->ring) {
        std::free(t);
        return nullptr;
    }
    return t;
}

HX_EXPORT void hx_tlm_destroy(hx_tlm_t* tlm)
{
    if (!tlm) return;
    free_core(tlm->ring);
    std::free(tlm);
}

HX_EXPORT int hx_tlm_probe(hx_tlm_t* tlm, const char* name, uint32_t decim)
{
    // The length limit leaves room for the terminator, which the strcpy below relies on.
    if (!tlm || !name || decim == 0 || strnlen(name, HX_TLM_NAME_MAX) >= HX_TLM_NAME_MAX) return HX_EBLOB;
    int id = find(tlm, name);
    // A known name keeps its id and emitted count; just its decimation restarts.
    if (id < 0) {
        if (tlm->probe_count >= HX_TLM_MAX_PROBES) return HX_EBLOB;
        id = int(tlm->probe_count);
        hx_tlm_probe_t& p = tlm->probes[id];
        std::memset(&p, 0, sizeof p);
        std::strcpy(p.name, name);
        tlm->probe_count++;
    }
    tlm->probes[id].decim = decim;
    // Starting one short of decim makes the next emit produce a record: with decim 4 the phase
    // goes from 3 to 4, the value is recorded, and the following three are skipped.
    tlm->probes[id].phase = decim - 1;
    return id;
}

HX_EXPORT int hx_tlm_probe_id(const hx_tlm_t* tlm, const char* name)
{
    if (!tlm || !name) return HX_EBLOB;
    int id = find(tlm, name);
    return id < 0 ? HX_EBLOB : id;
}

HX_EXPORT int hx_tlm_set_decim(hx_tlm_t* tlm, const char* name, uint32_t decim)
{
    if (!tlm || !name || decim == 0) return HX_EBLOB;
    int id = find(tlm, name);
    if (id < 0) return HX_EBLOB;
    tlm->probes[id].decim = decim;
    tlm->probes[id].phase = decim - 1;
    return 0;
}

HX_EXPORT int hx_tlm_emit_checked(hx_tlm_t* tlm, int32_t id, float value)
{
    if (!valid_id(tlm, id)) return HX_EBLOB;
    // The result reports a valid id, not a stored record: decimation or a full ring may still
    // discard the value.
    hx_tlm_emit(tlm, uint32_t(id), value);
    return 0;
}

HX_EXPORT const char* hx_tlm_probe_name(const hx_tlm_t* tlm, int32_t id)
{
    return valid_id(tlm, id) ? tlm->probes[id].name : nullptr;
}

HX_EXPORT uint32_t hx_tlm_probe_count(const hx_tlm_t* tlm) { return tlm ? tlm->probe_count : 0; }

HX_EXPORT int hx_tlm_probe_id_at(const hx_tlm_t* tlm, uint32_t i)
{
    return tlm && i < tlm->probe_count ? int(i) : HX_EBLOB;
}

HX_EXPORT uint64_t hx_tlm_emitted(const hx_tlm_t* tlm, int32_t id)
{
    return valid_id(tlm, id) ? tlm->probes[id].emitted : 0;
}

HX_EXPORT uint64_t hx_tlm_capacity(const hx_tlm_t* tlm) { return tlm ? tlm->ring->capacity : 0; }

HX_EXPORT uint64_t hx_tlm_dropped(const hx_tlm_t* tlm)
{
    return tlm ? atom(tlm->ring->dropped).load(std::memory_order_relaxed) : 0;
}

HX_EXPORT uint64_t hx_tlm_block_bound(const hx_tlm_t* tlm, uint64_t n)
{
    if (!tlm || n == 0 || tlm->probe_count == 0) return 0;
    uint64_t r;
    // Assumes one record per probe for each of n steps, ignoring decimation: 1000 steps with 3
    // probes give 3000. An overflowing product saturates.
    return hx::mul_ok<uint64_t>(n, tlm->probe_count, &r) ? r : UINT64_MAX;
}

HX_EXPORT uint64_t hx_tlm_avail(const hx_tlm_t* tlm)
{
    if (!tlm) return 0;
    uint64_t head = atom(tlm->ring->head).load(std::memory_order_acquire);
    return head - atom(tlm->ring->tail).load(std::memory_order_relaxed);
}

HX_EXPORT uint64_t hx_tlm_read_max_out(const hx_tlm_t* tlm) { return hx_tlm_avail(tlm); }

HX_EXPORT size_t hx_tlm_read(hx_tlm_t* tlm, size_t max_records, hx_tlm_record_t* out, size_t out_cap)
{
    if (!tlm || !out) return 0;
    hx_tlm_core_t* c = tlm->ring;
    // Acquire pairs with the release store in hx_tlm_emit(), so the records below head are fully
    // written before they are copied.
    uint64_t head = atom(c->head).load(std::memory_order_acquire);
    uint64_t tail = atom(c->tail).load(std::memory_order_relaxed);
    uint64_t n = head - tail;
    // A max_records of 0 means no limit besides out_cap.
    if (max_records && max_records < n) n = max_records;
    if (out_cap < n) n = out_cap;
    // One copy suffices even across the end, because the second mapping continues the first: with
    // capacity 256, tail 250 and n 10, slots 256 to 259 are slots 0 to 3 again.
    if (n) std::memcpy(out, c->data + (tail & c->mask), size_t(n) * sizeof(hx_tlm_record_t));
    // Published after the copy, since the producer may overwrite these slots once it sees the new
    // tail.
    atom(c->tail).store(tail + n, std::memory_order_release);
    return size_t(n);
}

HX_EXPORT void hx_tlm_demux_counts(const hx_tlm_record_t* records, size_t n, size_t* counts, size_t n_probes)
{
    if (!counts || n_probes == 0) return;
    std::fill(counts, counts + n_probes, size_t(0));
    if (!records) return;
    for (size_t i = 0; i < n; ++i)
        if (records[i].probe < n_probes) counts[records[i].probe]++;
}

HX_EXPORT void hx_tlm_demux(const hx_tlm_record_t* records, size_t n, float** values_out, uint64_t** stamps_out,
                            const size_t* caps, size_t n_probes)
{
    if (!caps || n_probes == 0 || !records) return;
    // Clamped so that ids stay inside pos; records with higher ids are skipped.
    size_t np = std::min<size_t>(n_probes, HX_TLM_MAX_PROBES);
    size_t pos[HX_TLM_MAX_PROBES] = {};
    for (size_t i = 0; i < n; ++i) {
        size_t id = records[i].probe;
        // Once a probe's buffers are full its later records are skipped, so the earliest ones are
        // kept.
        if (id >= np || pos[id] >= caps[id]) continue;
        if (values_out && values_out[id]) values_out[id][pos[id]] = records[i].value;
        if (stamps_out && stamps_out[id]) stamps_out[id][pos[id]] = records[i].stamp;
        pos[id]++;
    }
}

HX_EXPORT void hx_tlm_stats(hx_tlm_stats_t* out, const hx_tlm_t* tlm)
{
    if (!out) return;
    *out = hx_tlm_stats_t{};
    if (!tlm) return;
    out->dropped = hx_tlm_dropped(tlm);
    for (uint32_t i = 0; i < tlm->probe_count; ++i) out->emitted += tlm->probes[i].emitted;
    out->capacity = tlm->ring->capacity;
    out->probe_count = tlm->probe_count;
}

HX_EXPORT int hx_tlm_resize(hx_tlm_t* tlm, uint64_t capacity)
{
    // Above 2^63 no 64-bit power of two could hold the request.
    if (!tlm || capacity > (uint64_t(1) << 63)) return HX_EBLOB;
    // The ring never shrinks, and a request it already satisfies leaves its records untouched.
    if (tlm->ring->capacity >= capacity) return 0;
    // Built before the old core is released, so a failure leaves the context as it was.
    hx_tlm_core_t* fresh = make_core(hx::next_pow2(capacity));
    if (!fresh) return HX_EBLOB;
    // Unread records and the dropped count go with the old core, while probes and their emitted
    // counts stay. The pointer swap is not atomic, so no emit or read may run during a resize.
    free_core(tlm->ring);
    tlm->ring = fresh;
    return 0;
}
