// Probe registration for processing objects. An object registers a fixed list
// of probes named "<prefix>.<name>" on a telemetry ring when it is attached,
// and emits on them from its hot path. A name is never shortened to fit the
// ring's name field: two shortened names could coincide, and the ring returns
// the existing id for an existing name, so two quantities would share a probe.
#pragma once

#include "hx_tlm_core.h"

#include <cstring>

namespace hx {

// Writes "<prefix>.<name>" to `out`; false (out holds an empty string) when
// the whole name does not fit in HX_TLM_NAME_MAX - 1 characters. Also builds
// nested prefixes ("ch0" and "car" give "ch0.car").
inline bool tlm_join(char (&out)[HX_TLM_NAME_MAX], const char* prefix, const char* name)
{
    size_t a = std::strlen(prefix), b = std::strlen(name);
    out[0] = '\0';
    if (a + 1 + b > HX_TLM_NAME_MAX - 1) return false;
    std::memcpy(out, prefix, a);
    out[a] = '.';
    std::memcpy(out + a + 1, name, b);
    out[a + 1 + b] = '\0';
    return true;
}

// N probes bound to one ring.
template <size_t N>
struct TlmProbes {
    hx_tlm_t* tlm = nullptr;
    uint32_t id[N] = {};

    // Registers "<prefix>.<names[i]>" (prefix `fallback` when null) in order
    // with decimation `decim` and binds them all: 0. A name that would not fit
    // or a probe the ring refuses: -4 and the previous binding stays (probes
    // registered before the failure stay in the ring's table, unused). A null
    // ring detaches: 0.
    int attach(hx_tlm_t* ring, const char* prefix, const char* fallback, const char* const (&names)[N],
               uint32_t decim)
    {
        if (!ring) {
            tlm = nullptr;
            return 0;
        }
        const char* p = prefix ? prefix : fallback;
        char full[N][HX_TLM_NAME_MAX];
        for (size_t i = 0; i < N; ++i)
            if (!tlm_join(full[i], p, names[i])) return -4;
        uint32_t got[N];
        for (size_t i = 0; i < N; ++i) {
            int r = hx_tlm_probe(ring, full[i], decim);
            if (r < 0 || r >= HX_TLM_MAX_PROBES) return -4;
            got[i] = uint32_t(r);
        }
        std::memcpy(id, got, sizeof got);
        tlm = ring;
        return 0;
    }

    // The same with the decimation as the objects' set_telemetry calls take
    // it (a signed int): a value below 1 with a ring is refused (-4).
    int attach(hx_tlm_t* ring, const char* prefix, const char* fallback, const char* const (&names)[N], int32_t decim)
    {
        if (ring && decim < 1) return -4;
        return attach(ring, prefix, fallback, names, uint32_t(decim));
    }

    bool attached() const { return tlm != nullptr; }
    void emit(size_t i, float value) const
    {
        if (tlm) hx_tlm_emit(tlm, id[i], value);
    }
};

}  // namespace hx
