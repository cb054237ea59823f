// The capture writer: conversion, containers, flush and close.
#include "capfile_types.h"
#include "hx_text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

namespace quant = hx::quant;

namespace {

const char kDataSuffix[] = ".sigmf-data";
constexpr size_t kSuffixLen = sizeof kDataSuffix - 1;

bool has_data_suffix(const std::string& path)
{
    return path.size() >= kSuffixLen && path.compare(path.size() - kSuffixLen, kSuffixLen, kDataSuffix) == 0;
}

bool valid_type(int container, int sample_type)
{
    return container >= 0 && container <= CAPFILE_SIGMF && sample_type >= 0 && sample_type < hx::cap::kTypes;
}

// Staging buffer of at least `bytes` bytes (grown to exactly that size).
unsigned char* staging(capfile& w, size_t bytes)
{
    if (bytes > w.staging_cap) {
        void* p = std::realloc(w.staging.get(), bytes);
        if (!p) return nullptr;
        w.staging.release();
        w.staging.reset(static_cast<unsigned char*>(p));
        w.staging_cap = bytes;
    }
    return w.staging.get();
}

// After a short write to a file the writer opened itself (unbuffered, so the
// file position is exactly what the kernel took), cuts the `partial` trailing
// bytes of an incomplete sample or line so the file keeps only whole ones.
void cut_partial(capfile& w, size_t partial)
{
    if (!partial || !w.owns_stream) return;
    int fd = fileno(w.stream);
    off_t pos = fd < 0 ? -1 : lseek(fd, 0, SEEK_CUR);
    if (pos >= off_t(partial)) hx::cap::truncate_at(w, pos - off_t(partial));
}

// One block of a binary container: converted into the staging buffer and
// handed to the stream in one write.
size_t write_binary(capfile& w, const float* x, size_t n)
{
    const hx::cap::SampleType& t = w.type();
    size_t bytes;
    if (!hx::mul_ok(n, t.bytes, &bytes)) return 0;
    const void* out;
    if (t.kind == quant::kF32 && !t.real && !w.big_endian && w.gain == 1.0f) {
        // Unit-gain little-endian cf32 is the input itself.
        float p = quant::peak(x, n, 1.0f);
        if (p > w.stats.peak) w.stats.peak = p;
        out = x;
    } else {
        unsigned char* s = staging(w, bytes);
        if (!s) return 0;
        quant::convert(x, n, w.gain, t.kind, t.real, w.big_endian, w.track_clipping, s, w.stats);
        out = s;
    }
    size_t took = std::fwrite(out, 1, bytes, w.stream);
    if (took != bytes) cut_partial(w, took % t.bytes);
    w.samples_written += took / t.bytes;
    return took / t.bytes;
}

// One block of CSV text: converted in chunks (the same codes as the binary
// containers), each chunk formatted and handed to the stream in one write.
size_t write_csv(capfile& w, const float* x, size_t n)
{
    constexpr size_t kChunk = 8192, kLine = 2 * 64 + 2;
    const hx::cap::SampleType& t = w.type();
    const size_t comps = t.real ? 1 : 2;
    const size_t chunk = n < kChunk ? n : kChunk;
    const size_t typed = chunk * comps * 8;
    unsigned char* s = staging(w, typed + chunk * kLine);
    if (!s) return 0;
    char* text = reinterpret_cast<char*>(s + typed);
    size_t lines = 0;
    for (size_t i = 0; i < n; i += chunk) {
        size_t m = n - i < chunk ? n - i : chunk;
        quant::convert(x + 2 * i, m, w.gain, t.kind, t.real, false, w.track_clipping, s, w.stats);
        char* p = text;
        for (size_t k = 0; k < m * comps; ++k) {
            switch (t.kind) {
            case quant::kF32: {
                float v;
                std::memcpy(&v, s + 4 * k, 4);
                p = hx::text::put_fixed(p, v, 9);
                break;
            }
            case quant::kF64: {
                double v;
                std::memcpy(&v, s + 8 * k, 8);
                p = hx::text::put_general(p, v, 17);
                break;
            }
            case quant::kI32: {
                int32_t v;
                std::memcpy(&v, s + 4 * k, 4);
                p = hx::text::put_int(p, v);
                break;
            }
            case quant::kI16: {
                int16_t v;
                std::memcpy(&v, s + 2 * k, 2);
                p = hx::text::put_int(p, v);
                break;
            }
            case quant::kI8: p = hx::text::put_int(p, int8_t(s[k])); break;
            }
            *p++ = (comps == 2 && k % 2 == 0) ? ',' : '\n';
        }
        size_t len = size_t(p - text);
        size_t took = fwrite(text, 1, len, w.stream);
        if (took != len) {
            size_t whole = 0, end = 0;
            for (size_t b = 0; b < took; ++b)
                if (text[b] == '\n') ++whole, end = b + 1;
            cut_partial(w, took - end);
            lines += whole;
            break;
        }
        lines += m;
    }
    w.samples_written += lines;
    return lines;
}

// The SigMF metadata of the capture, written at close.
int write_sidecar(const capfile& w)
{
    std::string name = hx::cap::sidecar_name(w.sidecar_path);
    if (name.empty()) return -1;
    std::unique_ptr<char, hx::cap::FreeDeleter> doc(
        wfm_sigmf_meta_json(w.sample_type, w.big_endian, nullptr, 0, w.fs, w.fc, w.t0));
    if (!doc) return -1;
    FILE* f = std::fopen(name.c_str(), "w");
    if (!f) return -1;
    size_t len = std::strlen(doc.get());
    bool ok = std::fwrite(doc.get(), 1, len, f) == len;
    if (std::fclose(f) != 0) ok = false;
    return ok ? 0 : -1;
}

}  // namespace

namespace hx::cap {

void truncate_at(capfile& w, off_t end)
{
    int fd = fileno(w.stream);
    struct stat st;
    if (!w.owns_stream || fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (ftruncate(fd, end) == 0) fseeko(w.stream, end, SEEK_SET);
}

std::string sidecar_name(const std::string& path)
{
    static const char kMeta[] = ".sigmf-meta";
    std::string name = path;
    if (has_data_suffix(path)) name.replace(path.size() - kSuffixLen, kSuffixLen, kMeta);
    else name += kMeta;
    return name.size() <= 1023 ? name : std::string();
}

}  // namespace hx::cap

HX_EXPORT capfile_t* capfile_open(FILE* stream, int container, int sample_type, int big_endian, uint64_t total,
                                  double fs, double fc, double t0)
{
    if (!stream || !valid_type(container, sample_type)) return nullptr;
    return hx::guarded_create([&]() -> capfile_t* {
        auto w = hx::try_make<capfile>();
        if (!w) return nullptr;
        w->stream = stream;
        w->container = container;
        w->sample_type = sample_type;
        w->big_endian = big_endian != 0;
        w->fs = hx::cap::stated(fs);
        w->fc = hx::cap::stated(fc);
        w->t0 = hx::cap::stated(t0);
        if (container == CAPFILE_BLUE && hx::cap::blue_open(*w, total) != 0) return nullptr;
        return w.release();
    });
}

HX_EXPORT capfile_t* capfile_create(const char* path, int container, int sample_type, int big_endian,
                                    uint64_t total, int sidecar, double fs, double fc, double headroom_db,
                                    double t0)
{
    if (!path || !valid_type(container, sample_type)) return nullptr;
    std::string keep;
    try {
        keep = path;
    } catch (...) {
        return nullptr;
    }
    if (container == CAPFILE_SIGMF && (keep.size() <= 10 || !has_data_suffix(keep))) return nullptr;
    // Metadata is never written under a shortened name: refuse the capture instead.
    const bool meta =
        container == CAPFILE_SIGMF || (sidecar && (container == CAPFILE_RAW || container == CAPFILE_CSV));
    if (meta && hx::cap::sidecar_name(keep).empty()) return nullptr;
    FILE* f = std::fopen(path, "wb");
    if (!f) return nullptr;
    // Unbuffered: every block goes to the file in one write whose accepted
    // length is exact, so a failed write can be cut back to whole samples.
    std::setvbuf(f, nullptr, _IONBF, 0);
    capfile_t* w = capfile_open(f, container, sample_type, big_endian, total, fs, fc, t0);
    if (!w) {
        std::fclose(f);
        return nullptr;
    }
    w->owns_stream = true;
    w->want_sidecar = meta;
    if (meta) w->sidecar_path = std::move(keep);
    if (headroom_db != 0.0) w->gain = float(std::exp(headroom_db * -0.05 * 2.302585092994046));
    return w;
}

HX_EXPORT size_t capfile_write(capfile_t* w, const float* samples, size_t n)
{
    if (!w || !w->stream || n == 0 || !samples) return 0;
    return w->container == CAPFILE_CSV ? write_csv(*w, samples, n) : write_binary(*w, samples, n);
}

HX_EXPORT int capfile_flush(capfile_t* w)
{
    if (!w || !w->stream || std::ferror(w->stream)) return -1;
    return std::fflush(w->stream) == 0 ? 0 : -1;
}

HX_EXPORT void capfile_track_clipping(capfile_t* w, int on)
{
    if (w) w->track_clipping = on != 0;
}

HX_EXPORT void capfile_set_gain(capfile_t* w, double gain)
{
    if (w) w->gain = float(gain);
}

HX_EXPORT double capfile_peak(const capfile_t* w) { return w ? double(w->stats.peak) : 0.0; }

HX_EXPORT double capfile_get_peak_dbfs(const capfile_t* w)
{
    double p = capfile_peak(w);
    return p > 0.0 ? 20.0 * std::log10(p) : -HUGE_VAL;
}

HX_EXPORT int capfile_get_clipped(const capfile_t* w)
{
    return w && w->stats.peak > 1.0f && quant::is_int(w->type().kind);
}

HX_EXPORT double capfile_clip_fraction(const capfile_t* w)
{
    if (!w || w->samples_written == 0) return 0.0;
    // Only the written components are examined: one per sample for real types.
    double comps = w->type().real ? 1.0 : 2.0;
    return double(w->stats.clips) / (comps * double(w->samples_written));
}

HX_EXPORT double capfile_get_clip_fraction(const capfile_t* w) { return capfile_clip_fraction(w); }

HX_EXPORT int capfile_close(capfile_t* w)
{
    if (!w) return 0;
    std::unique_ptr<capfile> own(w);
    int rc = 0;
    if (w->container == CAPFILE_BLUE && hx::cap::blue_finalise(*w) != 0) rc = -1;
    if (std::ferror(w->stream)) rc = -1;
    int r = w->owns_stream ? std::fclose(w->stream) : std::fflush(w->stream);
    w->stream = nullptr;
    if (r != 0) rc = -1;
    if (rc == 0 && w->want_sidecar && write_sidecar(*w) != 0) rc = -1;
    return rc;
}

HX_EXPORT int capfile_destroy(capfile_t* w) { return capfile_close(w); }

HX_EXPORT int capfile_get_unfinalisable(const capfile_t* w)
{
    if (!w || !w->stream || w->container != CAPFILE_BLUE || !hx::cap::cannot_seek(w->stream)) return 0;
    return (w->samples_written != w->open_total ? CAPFILE_UNFINALISED_DATA_SIZE : 0) |
           (w->main_used != w->open_main_used ? CAPFILE_UNFINALISED_KEYWORDS : 0) |
           (w->ext.empty() ? 0 : CAPFILE_UNFINALISED_EXTENDED);
}
