// The ten wire sample types of the capture writer and the writer record.
#pragma once

#include "capfile_core.h"
#include "hx_quant.h"

#include <sys/types.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace hx::cap {

struct SampleType {
    const char* name;   // Python name
    char code[3];       // BLUE format code
    quant::Kind kind;
    bool real;
    size_t bytes;       // per sample
    const char* sigmf;  // SigMF datatype without the byte-order suffix
};

inline constexpr int kTypes = 10;
inline constexpr SampleType kType[kTypes] = {
    {"cf32", "CF", quant::kF32, false, 8, "cf32"}, {"cf64", "CD", quant::kF64, false, 16, "cf64"},
    {"ci32", "CL", quant::kI32, false, 8, "ci32"}, {"ci16", "CI", quant::kI16, false, 4, "ci16"},
    {"ci8", "CB", quant::kI8, false, 2, "ci8"},    {"f32", "SF", quant::kF32, true, 4, "rf32"},
    {"f64", "SD", quant::kF64, true, 8, "rf64"},   {"i32", "SL", quant::kI32, true, 4, "ri32"},
    {"i16", "SI", quant::kI16, true, 2, "ri16"},   {"i8", "SB", quant::kI8, true, 1, "ri8"},
};

// 0 stands for "not stated"; a value without a finite form is not stated either.
inline double stated(double v) { return std::isfinite(v) ? v : 0.0; }

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

constexpr size_t kMainKeywords = 92;

}  // namespace hx::cap

struct capfile {
    FILE* stream = nullptr;
    bool owns_stream = false;
    int container = 0;
    int sample_type = 0;
    bool big_endian = false;
    uint64_t samples_written = 0;
    std::unique_ptr<unsigned char[], hx::cap::FreeDeleter> staging;
    size_t staging_cap = 0;
    hx::quant::Stats stats;
    bool track_clipping = false;
    float gain = 1.0f;
    // BLUE keywords: extended-header entries and the main-header keyword area.
    std::vector<unsigned char> ext;
    char main_kw[hx::cap::kMainKeywords] = {};
    size_t main_used = 0;
    // what the header written at open already holds (data size from `total`)
    uint64_t open_total = 0;
    size_t open_main_used = 0;
    double fs = 0, fc = 0, t0 = 0;
    std::string sidecar_path;  // empty: no metadata file at close
    bool want_sidecar = false;

    const hx::cap::SampleType& type() const { return hx::cap::kType[sample_type]; }
};

namespace hx::cap {
// BLUE parts of the writer (write_blue_header.cpp).
int blue_open(capfile& w, uint64_t total);
int blue_finalise(capfile& w);
// True only for a stream whose file truly cannot reposition (a pipe, a socket):
// the BLUE finalisation is skipped there.
bool cannot_seek(FILE* f);
// Cuts a file the writer opened itself back to `end` bytes (regular files only),
// so a failed write leaves no partial sample, line or header behind.
void truncate_at(capfile& w, off_t end);
// The sidecar file name of a data path ("" when it would exceed 1023 bytes).
std::string sidecar_name(const std::string& data_path);
}  // namespace hx::cap
