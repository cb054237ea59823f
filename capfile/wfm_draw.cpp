// Reproducible draws keyed by (seed, stream, repetition, segment, field) and
// the layout of a composition's spans, shared with the waveform generator so
// that its samples and the metadata annotations coincide.
#include "capfile_core.h"

#include <cstring>

static_assert(sizeof(wfm_segment_t) == 96 && offsetof(wfm_segment_t, flags) == 40 &&
              offsetof(wfm_segment_t, repeat) == 64 && offsetof(wfm_segment_t, lead_max) == 80);
static_assert(sizeof(wfm_span_t) == 48);

HX_EXPORT double wfm_draw_range(uint32_t seed, uint32_t stream, uint64_t repetition, uint64_t segment,
                                uint64_t extra, uint32_t field, double lo, double hi)
{
    // The key's fields overlap by design; the generator keys its draws the same way.
    uint64_t key = (uint64_t(seed) * 0xD1B54A32D192ED03ull) ^ (uint64_t(stream) << 32) ^ (repetition << 48) ^
                   (segment << 40) ^ (extra << 16) ^ (uint64_t(field) << 8);
    uint64_t z = key + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z = z ^ (z >> 31);
    const uint64_t u = z >> 11;
    return lo + double(u) * ((hi - lo) * 0x1p-53);
}

HX_EXPORT uint64_t wfm_draw_samples(uint32_t seed, uint32_t stream, uint64_t repetition, uint64_t segment,
                                    uint32_t field, uint64_t lo, uint64_t hi)
{
    double v = wfm_draw_range(seed, stream, repetition, segment, 0, field, double(lo), double(hi));
    return hx::sat_cast<uint64_t>(v + 0.5);
}

namespace {

uint32_t segment_seed(const wfm_segment_t& s)
{
    if (!s.signals || s.n_signals == 0) return 1;
    uint32_t seed;
    std::memcpy(&seed, static_cast<const unsigned char*>(s.signals) + 28, 4);
    return seed;
}

uint64_t pick(uint64_t fixed, uint64_t hi, bool random, uint32_t seed, uint64_t j, uint64_t i, uint32_t field)
{
    return random ? wfm_draw_samples(seed, 0, j, i, field, fixed, hi) : fixed;
}

}  // namespace

HX_EXPORT uint64_t wfm_compose_spans(const wfm_segment_t* segments, size_t n_segments, wfm_span_t* spans,
                                     uint64_t cap)
{
    if (!segments) return 0;
    uint64_t total = 0, offset = 0;
    for (size_t i = 0; i < n_segments; ++i) {
        const wfm_segment_t& s = segments[i];
        const uint64_t reps = s.repeat ? s.repeat : 1;
        const uint32_t seed = segment_seed(s);
        // Only the spans that are written are laid out; the rest are only counted.
        for (uint64_t j = 0; spans && j < reps && total + j < cap; ++j) {
            uint64_t length = pick(s.length, s.length_max, s.flags & WFM_RANDOM_LENGTH, seed, j, i, 16);
            uint64_t tail = pick(s.tail, s.tail_max, s.flags & WFM_RANDOM_TAIL, seed, j, i, 32);
            uint64_t lead = pick(s.lead, s.lead_max, s.flags & WFM_RANDOM_LEAD, seed, j, i, 64);
            spans[total + j] = wfm_span_t{i, j, offset, lead, length, tail};
            offset += lead + length + tail;
        }
        total = total > UINT64_MAX - reps ? UINT64_MAX : total + reps;
    }
    return total;
}
