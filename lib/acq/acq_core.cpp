#pragma GCC optimize("no-trapping-math")  // see HX_VECTOR_KERNEL
#include "acq_core.h"

#include <thread>

#include "acq_cn0.h"
#include "acq_sizing.h"
#include "corr2d_core.h"
#include "dsp_fastmath.h"
#include "hx_fftw.h"
#include "hx_ring.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

using hx::cf32;

namespace {

constexpr uint64_t kMaxCells = uint64_t(1) << 28;

// Input-ring capacity the engine asks for: the smallest power of two holding
// a frame (at least 512 samples), grown to a whole number of pages.
uint64_t ring_rule(uint64_t frame_len)
{
    uint64_t n = hx::next_pow2(std::max<uint64_t>(frame_len, 512));
    long page = sysconf(_SC_PAGESIZE);
    uint64_t p = page > 0 ? uint64_t(page) : 4096;
    while (n && (n * sizeof(cf32)) % p != 0) n *= 2;
    return n;
}

// NaN sorts above everything, so the ordering stays strict and weak.
bool less_nan_last(float a, float b) { return a < b || (std::isnan(b) && !std::isnan(a)); }

// Largest value of v[0 .. n) (n >= 1) and the first index holding it. Eight
// independent lanes so the compiler can keep them in vector registers; a NaN
// never wins (a row of NaNs gives index 0).
std::pair<float, uint64_t> row_peak(const float* v, uint64_t n)
{
    float lane[8] = {-1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f};
    uint64_t j = 0;
    for (; j + 8 <= n; j += 8)
        for (int i = 0; i < 8; ++i) lane[i] = v[j + i] > lane[i] ? v[j + i] : lane[i];
    float m = lane[0];
    for (int i = 1; i < 8; ++i) m = lane[i] > m ? lane[i] : m;
    for (; j < n; ++j) m = v[j] > m ? v[j] : m;
    for (uint64_t k = 0; k < n; ++k)
        if (v[k] == m) return {m, k};
    return {v[0], 0};  // nothing above -1: values are never negative, so all NaN
}

// Sum in double precision over eight lanes (a fixed order: deterministic).
double lane_sum(const float* v, uint64_t n)
{
    double lane[8] = {};
    uint64_t j = 0;
    for (; j + 8 <= n; j += 8)
        for (int i = 0; i < 8; ++i) lane[i] += v[j + i];
    double s = ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
    for (; j < n; ++j) s += v[j];
    return s;
}

// Magnitudes of n complex values.
HX_VECTOR_KERNEL void magnitudes(const cf32* __restrict s, float* __restrict mag, uint64_t n)
{
    const float* z = reinterpret_cast<const float*>(s);
    for (uint64_t j = 0; j < n; ++j) mag[j] = std::sqrt(z[2 * j] * z[2 * j] + z[2 * j + 1] * z[2 * j + 1]);
}

// acc[j] += |s[j]|^2 for j < n.
HX_VECTOR_KERNEL void add_powers(const cf32* __restrict s, float* __restrict acc, uint64_t n)
{
    const float* z = reinterpret_cast<const float*>(s);
    for (uint64_t j = 0; j < n; ++j) acc[j] += z[2 * j] * z[2 * j] + z[2 * j + 1] * z[2 * j + 1];
}

// Row peaks and mean of a surface in one pass over values computed on the
// fly, for values that are never negative (magnitudes, or powers on an
// accumulator holding nothing negative; no -0 either): the same numbers as
// row_peak over each row and lane_sum over the whole surface. The sum keeps
// lane_sum's lanes (surface index mod 8, the last cells mod 8 values added
// after the lanes, in order); rows are visited in their own groups of eight.
struct SurfaceScan {
    double lane[8] = {};
    float tail[8] = {};
    uint32_t tail_count = 0;
    uint64_t lane_end;  // surface index where the values after the lanes begin

    explicit SurfaceScan(uint64_t cells) : lane_end(cells - cells % 8) {}
    double sum() const
    {
        double s = ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
        for (uint32_t i = 0; i < tail_count; ++i) s += tail[i];
        return s;
    }
};

using v8f = float __attribute__((vector_size(32)));
using v8i = int32_t __attribute__((vector_size(32)));
using v4d = double __attribute__((vector_size(32)));

// One row of n values, each computed once: magnitudes |s[j]| or (kPower)
// powers acc[j] + |s[j]|^2 with acc[j] cleared; the row's first value is
// surface index g0. Returns the row's largest value and its first index, or
// NaN and 0 when every value is NaN.
template <bool kPower>
[[gnu::always_inline]] inline std::pair<float, uint64_t> scan_row(const cf32* s, float* acc, uint64_t n, uint64_t g0,
                                                                 SurfaceScan& sc)
{
    const float* z = reinterpret_cast<const float*>(s);
    auto value = [z, acc](uint64_t j) {
        float p = z[2 * j] * z[2 * j] + z[2 * j + 1] * z[2 * j + 1];
        if constexpr (!kPower) return std::sqrt(p);
        float v = acc[j] + p;
        acc[j] = 0.0f;
        return v;
    };
    double l[8];  // row lane q is surface lane (g0 + q) mod 8
    for (uint32_t q = 0; q < 8; ++q) l[q] = sc.lane[(g0 + q) % 8];
    const uint64_t n8 = n - n % 8;
    const uint64_t lanes_left = sc.lane_end > g0 ? sc.lane_end - g0 : 0;
    const uint64_t vec_end = std::min(n8, lanes_left - lanes_left % 8);
    v8f top = {-1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f};
    v8i at = {}, idx = {0, 1, 2, 3, 4, 5, 6, 7};
    v4d lo = {l[0], l[1], l[2], l[3]}, hi = {l[4], l[5], l[6], l[7]};
    uint64_t j = 0;
    for (; j < vec_end; j += 8, idx += 8) {
        v8f a, b;
        std::memcpy(&a, z + 2 * j, sizeof a);
        std::memcpy(&b, z + 2 * j + 8, sizeof b);
        v8f re = __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14);
        v8f im = __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15);
        v8f p = re * re + im * im, v;
        if constexpr (kPower) {
            v8f c, zero = {};
            std::memcpy(&c, acc + j, sizeof c);
            v = c + p;
            std::memcpy(acc + j, &zero, sizeof zero);
        } else {
            for (int i = 0; i < 8; ++i) v[i] = std::sqrt(p[i]);
        }
        v8i up = v > top;
        top = up ? v : top;
        at = up ? idx : at;
        lo += __builtin_convertvector(__builtin_shufflevector(v, v, 0, 1, 2, 3), v4d);
        hi += __builtin_convertvector(__builtin_shufflevector(v, v, 4, 5, 6, 7), v4d);
    }
    float lane_top[8];
    uint32_t lane_at[8];
    for (uint32_t q = 0; q < 8; ++q) {
        lane_top[q] = top[q];
        lane_at[q] = uint32_t(at[q]);
        l[q] = q < 4 ? lo[q] : hi[q - 4];
    }
    // the rest one by one: lane values up to n8, then the row's own tail
    float tail_top = -1.0f;
    uint64_t tail_at = 0;
    for (; j < n; ++j) {
        float v = value(j);
        if (j < n8) {
            if (v > lane_top[j % 8]) {
                lane_top[j % 8] = v;
                lane_at[j % 8] = uint32_t(j);
            }
        } else if (v > tail_top) {
            tail_top = v;
            tail_at = j;
        }
        if (g0 + j < sc.lane_end) l[j % 8] += double(v);
        else sc.tail[sc.tail_count++] = v;
    }
    for (uint32_t q = 0; q < 8; ++q) sc.lane[(g0 + q) % 8] = l[q];
    float best = tail_top;
    for (uint32_t q = 0; q < 8; ++q) best = lane_top[q] > best ? lane_top[q] : best;
    if (!(best > -1.0f)) return {std::numeric_limits<float>::quiet_NaN(), 0};
    // values are never -0, so equal values are equal bits: the first index
    // is the smallest among the lanes holding the peak, else the row's tail
    uint64_t k = UINT64_MAX;
    for (uint32_t q = 0; q < 8; ++q)
        if (lane_top[q] == best && lane_at[q] < k) k = lane_at[q];
    return {best, k == UINT64_MAX ? tail_at : k};
}

HX_VECTOR_KERNEL std::pair<float, uint64_t> scan_magnitudes(const cf32* s, uint64_t n, uint64_t g0, SurfaceScan& sc)
{
    return scan_row<false>(s, nullptr, n, g0, sc);
}

// The last look: acc[j] + |s[j]|^2, clearing the accumulator on the way.
HX_VECTOR_KERNEL std::pair<float, uint64_t> scan_powers_clearing(const cf32* s, float* acc, uint64_t n, uint64_t g0,
                                                                 SurfaceScan& sc)
{
    return scan_row<true>(s, acc, n, g0, sc);
}

}  // namespace

// Everything that depends on the grid; replaced as a whole by a re-grid.
struct AcqGrid {
    uint64_t depth = 1, window_bins = 1, zero_pad = 1, frame_len = 0, frame_cells = 0, cells = 0, rows = 0;
    std::unique_ptr<corr2d_s> corr;  // slow-time path: rows x N, one-row reference
    hx::FftwBatch slow;              // slow-time FFT down the columns (depth >= 2)
    hx::FftwBatch tile_fwd, tile_bwd;
    hx::avec<cf32> cref;             // tiles: conjugated reference spectrum
    hx::avec<cf32> frame;            // tiles: frame spectrum
    hx::avec<cf32> surface;          // tiles: cells, the spectrum products (the correlator keeps its own output)
    hx::avec<cf32> stage;            // cells: zero-padded frame (slow time) or tile output
    hx::avec<float> mag;             // cells
    hx::avec<float> scratch;         // cells, for the median
    std::vector<float> row_max;      // per row: largest value, its lag, whether searched
    std::vector<uint64_t> row_arg;
    std::vector<uint8_t> row_searched;
};

struct acq_s {
    static constexpr hx::BlobTag kTag{{'A', 'C', 'Q', 'R'}, 1};

    // configuration
    acq_budget_t budget{};
    uint64_t n = 0;  // code_bins
    int32_t noise_mode = 0;
    double symbol_rate = 0, epochs_per_symbol = 0, span = 0;
    hx::avec<cf32> ref;  // one code period as samples
    // grid and thresholds
    std::unique_ptr<AcqGrid> grid;
    uint64_t n_noncoh = 1;
    acq_sizing_t sz{};
    hx::AcqCn0Model cn0_model;  // how the signal falls on the grid (the C/N0 estimate)
    std::unique_ptr<hx::MirrorRing> ring;
    hx::avec<float> acc;  // non-coherent power accumulator (n_noncoh >= 2)
    bool acc_nonneg = true;  // acc holds no negative value (false only after a restored blob holding one)
    // running state
    uint64_t samples_consumed = 0;
    uint64_t looks = 0;
    acq_result_t last{};

    // Frames searched side by side (set_threads): one grid per extra thread,
    // made on first need and dropped with a re-grid.
    uint32_t threads = 1;
    std::vector<std::unique_ptr<AcqGrid>> workers;

    static acq_s* make(const uint8_t* code, const acq_budget_t& b, int32_t noise_mode, double symbol_rate);
    float cn0_estimate(double z, uint64_t looks, double flen, double fs) const;
    bool model_cn0()
    {
        return cn0_model.build(budget, ref.data(), n, grid->depth, grid->window_bins, sz.searched_bins,
                               noise_mode == ACQ_NOISE_MEAN);
    }
    int regrid(uint64_t depth, uint64_t looks, uint64_t tiles);
    std::unique_ptr<AcqGrid> build_grid(uint64_t depth, uint64_t tiles) const;
    void reset();
    size_t push(const cf32* x, size_t n_in, acq_result_t* ev, size_t cap, size_t* consumed);
    bool frame(const cf32* f, acq_result_t* ev);
    // A frame in two parts: prepare() is everything that depends on the
    // frame alone (run on any grid, from any thread), finish() the rest in
    // stream order on the same grid. frame() is the two in a row.
    struct Prepared {
        const cf32* s = nullptr;  // surface rows, `stride` apart
        size_t stride = 0;
        float noise = 0.0f;  // one look: the noise level, rows' peaks in the grid
    };
    void prepare(AcqGrid& g, const cf32* f, Prepared& p) const;
    bool finish(AcqGrid& g, const Prepared& p, acq_result_t* ev);
    float detect_noise(AcqGrid& g, const float* vals) const;
    bool decide(AcqGrid& g, float noise, acq_result_t* ev);
    bool row_searched(const AcqGrid& g, uint64_t r) const;
    int set_threads(uint32_t t);
    size_t state_bytes() const;
    void get_state(void* dst) const;
    // A blob's fields after every check; false when the blob is refused.
    struct Blob {
        uint64_t consumed;
        uint32_t looks, fill;
        const uint8_t* samples;
        const uint8_t* acc;
    };
    bool parse_state(const void* blob, Blob& b) const;
    int set_state(const void* blob);
    uint64_t doppler_rows() const { return grid->window_bins >= 2 ? grid->window_bins : grid->depth; }
};

// ---- grid ------------------------------------------------------------------------------

std::unique_ptr<AcqGrid> acq_s::build_grid(uint64_t depth, uint64_t tiles) const
{
    auto g = std::make_unique<AcqGrid>();
    g->depth = depth;
    g->window_bins = tiles;
    g->zero_pad = (depth >= 2 && tiles == 1) ? 2 : 1;
    g->frame_len = tiles == 1 ? depth * n : n;
    g->frame_cells = depth * tiles * n;
    g->cells = g->frame_cells * g->zero_pad;
    g->rows = tiles >= 2 ? tiles : depth * g->zero_pad;
    if (tiles >= 2) g->surface.resize(g->cells);
    if (tiles >= 2 || g->rows >= 2) g->stage.resize(g->cells);
    g->mag.resize(g->cells);
    if (noise_mode == ACQ_NOISE_MEDIAN) g->scratch.resize(g->cells);
    g->row_max.resize(g->rows);
    g->row_arg.resize(g->rows);
    g->row_searched.resize(g->rows);
    if (tiles == 1) {
        hx::avec<cf32> r(g->cells);
        std::copy(ref.begin(), ref.end(), r.begin());
        g->corr.reset(corr2d_s::make(r.data(), g->rows, n, 1, 0, 0));
        if (!g->corr) return nullptr;
        if (g->rows >= 2 && !g->slow.plan_rows(g->rows, n, n, 1, -1)) return nullptr;
    } else {
        g->frame.resize(n);
        g->cref.resize(n);
        if (!g->tile_fwd.plan_rows(n, 1, 1, n, -1) || !g->tile_bwd.plan_rows(n, tiles, 1, n, +1)) return nullptr;
        std::copy(ref.begin(), ref.end(), g->cref.begin());
        g->tile_fwd.run(g->cref.data());
        for (cf32& v : g->cref) v = std::conj(v);
    }
    return g;
}

int acq_s::regrid(uint64_t depth, uint64_t m, uint64_t tiles)
{
    uint64_t frame_cells, cells, frame_len, blob;
    uint64_t zp = (depth >= 2 && tiles == 1) ? 2 : 1;
    if (depth < 1 || tiles < 1 || m < 1 || m > ACQ_N_NONCOH_SAFETY_CEILING) return HX_EINVAL;
    if (!hx::mul_all(&frame_cells, {depth, tiles, n}) || !hx::mul_ok<uint64_t>(frame_cells, zp, &cells) ||
        cells > kMaxCells)
        return HX_EINVAL;
    frame_len = tiles == 1 ? depth * n : n;
    uint64_t cap = ring_rule(frame_len);
    if (!cap || !hx::mul_ok<uint64_t>(cap, 8, &blob) || !hx::add_ok<uint64_t>(blob, 48 + (m >= 2 ? 4 * cells : 0), &blob) ||
        blob > 0xFFFFFFFFu)
        return HX_EINVAL;
    try {
        hx::avec<float> new_acc(m >= 2 ? cells : 0);
        bool same = grid && grid->depth == depth && grid->frame_cells == frame_cells && grid->window_bins == tiles &&
                    ring && ring->capacity() == cap;
        if (same) {
            acc.swap(new_acc);
            acc_nonneg = true;
            n_noncoh = m;
            return HX_OK;
        }
        auto g = build_grid(depth, tiles);
        if (!g) return HX_EINVAL;
        std::unique_ptr<hx::MirrorRing> r;
        if (!ring || ring->capacity() != cap) {
            r = hx::MirrorRing::create(sizeof(cf32), std::max<uint64_t>(frame_len, 512), hx::MirrorRing::Retry::Double);
            if (!r) return HX_EINVAL;
        }
        // everything exists: adopt
        grid = std::move(g);
        workers.clear();
        if (r) ring = std::move(r);
        acc.swap(new_acc);
        acc_nonneg = true;
        n_noncoh = m;
        return HX_OK;
    } catch (...) {
        return HX_EINVAL;
    }
}

acq_s* acq_s::make(const uint8_t* code, const acq_budget_t& b, int32_t mode, double symbol_rate)
{
    double span;
    if (!code || mode < ACQ_NOISE_MEAN || mode > ACQ_NOISE_MAX || !hx::acq_budget_ok(b, &span)) return nullptr;
    if (std::isnan(symbol_rate) || std::isinf(symbol_rate)) return nullptr;
    return hx::guarded_create([&]() -> acq_s* {
        auto a = std::make_unique<acq_s>();
        a->budget = b;
        a->n = b.sf * b.spc;
        a->span = span;
        a->noise_mode = mode;
        a->symbol_rate = std::max(symbol_rate, 0.0);
        a->epochs_per_symbol = a->symbol_rate > 0 ? (b.chip_rate / double(b.sf)) / a->symbol_rate : 0.0;
        a->ref.resize(a->n);
        for (uint64_t c = 0; c < b.sf; ++c)
            std::fill_n(a->ref.begin() + ptrdiff_t(c * b.spc), b.spc, cf32((code[c] & 1) ? -1.0f : 1.0f, 0.0f));
        acq_sizing_t s;
        if (acq_plan_grid(&b, &s) != HX_OK) return nullptr;
        if (a->regrid(s.depth, s.n_noncoh, s.window_bins) != HX_OK) return nullptr;
        a->sz = s;
        if (!a->model_cn0()) return nullptr;
        return a.release();
    });
}

void acq_s::reset()
{
    ring->rewind();
    if (grid->corr) grid->corr->reset();
    std::fill(acc.begin(), acc.end(), 0.0f);
    acc_nonneg = true;
    looks = 0;
    samples_consumed = 0;
    last = acq_result_t{};
}

// ---- streaming -------------------------------------------------------------------------

namespace {

// The frames of one push that lie wholly in its input (every frame after the
// ring's contents are used up) are prepared `threads` at a time, one grid
// each, the calling thread taking the first; the push finishes them one by
// one in stream order, so the events are those of one thread. Frames
// prepared beyond the point where the event capacity stops the push are
// dropped unused. The threads live for one batch.
class Ahead {
public:
    Ahead(acq_s& a, const cf32* x, size_t n_in) : a_(a), x_(x)
    {
        const uint64_t flen = a.grid->frame_len, f0 = a.ring->fill();
        first_ = size_t((flen - f0 % flen) % flen);
        frames_ = n_in >= first_ ? size_t((n_in - first_) / flen) : 0;
    }

    bool frame(const cf32* f, acq_result_t* ev)
    {
        const uint64_t flen = a_.grid->frame_len;
        const size_t k = size_t(f - x_ - first_) / size_t(flen);
        if (k < begin_ || k >= begin_ + slots_.size()) prepare_from(k);
        Slot& s = slots_[k - begin_];
        if (!s.g) return a_.frame(f, ev);
        return a_.finish(*s.g, s.p, ev);
    }

private:
    struct Slot {
        AcqGrid* g = nullptr;  // null: prepare on the spot
        acq_s::Prepared p;
    };

    bool grids(size_t t)
    {
        try {
            while (a_.workers.size() + 1 < t) {
                auto g = a_.build_grid(a_.grid->depth, a_.grid->window_bins);
                if (!g) return false;
                a_.workers.push_back(std::move(g));
            }
            return true;
        } catch (...) {
            return false;
        }
    }

    // Frames k, k + 1, ... prepared `per` to a thread (enough cells each to
    // outweigh starting it), one grid each.
    void prepare_from(size_t k)
    {
        const size_t T = a_.threads, left = frames_ - std::min(k, frames_);
        const size_t per = std::clamp<size_t>(size_t(kCellsPerThread / std::max<uint64_t>(a_.grid->cells, 1)), 1, 16);
        const size_t total = std::min(T * per, left);
        begin_ = k;
        slots_.assign(std::max<size_t>(total, 1), Slot{});
        if (total < 2 || !grids(total)) return;  // on the spot, one thread
        const uint64_t flen = a_.grid->frame_len;
        for (size_t j = 0; j < total; ++j) slots_[j].g = j == 0 ? a_.grid.get() : a_.workers[j - 1].get();
        const size_t parts = (total + per - 1) / per;
        auto work = [&](size_t part) {
            for (size_t j = part * per; j < std::min(total, (part + 1) * per); ++j)
                a_.prepare(*slots_[j].g, x_ + first_ + (k + j) * flen, slots_[j].p);
        };
        std::vector<std::thread> pool;
        size_t started = 1;
        try {
            pool.reserve(parts - 1);
            for (; started < parts; ++started) pool.emplace_back(work, started);
        } catch (...) {
            // no more threads: the rest here
        }
        work(0);
        for (size_t j = started; j < parts; ++j) work(j);
        for (auto& th : pool) th.join();
    }

    static constexpr uint64_t kCellsPerThread = uint64_t(1) << 19;

    acq_s& a_;
    const cf32* x_;
    size_t first_ = 0, frames_ = 0, begin_ = 0;
    std::vector<Slot> slots_;
};

}  // namespace

int acq_s::set_threads(uint32_t t)
{
    if (t < 1 || t > 256) return HX_EINVAL;
    threads = t;
    if (t == 1) workers.clear();
    return HX_OK;
}

size_t acq_s::push(const cf32* x, size_t n_in, acq_result_t* ev, size_t cap, size_t* consumed)
{
    // Input is taken into the ring as space allows and frames are searched
    // as they fill, up to the event capacity. The taking is bookkept here and
    // the copy into the ring deferred: x[pend .. used) follows the ring's
    // contents. A frame lying wholly in that part is searched in place; one
    // that starts in the ring gets its missing part copied in first; what is
    // left is copied in at the end. The samples taken, the frames and the
    // ring's final contents are those of copying everything in at once.
    size_t used = 0, pend = 0, out = 0;
    if (!x) n_in = 0;
    if (cap && ev) {
        const uint64_t flen = grid->frame_len;
        Ahead ahead(*this, x, n_in);
        for (;;) {
            used += size_t(std::min<uint64_t>(n_in - used, ring->space() - (used - pend)));
            while (out < cap && ring->fill() + (used - pend) >= flen) {
                const cf32* f;
                uint64_t in_ring = ring->fill();
                if (in_ring == 0) {
                    f = x + pend;
                    pend += flen;
                } else {
                    if (in_ring < flen) {
                        ring->write(x + pend, flen - in_ring);
                        pend += flen - in_ring;
                    }
                    f = ring->at<cf32>(ring->read_index());
                }
                bool hit;
                if (in_ring == 0 && threads > 1) hit = ahead.frame(f, ev + out);
                else hit = frame(f, ev + out);
                if (in_ring) ring->consume(flen);
                samples_consumed += flen;
                if (hit) ++out;
            }
            if (out >= cap || used == n_in) break;
        }
        ring->write(x + pend, used - pend);
    }
    if (consumed) *consumed = used;
    return out;
}

// Builds the surface of one frame and runs the detection; true on an event.
bool acq_s::frame(const cf32* f, acq_result_t* ev)
{
    Prepared p;
    prepare(*grid, f, p);
    return finish(*grid, p, ev);
}

// The surface of a frame and, for one look, its rows' peaks and noise level.
void acq_s::prepare(AcqGrid& g, const cf32* f, Prepared& p) const
{
    const cf32* s;  // surface rows, `stride` values apart
    size_t stride = n;
    if (g.window_bins == 1) {
        if (g.rows >= 2) {
            cf32* stage = g.stage.data();
            std::copy(f, f + g.frame_len, stage);
            std::fill(stage + g.frame_len, stage + g.cells, cf32{});
            g.slow.run(stage, g.corr->input_buffer());  // slow-time FFT of every lag
            s = g.corr->correlate_view(nullptr, &stride);
        } else {
            s = g.corr->correlate_view(f, &stride);  // straight from the ring
        }
    } else {
        if (!g.tile_fwd.run(f, g.frame.data())) {
            std::copy(f, f + n, g.stage.data());
            g.tile_fwd.run(g.stage.data(), g.frame.data());
        }
        for (uint64_t t = 0; t < g.window_bins; ++t) {
            int64_t sh = hx_fftfreq_index(t, g.window_bins) % int64_t(n);
            uint64_t start = uint64_t(sh < 0 ? sh + int64_t(n) : sh);  // X[(m + s) mod N]
            cf32* row = g.surface.data() + t * n;
            const cf32* X = g.frame.data();
            const cf32* R = g.cref.data();
            uint64_t first = n - start;
            hx::cmul_to(row, X + start, R, first);
            hx::cmul_to(row + first, X, R + first, n - first);
        }
        g.tile_bwd.run(g.surface.data(), g.stage.data());
        s = g.stage.data();
    }
    p.s = s;
    p.stride = stride;
    if (n_noncoh != 1) return;
    if (noise_mode == ACQ_NOISE_MEAN) {
        SurfaceScan sc(g.cells);
        for (uint64_t r = 0; r < g.rows; ++r)
            std::tie(g.row_max[r], g.row_arg[r]) = scan_magnitudes(s + r * stride, n, r * n, sc);
        p.noise = float(sc.sum() / double(g.cells));
        return;
    }
    for (uint64_t r = 0; r < g.rows; ++r) magnitudes(s + r * stride, g.mag.data() + r * n, n);
    p.noise = detect_noise(g, g.mag.data());
}

bool acq_s::finish(AcqGrid& g, const Prepared& p, acq_result_t* ev)
{
    const cf32* s = p.s;
    const size_t stride = p.stride;
    if (n_noncoh == 1) return decide(g, p.noise, ev);
    if (++looks < n_noncoh) {
        for (uint64_t r = 0; r < g.rows; ++r) add_powers(s + r * stride, acc.data() + r * n, n);
        return false;
    }
    looks = 0;
    if (noise_mode == ACQ_NOISE_MEAN && acc_nonneg) {
        SurfaceScan sc(g.cells);
        for (uint64_t r = 0; r < g.rows; ++r)
            std::tie(g.row_max[r], g.row_arg[r]) = scan_powers_clearing(s + r * stride, acc.data() + r * n, n, r * n, sc);
        return decide(g, float(sc.sum() / double(g.cells)), ev);
    }
    for (uint64_t r = 0; r < g.rows; ++r) add_powers(s + r * stride, acc.data() + r * n, n);
    bool hit = decide(g, detect_noise(g, acc.data()), ev);
    std::fill(acc.begin(), acc.end(), 0.0f);
    acc_nonneg = true;
    return hit;
}

// An unrestricted search (every native bin, or tiles) covers every row; a
// restricted one the rows within the uncertainty of row 0.
bool acq_s::row_searched(const AcqGrid& g, uint64_t r) const
{
    return g.window_bins >= 2 || sz.searched_bins >= g.depth ||
           std::min(r, g.rows - r) <= g.zero_pad * ((sz.searched_bins - 1) / 2);
}

// Row peaks (into the grid) and CFAR noise level over magnitudes (one look)
// or accumulated powers.
float acq_s::detect_noise(AcqGrid& g, const float* v) const
{
    for (uint64_t r = 0; r < g.rows; ++r)
        if (row_searched(g, r)) std::tie(g.row_max[r], g.row_arg[r]) = row_peak(v + r * n, n);
    // noise over the whole surface
    const uint64_t lo = 0, hi = g.cells - 1, count = hi - lo + 1;
    float noise = 0.0f;
    switch (noise_mode) {
    case ACQ_NOISE_MEAN: {
        noise = float(lane_sum(v + lo, count) / double(count));
        break;
    }
    case ACQ_NOISE_MEDIAN: {
        float* s = g.scratch.data();
        std::copy(v + lo, v + hi + 1, s);
        std::nth_element(s, s + count / 2, s + count, less_nan_last);
        noise = s[count / 2];
        break;
    }
    case ACQ_NOISE_MIN:
        noise = *std::min_element(v + lo, v + hi + 1, less_nan_last);
        break;
    default:
        noise = *std::max_element(v + lo, v + hi + 1, less_nan_last);
        break;
    }
    return noise;
}

// Peak over the searched rows (row_max and row_arg filled for them),
// statistic and gate.
bool acq_s::decide(AcqGrid& g, float noise, acq_result_t* ev)
{
    const uint64_t rows = g.rows, zp = g.zero_pad;
    float best = -1.0f;
    uint64_t cell = 0;
    for (uint64_t r = 0; r < rows; ++r) {
        g.row_searched[r] = row_searched(g, r);
        if (!g.row_searched[r]) continue;
        if (g.row_max[r] > best) {
            best = g.row_max[r];
            cell = r * n + g.row_arg[r];
        }
    }
    // The reported cell lies on the native grid: the peak itself, or for an
    // interpolated row the larger of the two native rows beside it (the
    // lower one on ties), so bin and phase always belong to the peak.
    uint64_t rep = cell;
    if (uint64_t rb = cell / n; rb % zp != 0) {
        uint64_t lo_row = rb - rb % zp, hi_row = (lo_row + zp) % rows;
        bool use_lo = g.row_searched[lo_row], use_hi = g.row_searched[hi_row];
        if (use_lo && use_hi) {
            float a = g.row_max[lo_row], b = g.row_max[hi_row];
            use_lo = a > b || (a == b && lo_row < hi_row);
        }
        if (use_lo) rep = lo_row * n + g.row_arg[lo_row];
        else if (use_hi) rep = hi_row * n + g.row_arg[hi_row];
    }
    const double fs = budget.chip_rate * double(budget.spc), flen = double(g.frame_len);
    acq_result_t e{};
    e.doppler_bin = (rep / n) / zp;
    e.code_phase = rep % n;
    bool hit;
    if (n_noncoh == 1) {
        e.peak = best;
        e.noise = noise;
        e.stat = noise > 0.0f ? best / noise : 0.0f;
        hit = e.stat > sz.threshold;
        if (hit) e.cn0_dbhz_est = cn0_estimate(double(e.stat) * 1.2533141, 1, flen, fs);
    } else {
        double P = best, W = noise;
        e.peak = float(std::sqrt(std::max(P, 0.0)));
        e.noise = float(std::sqrt(std::max(W, 0.0)));
        e.stat = W > 0.0 ? float(std::sqrt(2.0 * double(n_noncoh) * std::max(P, 0.0) / W)) : 0.0f;
        hit = e.stat > sz.eta_nc;
        if (hit) e.cn0_dbhz_est = cn0_estimate(double(e.stat), n_noncoh, flen, fs);
    }
    e.samples_consumed = samples_consumed + g.frame_len;
    last = e;
    if (hit) *ev = e;
    return hit;
}

// C/N0 from a detection: z is the peak over the noise's estimated
// per-component sigma; the model of the grid (acq_sizing) turns
// y = z^2 / (2 looks) into the coherent SNR of one look, rho = a^2 flen.
float acq_s::cn0_estimate(double z, uint64_t looks, double flen, double fs) const
{
    double rho = cn0_model.rho(z * z / (2.0 * double(looks)), looks);
    return float(10.0 * std::log10(rho / flen) + 10.0 * std::log10(fs));
}

// ---- state -----------------------------------------------------------------------------

size_t acq_s::state_bytes() const
{
    return 48 + 8 * size_t(ring->capacity()) + (n_noncoh >= 2 ? 4 * size_t(grid->cells) : 0);
}

void acq_s::get_state(void* dst) const
{
    size_t S = state_bytes();
    hx::BlobWriter w(dst, S);
    w.header(kTag, S);
    uint64_t fill = ring->fill();
    w.put(uint32_t(n_noncoh >= 2));
    w.put(uint32_t(n_noncoh));
    w.put(uint64_t(grid->frame_cells));
    w.put(samples_consumed);
    w.put(uint32_t(looks));
    w.put(uint32_t(fill));
    w.bytes(ring->at(ring->read_index()), size_t(fill) * sizeof(cf32));
    w.zeros(size_t(ring->capacity() - fill) * sizeof(cf32));
    if (n_noncoh >= 2) w.vec(acc);
}

bool acq_s::parse_state(const void* blob, Blob& b) const
{
    size_t S = state_bytes();
    if (!hx::blob_header_ok(blob, S, kTag)) return false;
    const uint8_t* p = static_cast<const uint8_t*>(blob);
    hx::BlobReader r(p + hx::kBlobHeader, S - hx::kBlobHeader);
    uint32_t flag = r.get<uint32_t>(), m = r.get<uint32_t>();
    uint64_t fc = r.get<uint64_t>();
    b.consumed = r.get<uint64_t>();
    b.looks = r.get<uint32_t>();
    b.fill = r.get<uint32_t>();
    b.samples = p + 48;
    b.acc = p + 48 + 8 * size_t(ring->capacity());
    return r.ok() && flag == uint32_t(n_noncoh >= 2) && m == n_noncoh && fc == grid->frame_cells &&
           b.fill <= ring->capacity() && (n_noncoh >= 2 ? b.looks < n_noncoh : b.looks == 0);
}

int acq_s::set_state(const void* blob)
{
    Blob b;
    if (!parse_state(blob, b)) return HX_EBLOB;
    ring->rewind();
    if (grid->corr) grid->corr->reset();
    ring->write(b.samples, b.fill);
    samples_consumed = b.consumed;
    looks = b.looks;
    last = acq_result_t{};
    if (n_noncoh >= 2) std::memcpy(acc.data(), b.acc, acc.size() * sizeof(float));
    else std::fill(acc.begin(), acc.end(), 0.0f);
    acc_nonneg = std::none_of(acc.begin(), acc.end(), [](float a) { return a < 0.0f; });
    return HX_OK;
}

bool acq_peek_state(const acq_t* a, const void* blob, uint64_t* consumed, uint64_t* held)
{
    acq_s::Blob b;
    if (!a || !blob || !a->parse_state(blob, b)) return false;
    *consumed = b.consumed;
    *held = b.fill;
    return true;
}

// ---- C interface ---------------------------------------------------------------------------

HX_EXPORT acq_t* acq_create_continuous(const uint8_t* code, uint64_t sf, uint64_t spc, int32_t noise_mode,
                                       double chip_rate, double symbol_rate, double cn0_dbhz,
                                       double doppler_uncertainty, double pfa, double pd)
{
    acq_budget_t b{sf, spc, 1, 0, chip_rate, cn0_dbhz, doppler_uncertainty, pfa, pd};
    return acq_s::make(code, b, noise_mode, symbol_rate);
}

HX_EXPORT acq_t* acq_create_burst(const uint8_t* code, uint64_t sf, uint64_t reps, uint64_t spc, int32_t noise_mode,
                                  double chip_rate, double cn0_dbhz, double doppler_uncertainty, double pfa, double pd)
{
    acq_budget_t b{sf, spc, reps, 1, chip_rate, cn0_dbhz, doppler_uncertainty, pfa, pd};
    return acq_s::make(code, b, noise_mode, 0.0);
}

HX_EXPORT void acq_destroy(acq_t* a) { delete a; }

HX_EXPORT void acq_reset(acq_t* a)
{
    if (a) a->reset();
}

HX_EXPORT size_t acq_push(acq_t* a, const float* x, size_t n, acq_result_t* events, size_t capacity)
{
    return a ? a->push(reinterpret_cast<const cf32*>(x), n, events, capacity, nullptr) : 0;
}

HX_EXPORT size_t acq_push_partial(acq_t* a, const float* x, size_t n, acq_result_t* events, size_t capacity,
                                  size_t* consumed)
{
    if (!a) {
        if (consumed) *consumed = 0;
        return 0;
    }
    return a->push(reinterpret_cast<const cf32*>(x), n, events, capacity, consumed);
}

HX_EXPORT int acq_configure_search_raw(acq_t* a, uint64_t doppler_bins, uint64_t n_noncoh)
{
    if (!a || doppler_bins < 1 || doppler_bins > a->budget.reps || n_noncoh < 1 ||
        n_noncoh > ACQ_N_NONCOH_SAFETY_CEILING)
        return HX_EINVAL;
    acq_sizing_t s;
    if (acq_commit_thresholds(&a->budget, doppler_bins, 1, n_noncoh, &s) != HX_OK) return HX_EINVAL;
    hx::AcqCn0Model model;
    if (!model.build(a->budget, a->ref.data(), a->n, doppler_bins, 1, s.searched_bins,
                     a->noise_mode == ACQ_NOISE_MEAN))
        return HX_EINVAL;
    if (a->regrid(doppler_bins, n_noncoh, 1) != HX_OK) return HX_EINVAL;
    a->sz = s;
    a->cn0_model = std::move(model);
    a->reset();
    return HX_OK;
}

HX_EXPORT int64_t acq_build_handoff(const acq_t* a, const acq_result_t* ev, uint64_t sf, uint64_t spc,
                                   acq_handoff_t* out)
{
    if (!a || !ev || !out) return 0;
    if (!sf) sf = a->budget.sf;
    if (!spc) spc = a->budget.spc;
    double cp = std::fmod(double(sf) - double(ev->code_phase) / double(spc), double(sf));
    if (cp < 0.0) cp += double(sf);
    if (cp >= double(sf)) cp = 0.0;
    int64_t bin = acq_signed_bin(a, ev->doppler_bin);
    out->samples_consumed = ev->samples_consumed;
    out->chip_phase = cp;
    out->doppler_hz = double(bin) * a->sz.doppler_res_hz;
    out->doppler_res_hz = a->sz.doppler_res_hz;
    out->cn0_dbhz_est = ev->cn0_dbhz_est;
    out->peak = ev->peak;
    out->noise = ev->noise;
    out->stat = ev->stat;
    return bin;
}

HX_EXPORT int64_t acq_signed_bin(const acq_t* a, uint64_t doppler_bin)
{
    return a ? hx_fftfreq_index(doppler_bin, a->doppler_rows()) : int64_t(doppler_bin);
}

HX_EXPORT size_t acq_state_bytes(const acq_t* a) { return a ? a->state_bytes() : 0; }

HX_EXPORT void acq_get_state(const acq_t* a, void* dst)
{
    if (a && dst) a->get_state(dst);
}

HX_EXPORT int acq_set_state(acq_t* a, const void* blob) { return a && blob ? a->set_state(blob) : HX_EBLOB; }

HX_EXPORT size_t acq_run(acq_t* a, const void* state_in, void* state_out, const float* x, size_t n,
                         acq_result_t* events, size_t capacity)
{
    if (!a) return 0;
    if (state_in) {
        if (a->set_state(state_in) != HX_OK) return 0;
    } else {
        a->reset();
    }
    size_t got = acq_push(a, x, n, events, capacity);
    if (state_out) a->get_state(state_out);
    return got;
}

HX_EXPORT void acq_get_last_result(const acq_t* a, acq_result_t* out)
{
    if (a && out) *out = a->last;
}

#define ACQ_GET(type, name, expr) HX_GETTER(acq, acq_t, type, name, expr)
ACQ_GET(uint64_t, code_bins, o->n)
ACQ_GET(uint64_t, sf, o->budget.sf)
ACQ_GET(uint64_t, spc, o->budget.spc)
ACQ_GET(uint64_t, reps, o->budget.reps)
ACQ_GET(uint64_t, depth, o->grid->depth)
ACQ_GET(uint64_t, window_bins, o->grid->window_bins)
ACQ_GET(uint64_t, doppler_bins, o->doppler_rows())
ACQ_GET(uint64_t, zero_pad, o->grid->zero_pad)
ACQ_GET(uint64_t, frame_len, o->grid->frame_len)
ACQ_GET(uint64_t, searched_bins, o->sz.searched_bins)
ACQ_GET(uint64_t, n_noncoh, o->n_noncoh)
ACQ_GET(uint64_t, ring_cap, o->ring->capacity())
ACQ_GET(uint64_t, noise_lo, 0)
ACQ_GET(uint64_t, noise_hi, o->grid->cells - 1)
ACQ_GET(uint64_t, samples_consumed, o->samples_consumed)
ACQ_GET(uint64_t, looks, o->looks)
ACQ_GET(double, threshold, o->n_noncoh >= 2 ? 0.0f : o->sz.threshold)
ACQ_GET(double, eta, o->sz.eta)
ACQ_GET(double, eta_nc, o->n_noncoh >= 2 ? o->sz.eta_nc : 0.0f)
ACQ_GET(double, pfa_cell, o->sz.pfa_cell)
ACQ_GET(double, pd_predicted, o->sz.pd_predicted)
ACQ_GET(double, straddle_loss, o->sz.straddle_loss)
ACQ_GET(double, fs, o->budget.chip_rate * double(o->budget.spc))
ACQ_GET(double, chip_rate, o->budget.chip_rate)
ACQ_GET(double, cn0_dbhz, o->budget.cn0_dbhz)
ACQ_GET(double, doppler_span_hz, o->span)
ACQ_GET(double, doppler_res_hz, o->sz.doppler_res_hz)
ACQ_GET(double, pd, o->budget.pd)
ACQ_GET(double, pfa, o->budget.pfa)
ACQ_GET(int32_t, underpowered, o->sz.underpowered)
ACQ_GET(double, symbol_rate, o->symbol_rate)
ACQ_GET(double, epochs_per_symbol, o->epochs_per_symbol)
ACQ_GET(int32_t, noise_mode, o->noise_mode)
#undef ACQ_GET

uint64_t acq_ring_fill(const acq_t* a) { return a ? a->ring->fill() : 0; }

HX_EXPORT int acq_set_threads(acq_t* a, uint32_t threads) { return a ? a->set_threads(threads) : HX_EINVAL; }
HX_EXPORT uint32_t acq_get_threads(const acq_t* a) { return a ? a->threads : 0; }
