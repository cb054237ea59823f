// BLUE type-1000 files: the 512-byte header control block, the detached
// header writer, and the BLUE side of the capture writer (start-up keywords,
// keywords added while writing, finalisation at close).
#include "capfile_types.h"
#include "hx_text.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace {

constexpr size_t kHcb = 512;
// The span is 20 years with 5 leap days: 7305 days of 86400 seconds.
constexpr double kEpoch1950 = 631152000.0;  // seconds from 1950-01-01 to 1970-01-01 (UTC)

// Numeric fields in header order.
template <class T>
void put(unsigned char* p, T v, bool big_endian)
{
    // Works on a local copy, so p may have any alignment. Swapping for big-endian output assumes a
    // little-endian host.
    unsigned char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    if (big_endian)
        for (size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(b[i], b[sizeof(T) - 1 - i]);
    std::memcpy(p, b, sizeof(T));
}

// Bytes of `total` samples of a type, exact in integers, as the header's float64.
double data_bytes(uint64_t total, size_t bps) { return double(static_cast<unsigned __int128>(total) * bps); }

// "FREQ=<fc>" plus its zero byte into `dst` (room for 92); returns the length with the zero.
size_t freq_entry(char* dst, double fc)
{
    // Seventeen significant digits are enough to tell any two doubles apart.
    std::string s = "FREQ=" + hx::text::general(fc, 17);
    std::memcpy(dst, s.c_str(), s.size() + 1);
    return s.size() + 1;
}

// Leaves the stream just behind the patched bytes, so callers return to the end with seek_end
// before anything is appended.
bool write_at(FILE* f, long off, const void* p, size_t n)
{
    return fseeko(f, off, SEEK_SET) == 0 && std::fwrite(p, 1, n, f) == n;
}

bool seek_end(FILE* f) { return fseeko(f, 0, SEEK_END) == 0; }

}  // namespace

namespace hx::cap {

// True only for a stream whose file truly cannot reposition (a pipe, a socket).
bool cannot_seek(FILE* f)
{
    int fd = fileno(f);
    // Moving by 0 from the current position changes nothing, so the probe has no side effect.
    // errno is looked at only after lseek has failed, and a bad descriptor gives a different error
    // and therefore false.
    return fd >= 0 && lseek(fd, 0, SEEK_CUR) < 0 && errno == ESPIPE;
}

}  // namespace hx::cap

// Builds the whole block in zeroed memory and writes it at the stream's current position without
// seeking, so it also works on a pipe. Fields that are not set stay zero.
HX_EXPORT int wfm_blue_write_hcb(FILE* stream, int sample_type, int big_endian, uint64_t total, int detached,
                                 double fs, double fc, double data_start, double t0)
{
    // Guards the kType lookup below against an index outside the table.
    if (!stream || sample_type < 0 || sample_type >= hx::cap::kTypes) return -1;
    const hx::cap::SampleType& t = hx::cap::kType[sample_type];
    const bool be = big_endian != 0;
    // From here on a zero in fs, fc or t0 means the value is not given, and its header field stays
    // zero.
    fs = hx::cap::stated(fs);
    fc = hx::cap::stated(fc);
    t0 = hx::cap::stated(t0);
    unsigned char h[kHcb] = {};
    std::memcpy(h, "BLUE", 4);
    std::memcpy(h + 4, be ? "IEEE" : "EEEI", 4);
    std::memcpy(h + 8, be ? "IEEE" : "EEEI", 4);
    put<int32_t>(h + 12, detached, be);
    put<double>(h + 32, data_start, be);
    put<double>(h + 40, data_bytes(total, t.bytes), be);
    put<int32_t>(h + 48, 1000, be);
    std::memcpy(h + 52, t.code, 2);
    // Moves the time from the 1970 to the 1950 epoch: t0 = 1.0 becomes 631152001.0. A t0 of 0 is
    // kept at 0 instead of turning into a date in 1970.
    put<double>(h + 56, t0 != 0.0 ? t0 + kEpoch1950 : 0.0, be);
    // One call fills the text at 164 and yields the length for 160, which counts the five
    // characters of "FREQ=", the number and the zero byte.
    if (fc != 0.0) put<int32_t>(h + 160, int32_t(freq_entry(reinterpret_cast<char*>(h + 164), fc)), be);
    // The header stores the sample interval, not the rate: fs = 1e6 gives 1e-6.
    put<double>(h + 264, fs != 0.0 ? 1.0 / fs : 0.0, be);
    put<int32_t>(h + 272, 1, be);
    return std::fwrite(h, 1, kHcb, stream) == kHcb ? 0 : -1;
}

// Arguments are checked before fopen, so a bad type does not truncate an existing file.
HX_EXPORT int write_blue_header(const char* path, int sample_type, int big_endian, uint64_t total, int detached,
                                double fs, double fc, double data_start, double t0)
{
    if (!path || sample_type < 0 || sample_type >= hx::cap::kTypes) return -1;
    FILE* f = std::fopen(path, "wb");
    if (!f) return -1;
    int rc = wfm_blue_write_hcb(f, sample_type, big_endian, total, detached, fs, fc, data_start, t0);
    // Buffered bytes may reach the disk only at fclose, so its failure counts as a failed write.
    if (std::fclose(f) != 0) rc = -1;
    return rc;
}

// A text keyword with one of the kMain tags goes to the fixed main list if it fits. Everything
// else, including a main tag that does not fit, is encoded into the growing extended header.
// Nothing reaches the file here: blue_finalise writes both. When -1 is returned, the contents of
// both lists are as before.
HX_EXPORT int capfile_add_keyword(capfile_t* w, const char* tag, char code, const void* values, size_t count)
{
    if (!w || w->container != CAPFILE_BLUE || !tag || !values || count == 0) return -1;
    const size_t elem = wfm_kw_elem_size(code);
    if (elem == 0) return -1;
    const size_t tag_len = std::strlen(tag);
    static const char* const kMain[] = {"CREATOR", "IO", "PACKET", "PKT_BYTE_COUNT", "TC_PREC", "VER"};
    if (code == 'A') {
        bool main = false;
        for (const char* m : kMain) main = main || std::strcmp(tag, m) == 0;
        // A value holding a zero byte would split the zero-separated main list.
        if (main && !std::memchr(values, 0, count) && count <= hx::cap::kMainKeywords &&
            w->main_used + tag_len + count + 2 <= hx::cap::kMainKeywords) {
            // The entry is tag, '=', value and a zero byte, hence the + 2: VER with the value 1.1
            // takes 3 + 3 + 2 = 8 bytes.
            char* p = w->main_kw + w->main_used;
            std::memcpy(p, tag, tag_len);
            p[tag_len] = '=';
            std::memcpy(p + tag_len + 1, values, count);
            p[tag_len + 1 + count] = '\0';
            w->main_used += tag_len + count + 2;
            return 0;
        }
    }
    size_t value_bytes;
    if (!hx::mul_ok(count, elem, &value_bytes) || tag_len == 0 || tag_len > 255) return -1;
    int64_t size = wfm_kw_entry_size(tag_len, value_bytes);
    if (size < 0) return -1;
    size_t used = w->ext.size(), need;
    if (!hx::add_ok(used, size_t(size), &need)) return -1;
    if (need > w->ext.capacity()) {
        // Capacity doubles until the entry fits. With 250 bytes used and 24 more needed, 256 grows
        // to 512.
        size_t cap = w->ext.capacity() ? w->ext.capacity() : 256;
        while (cap < need)
            if (!hx::mul_ok(cap, size_t(2), &cap)) return -1;
        // An allocation failure becomes -1 and does not leave this exported function as an
        // exception. A failed reserve keeps the old contents.
        try {
            w->ext.reserve(cap);
        } catch (...) {
            return -1;
        }
    }
    w->ext.resize(need);  // within capacity: cannot throw
    size_t wrote = wfm_kw_encode(w->ext.data() + used, size_t(size), tag, code, values, count, w->big_endian);
    // The encoder has limits of its own and may return 0. Cutting back to the old length removes
    // the unfilled space.
    if (wrote != size_t(size)) {
        w->ext.resize(used);
        return -1;
    }
    return 0;
}

namespace hx::cap {

// The header goes out first, with data starting right behind it at 512. A centre frequency is
// recorded twice, as an 8-byte double in the extended header and as text in the main list.
int blue_open(capfile& w, uint64_t total)
{
    if (wfm_blue_write_hcb(w.stream, w.sample_type, w.big_endian, total, 0, w.fs, w.fc, double(kHcb), w.t0) != 0)
        return -1;
    if (w.fc != 0.0) {
        if (capfile_add_keyword(&w, "FREQ", 'D', &w.fc, 1) != 0) return -1;
        // Repeats in memory the text the header already holds at 164. It writes from the start of
        // main_kw, so it must run before other main keywords are added.
        w.main_used = freq_entry(w.main_kw, w.fc);
    }
    w.open_total = total;
    w.open_main_used = w.main_used;
    return 0;
}

// Patches the data size and main keywords into the header, then appends the extended header behind
// the data and records its place.
int blue_finalise(capfile& w)
{
    FILE* f = w.stream;
    const bool be = w.big_endian;
    // A pipe cannot be patched, so this succeeds with the header as written at open, and the
    // collected keywords are not written.
    if (fseeko(f, 40, SEEK_SET) != 0) return cannot_seek(f) ? 0 : -1;
    // A failed patch is remembered while the later steps still run.
    int rc = 0;
    unsigned char b[8];
    put<double>(b, data_bytes(w.samples_written, w.type().bytes), be);
    if (std::fwrite(b, 1, 8, f) != 8 || !seek_end(f)) rc = -1;
    if (w.main_used) {
        put<int32_t>(b, int32_t(w.main_used), be);
        if (!write_at(f, 160, b, 4) || !write_at(f, 164, w.main_kw, w.main_used) || !seek_end(f)) rc = -1;
    }
    if (!w.ext.empty()) {
        off_t p = ftello(f);
        if (p < 0) return -1;
        // The extended header must begin on a 512-byte block. With p = 1000, pad is 512 - 488 = 24
        // and start is 1024 / 512 = 2. The outer remainder turns a pad of 512 into 0 when p is
        // already aligned.
        const uint64_t pad = (kHcb - uint64_t(p) % kHcb) % kHcb;
        const uint64_t start = (uint64_t(p) + pad) / kHcb;
        static const unsigned char zeros[kHcb] = {};
        if (std::fwrite(zeros, 1, pad, f) != pad || std::fwrite(w.ext.data(), 1, w.ext.size(), f) != w.ext.size()) {
            truncate_at(w, p);  // no stray padding or half an extended header after the data
            return -1;
        }
        // The header holds the block index and the length as 32-bit integers.
        const uint64_t lim = uint64_t(std::numeric_limits<int32_t>::max());
        if (start > lim || w.ext.size() > lim) return -1;
        // Two adjacent fields go out in one write: the start block at 24 and the length in bytes,
        // without padding, at 28.
        unsigned char x[8];
        put<int32_t>(x, int32_t(start), be);
        put<int32_t>(x + 4, int32_t(w.ext.size()), be);
        if (!write_at(f, 24, x, 8) || !seek_end(f)) rc = -1;
    }
    return rc;
}

}  // namespace hx::cap
