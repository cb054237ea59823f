// Conversion of complex float32 blocks to the wire sample types shared by the
// capture writer and the stream sink: gain, peak level, clip counting and the
// integer quantiser, with an optional byte swap to big-endian.
//
// Integer rule: a gained component v becomes the full-scale code F when
// v > 1.0; otherwise max(v, -1.0) (single precision) times F (double
// precision) truncated toward zero. NaN becomes 0, +inf gives F and -inf -F,
// so the codes span -F..F.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hx::quant {

// Component encodings.
enum Kind : int { kF32 = 0, kF64 = 1, kI32 = 2, kI16 = 3, kI8 = 4 };

inline constexpr size_t kCompBytes[] = {4, 8, 4, 2, 1};
inline constexpr double kFullScale[] = {0.0, 0.0, 2147483647.0, 32767.0, 127.0};

inline constexpr bool is_int(Kind k) { return k >= kI32; }

// Running level statistics of a stream of blocks.
struct Stats {
    float peak = 0.0f;    // largest |component| after gain (NaN never counts)
    uint64_t clips = 0;   // components above 1.0 in magnitude (when counted)
};

// The integer code of one gained component for full scale F.
inline int32_t code(float v, double F)
{
    float c = v > 1.0f ? 1.0f : v;
    c = c < -1.0f ? -1.0f : c;
    if (c != c) return 0;  // NaN
    return static_cast<int32_t>(static_cast<double>(c) * F);  // |c * F| <= F: in range
}

// Converts n complex samples (interleaved I, Q float32) into `dst`:
// every component is multiplied by `gain` in single precision and encoded as
// `kind` (float64 widens the float32 product); `real` writes only I. Peak
// covers both axes whatever is written; clips are counted, when `count_clips`
// and `kind` is an integer type, over the written components only.
// `big_endian` reverses the bytes of every component.
void convert(const float* iq, size_t n, float gain, Kind kind, bool real, bool big_endian, bool count_clips,
             void* dst, Stats& st);

// Peak of |x * gain| over n complex samples without producing output.
float peak(const float* iq, size_t n, float gain);

}  // namespace hx::quant
