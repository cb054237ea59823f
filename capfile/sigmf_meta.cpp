// The SigMF metadata document (global, captures, annotations) of a capture
// or of a composed signal, built with cJSON and printed without whitespace.
// Numbers are inserted as ready text: locale-independent, and 64-bit integers
// exact.
#include "capfile_types.h"
#include "hx_text.h"

#include <cJSON.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>

namespace {

// Descriptor fields read here (offsets in the generator's 280-byte record).
struct Signal {
    int32_t type;
    double freq, snr;
    int32_t snr_mode;
    uint32_t seed;
    int32_t sps, pn_length;
    uint64_t pn_poly;
    // The end frequency is used only for type 5 and the symbol rate only for type 8.
    double freq_end, symbol_rate;
    int32_t no_data;
};

// Copying the bytes out lets a record sit at any alignment; the caller must keep off + sizeof(T)
// inside the record.
template <class T>
T field(const unsigned char* p, size_t off)
{
    T v;
    std::memcpy(&v, p + off, sizeof v);
    return v;
}

// The values are listed in the member order of Signal, so reordering the struct means reordering
// this list too. The index k is not checked here; the annotation loop bounds it by n_signals.
Signal read_signal(const void* base, uint64_t k)
{
    const unsigned char* p = static_cast<const unsigned char*>(base) + k * WFM_SIGNAL_BYTES;
    return Signal{field<int32_t>(p, 0),   field<double>(p, 8),    field<double>(p, 16),  field<int32_t>(p, 24),
                  field<uint32_t>(p, 28), field<int32_t>(p, 32),  field<int32_t>(p, 36), field<uint64_t>(p, 40),
                  field<double>(p, 72),   field<double>(p, 240),  field<int32_t>(p, 248)};
}

// Deleting the root frees everything attached to it, so early returns need to free only items not
// yet attached.
struct JsonDeleter {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// Adds members to one object; the first failure sticks.
class Builder {
public:
    // The object is borrowed and must stay attached to a living tree while the builder is used.
    explicit Builder(cJSON* obj) : o_(obj) {}
    bool ok() const { return ok_; }
    // Takes over the item in either outcome: it is attached or deleted. A null item, from a failed
    // creation, also counts as a failure, so callers can pass a create call directly and test ok()
    // once at the end.
    void add(const char* key, cJSON* item)
    {
        if (!item || !cJSON_AddItemToObject(o_, key, item)) {
            cJSON_Delete(item);
            ok_ = false;
        }
    }
    void text(const char* key, const char* v) { add(key, cJSON_CreateString(v)); }
    // The text is printed verbatim, without quoting or escaping, so it must already be a valid
    // JSON number.
    void raw(const char* key, const std::string& number) { add(key, cJSON_CreateRaw(number.c_str())); }
    // A double; a value without a JSON form is left out.
    void number(const char* key, double v)
    {
        std::string s = hx::text::json_number(v);
        if (!s.empty()) raw(key, s);
    }
    // cJSON keeps numbers as doubles, which are exact only up to 2^53; 9007199254740993 would come
    // out ending in 992.
    void integer(const char* key, int64_t v)
    {
        char b[24];
        raw(key, std::string(b, hx::text::put_int(b, v)));
    }
    // Values above INT64_MAX would turn negative through integer(), hence the separate path. The
    // longest value has 20 digits and fits the buffer.
    void unsigned_integer(const char* key, uint64_t v)
    {
        char b[24];
        raw(key, std::string(b, std::to_chars(b, b + sizeof b, v).ptr));
    }

private:
    cJSON* o_;
    bool ok_ = true;
};

// "YYYY-MM-DDTHH:MM:SS.uuuuuuZ", or "" when t0 cannot be described.
std::string datetime(double t0)
{
    // Rounding down keeps the fraction non-negative before 1970: t0 = -0.25 gives s = -1 and 0.75,
    // which prints as 23:59:59.750000 on 31 December 1969.
    const double s = std::floor(t0);
    // Years 1 to 9999 only: the ISO form has four year digits.
    if (!(s >= -62135596800.0 && s <= 253402300799.0)) return {};
    const double frac = 1e9 * (t0 - s);
    // The range is tested before the cast because converting an out-of-range double is undefined;
    // the substitute value is rejected on the next line.
    const uint64_t ns = frac >= 0.0 && frac < 1e10 ? uint64_t(frac) : UINT64_MAX;
    // The fraction can round to a full second: t0 = -1e-20 gives s = -1 and exactly 1e9 ns, and
    // the result is then empty.
    if (ns > 999999999u) return {};
    const time_t tt = time_t(s);
    struct tm tm;
    char b[64];
    if (!gmtime_r(&tt, &tm) || std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S", &tm) == 0) return {};
    char us[16];
    // Digits below a microsecond are cut, not rounded, so the fraction cannot carry into the next
    // second.
    std::snprintf(us, sizeof us, ".%06luZ", static_cast<unsigned long>(ns / 1000));
    return std::string(b) + us;
}

// The position is the numeric type that add_annotation tests, such as 5 for the chirp, so the
// order must not change.
const char* const kTypeName[] = {"tone", "noise", "pn", "bpsk", "qpsk", "chirp", "bits", "symbols", "kelvo"};
const char* const kModeName[] = {"auto", "fs", "ebno", "esno"};

bool add_annotation(cJSON* list, const wfm_span_t& sp, const wfm_segment_t& seg, const Signal& g, double fc)
{
    cJSON* a = cJSON_CreateObject();
    if (!a) return false;
    // The annotation is attached before it is filled, so a later failure leaves it to the tree,
    // which the caller discards whole.
    if (!cJSON_AddItemToArray(list, a)) {
        cJSON_Delete(a);
        return false;
    }
    Builder b(a);
    // The range excludes lead and tail: offset 1000, lead 50 and length 200 give start 1050 and
    // count 200.
    b.unsigned_integer("core:sample_start", sp.offset + sp.lead);
    b.unsigned_integer("core:sample_count", sp.length);
    // Types not matched below keep both edges at the centre frequency.
    double lo = fc + g.freq, hi = fc + g.freq;
    if (g.type == 5) {
        // Sorting the ends keeps the lower edge first for a falling sweep: fc 1000, from 200 to
        // -100, gives 900 to 1200.
        lo = fc + std::fmin(g.freq, g.freq_end);
        hi = fc + std::fmax(g.freq, g.freq_end);
    } else if (g.type >= 2 && g.type <= 8) {
        // Half of the segment's rate over sps: 1e6 / 8 * 0.5 = 62500 on each side. A non-positive
        // sps gives zero width instead of a division by zero.
        const double h = g.sps > 0 ? seg.fs / g.sps * 0.5 : 0.0;
        lo = fc + g.freq - h;
        hi = fc + g.freq + h;
    }
    b.number("core:freq_lower_edge", lo);
    b.number("core:freq_upper_edge", hi);
    if (g.type >= 0 && g.type < 9) b.text("core:label", kTypeName[g.type]);
    b.number("sigforge:snr", g.snr);
    if (g.snr_mode >= 0 && g.snr_mode < 4) b.text("sigforge:snr_mode", kModeName[g.snr_mode]);
    b.integer("sigforge:sps", g.sps);
    b.unsigned_integer("sigforge:seed", g.seed);
    b.integer("sigforge:pn_length", g.pn_length);
    b.unsigned_integer("sigforge:pn_poly", g.pn_poly);
    if (g.type == 8 && g.symbol_rate > 0) {
        b.number("sigforge:symbol_rate", g.symbol_rate);
        if (g.no_data) b.text("sigforge:data", "none");
    }
    return b.ok();
}

bool add_annotations(cJSON* list, const wfm_segment_t* segs, size_t n, double fc)
{
    // The first call, without a table, only counts; the second fills the table and must get the
    // same segments. The count saturates at UINT64_MAX, which the size check below turns into a
    // failure.
    const uint64_t count = wfm_compose_spans(segs, n, nullptr, 0);
    if (count == 0) return true;
    size_t bytes;
    if (count > SIZE_MAX || !hx::mul_ok(size_t(count), sizeof(wfm_span_t), &bytes)) return false;
    std::unique_ptr<wfm_span_t[], hx::cap::FreeDeleter> spans(static_cast<wfm_span_t*>(std::malloc(bytes)));
    if (!spans) return false;  // no table: an error, not an empty list
    wfm_compose_spans(segs, n, spans.get(), count);
    for (uint64_t k = 0; k < count; ++k) {
        const wfm_segment_t& seg = segs[spans[k].segment];
        if (!seg.signals) continue;
        // Each span gets one annotation per signal, so three repetitions of a two-signal segment
        // give six.
        for (uint64_t s = 0; s < seg.n_signals; ++s)
            if (!add_annotation(list, spans[k], seg, read_signal(seg.signals, s), fc)) return false;
    }
    return true;
}

}  // namespace

// Returns a string allocated by cJSON that the caller must release, or null when the sample type
// is out of range or any part fails.
HX_EXPORT char* wfm_sigmf_meta_json(int sample_type, int big_endian, const wfm_segment_t* segments,
                                    size_t n_segments, double fs, double fc, double t0)
{
    if (sample_type < 0 || sample_type >= hx::cap::kTypes) return nullptr;
    if (!segments) n_segments = 0;
    fs = hx::cap::stated(fs);
    fc = hx::cap::stated(fc);
    t0 = hx::cap::stated(t0);
    const hx::cap::SampleType& t = hx::cap::kType[sample_type];
    Json root(cJSON_CreateObject());
    if (!root) return nullptr;
    Builder top(root.get());
    cJSON* global = cJSON_CreateObject();
    top.add("global", global);
    cJSON* captures = cJSON_CreateArray();
    top.add("captures", captures);
    cJSON* annotations = cJSON_CreateArray();
    top.add("annotations", annotations);
    // This must precede any use of the three pointers, since a failed add has already deleted its
    // item.
    if (!top.ok()) return nullptr;

    Builder g(global);
    std::string dtype = t.sigmf;
    // One-byte samples have no byte order, so they stay "ci8" while others become, for example,
    // "ci16_le".
    if (t.kind != hx::quant::kI8) dtype += big_endian ? "_be" : "_le";
    g.text("core:datatype", dtype.c_str());
    // An unstated rate is taken from the segments only if they all agree; otherwise the member is
    // left out.
    if (fs == 0.0 && n_segments > 0) {
        bool same = true;
        for (size_t i = 1; i < n_segments; ++i) same = same && segments[i].fs == segments[0].fs;
        if (same) fs = segments[0].fs;
    }
    if (fs != 0.0) g.number("core:sample_rate", fs);
    g.text("core:version", "1.0.0");
    g.text("core:description", "halvex sigforge");
    g.text("core:author", "halvex sigforge");

    cJSON* cap = cJSON_CreateObject();
    if (!cap || !cJSON_AddItemToArray(captures, cap)) {
        cJSON_Delete(cap);
        return nullptr;
    }
    Builder c(cap);
    c.integer("core:sample_start", 0);
    // Zero means "not stated", so a start at exactly the epoch yields no datetime.
    if (t0 != 0.0) {
        std::string dt = datetime(t0);
        if (!dt.empty()) c.text("core:datetime", dt.c_str());
    }
    if (fc != 0.0) c.number("core:frequency", fc);

    if (!g.ok() || !c.ok() || !add_annotations(annotations, segments, n_segments, fc)) return nullptr;
    // Runs after the annotations are built, because only their presence requires the declaration.
    if (cJSON_GetArraySize(annotations) > 0) {
        // Annotations carry "sigforge:" members: SigMF wants the namespace declared.
        cJSON* ext = cJSON_CreateArray();
        g.add("core:extensions", ext);
        cJSON* decl = cJSON_CreateObject();
        // g.ok() is tested first because a failed add has deleted ext.
        if (!g.ok() || !decl || !cJSON_AddItemToArray(ext, decl)) {
            cJSON_Delete(decl);
            return nullptr;
        }
        Builder d(decl);
        d.text("name", "sigforge");
        d.text("version", "1.0.0");
        d.add("optional", cJSON_CreateTrue());
        if (!d.ok()) return nullptr;
    }
    // The printed text is separate from the tree, which is freed on return.
    return cJSON_PrintUnformatted(root.get());
}
