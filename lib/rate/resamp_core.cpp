/*
 * Builds resamplers over a shared or caller-supplied filter bank, saves and restores their running
 * state, and predicts how many samples a call will write or take. The creation functions check
 * their arguments, obtain a bank and hand it to make, which sizes the buffers once from the tap
 * count. The processing functions are thin wrappers over the inline methods of resamp_s, which all
 * work on one State. The counting functions redo the same phase arithmetic on the current counters
 * without touching the samples or that state, so their answers hold only until the next call that
 * moves the phase or changes the rate.
 */
#include "resamp_core.h"

#include <climits>
#include <mutex>

using hx::cf32;
using u128 = unsigned __int128;

namespace hx {

namespace {

// I0(2 x) by its series: term_k = term_(k-1) (x / k)^2, stopping after the
// first term below 1e-20 of the running sum or after k = 29.
double bessel_i0_series(double x)
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; k <= 29; ++k) {
        const double q = x / double(k);
        term *= q * q;
        sum += term;
        if (term < 1e-20 * sum) break;
    }
    return sum;
}

std::shared_ptr<const ResampBank> build_default_bank()
{
    constexpr uint64_t kP = 4096, kT = 19, kCentre = 38912;  // 9.5 x 4096
    auto b = std::make_shared<ResampBank>();
    b->P = kP;
    b->T = kT;
    b->taps2.resize(kP * kT * 2);
    // The series takes half the Bessel argument, so 2.82663 stands for an argument of 5.65326.
    // Dividing by this value makes the window exactly 1 at the centre tap.
    const double i0_beta = bessel_i0_series(2.82663);
    for (uint64_t k = 0; k < kT; ++k)
        for (uint64_t r = 0; r < kP; ++r) {
            const uint64_t j = kP * k + r;
            const double d = double(int64_t(j) - int64_t(kCentre));
            const double l = d * 2.5699013157894735e-05;
            // At j = 0 the offset is -38912 and l is -1, the window's edge. Setting c directly
            // keeps rounding from handing sqrt a negative argument.
            const double c = j == 0 ? 0.0 : std::sqrt(1.0 - l * l);
            const double w = bessel_i0_series(2.82663 * c) / i0_beta;
            double p;
            // The centre, 38912 = 9 x 4096 + 2048, also satisfies r == kP / 2, so it must be
            // tested first. This also keeps a = 0 out of the division below.
            if (j == kCentre) {
                p = w;
            } else if (r == kP / 2) {
                p = 0.0;  // the sinc's zeros, whole samples from the centre: exactly (the
                          // sine of a rounded multiple of pi is not)
            } else {
                const double a = d * 0.0007669903939428206;
                p = std::sin(a) / a * w;
            }
            float* row = b->taps2.data() + r * 2 * kT;
            row[2 * k] = row[2 * k + 1] = float(p);
        }
    return b;
}

}  // namespace

std::shared_ptr<const ResampBank> resamp_default_bank()
{
    // Built once; a failed build (memory) is tried again by the next caller.
    static std::mutex m;
    static std::shared_ptr<const ResampBank> bank;
    // The lock is held through the build, so callers arriving meanwhile wait and then share the
    // same bank.
    std::lock_guard<std::mutex> g(m);
    if (!bank) bank = build_default_bank();
    return bank;
}

}  // namespace hx

resamp_s* resamp_s::make(std::shared_ptr<const hx::ResampBank> b, double rate)
{
    // L is the smallest power of two not below T (19 taps give 32), which lets push wrap its index
    // with a mask. The ring holds 2 L samples, so dot can read T of them in a row from any
    // position below L.
    const uint64_t T = b->T;
    uint64_t len = 1;
    while (len < T) len <<= 1;
    // 40 + 16 L + 8 T + 8 (T - 1) bytes of blob, within its 32-bit size field
    size_t blob;
    // Bounding T first keeps the products small enough to add. With T = 19 and L = 32 the blob
    // takes 40 + 512 + 152 + 144 = 848 bytes.
    if (T > (uint64_t(1) << 27) ||
        !hx::add_ok(size_t(40 + 16 * len + 8 * T), size_t(T >= 2 ? 8 * (T - 1) : 0), &blob) || blob > 0xFFFFFFFFu)
        return nullptr;
    return hx::guarded_create([&]() -> resamp_s* {
        auto r = std::make_unique<resamp_s>();
        r->P = b->P;
        r->T = T;
        // P is a power of two, so its trailing zeros are log2 P: 4096 gives 12, and row() then
        // shifts the phase right by 20.
        r->phase_bits = uint32_t(__builtin_ctzll(b->P));
        r->L = len;
        r->mask = len - 1;
        r->blob_bytes = blob;
        // Moving empties b, so P must be read from it before this.
        r->bank = std::move(b);
        r->st.ring.assign(2 * len, cf32{});
        r->st.psum.assign(T, cf32{});
        r->st.carry.assign(T >= 2 ? T - 1 : 0, cf32{});
        r->set_rate(rate);
        return r.release();
    });
}

// The field order must match load. Neither the rate nor the bank is written, so a restored state
// runs with those of the object that receives it.
void resamp_s::save(hx::BlobWriter& w) const
{
    w.put(st.acc);
    w.put(st.ring_idx);
    w.put(st.ctrl_acc);
    w.put(st.skip);
    w.put(st.owed);
    w.vec(st.ring);
    for (uint64_t k = 0; k < T; ++k) w.put(st.psum[T - 1 - k]);  // stored reversed
    w.vec(st.carry);
}

bool resamp_s::load(hx::BlobReader& r, State& s) const
{
    r.get(s.acc);
    r.get(s.ring_idx);
    r.get(s.ctrl_acc);
    r.get(s.skip);
    r.get(s.owed);
    r.vec(s.ring);
    for (uint64_t k = 0; k < T; ++k) r.get(s.psum[T - 1 - k]);
    r.vec(s.carry);
    // get_state writes a ring position below L and no negative count
    return r.require(s.ring_idx < L && s.skip >= 0 && s.owed >= 0);
}

namespace {

size_t sat_size(u128 v) { return v > u128(SIZE_MAX) ? SIZE_MAX : size_t(v); }

// ceil(a / b) for b > 0.
u128 ceil_div(u128 a, u128 b) { return (a + b - 1) / b; }

// Outputs of the fixed-rate call for n inputs, capacity unlimited.
size_t max_out(const resamp_s* r, size_t n)
{
    // Without this, the upsampling formula would subtract acc from 0 and wrap to a huge unsigned
    // count.
    if (n == 0) return 0;
    // A rate of 1 needs a step of 2^32, which set_rate stores as 0: every step is a full turn.
    if (r->inc == 0) return n;
    // At rate 1.5 inc is 2863311530; from phase 0, two inputs give 4 outputs, because three steps
    // end 2 short of the second wrap.
    if (r->up) return sat_size(ceil_div((u128(n) << 32) - r->st.acc, r->inc));
    return sat_size((u128(r->st.acc) + u128(n) * r->inc) >> 32);
}

}  // namespace

// ---- C interface -------------------------------------------------------------------------

HX_OBJECT_SHIMS(resamp, resamp_t)

HX_EXPORT resamp_t* resamp_create(double rate)
{
    if (!resamp_s::valid_rate(rate)) return nullptr;
    std::shared_ptr<const hx::ResampBank> b;
    try {
        b = hx::resamp_default_bank();
    } catch (...) {
        return nullptr;
    }
    return resamp_s::make(std::move(b), rate);
}

HX_EXPORT resamp_t* resamp_create_custom(uint64_t P, uint64_t T, const float* bank, double rate)
{
    // The row number is the top log2 P bits of a 32-bit phase, hence a power of two up to 2^32.
    // Zero passes the bit test and needs its own.
    if (P == 0 || (P & (P - 1)) != 0 || P > (uint64_t(1) << 32) || T == 0 || !bank || !resamp_s::valid_rate(rate))
        return nullptr;
    size_t floats;
    // Checking the size in bytes also covers the smaller products P * T and P * T * 2 used below.
    if (!hx::mul_all(&floats, {size_t(P), size_t(T), 2, sizeof(float)})) return nullptr;
    std::shared_ptr<const hx::ResampBank> b = hx::guarded_create([&]() -> std::shared_ptr<hx::ResampBank> {
        auto nb = std::make_shared<hx::ResampBank>();
        nb->P = P;
        nb->T = T;
        nb->taps2.resize(P * T * 2);
        for (uint64_t i = 0; i < P * T; ++i) nb->taps2[2 * i] = nb->taps2[2 * i + 1] = bank[i];
        return nb;
    });
    return b ? resamp_s::make(std::move(b), rate) : nullptr;
}

HX_EXPORT double resamp_get_rate(const resamp_t* r) { return r ? r->rate : 0.0; }

HX_EXPORT void resamp_set_rate(resamp_t* r, double rate)
{
    if (r && resamp_s::valid_rate(rate)) r->set_rate(rate);
}

HX_EXPORT uint64_t resamp_get_num_phases(const resamp_t* r) { return r ? r->P : 0; }
HX_EXPORT uint64_t resamp_get_num_taps(const resamp_t* r) { return r ? r->T : 0; }

HX_EXPORT double resamp_dc_gain(const resamp_t* r)
{
    if (!r) return 0.0;
    double s = 0.0;
    const float* b = r->bank->row2(0);
    for (uint64_t k = 0; k < r->T; ++k) s += double(b[2 * k]);
    return s;
}

HX_EXPORT double resamp_get_ctrl_acc(const resamp_t* r) { return r ? double(r->st.ctrl_acc) * 0x1p-32 : 0.0; }

HX_EXPORT size_t resamp_execute(resamp_t* r, const float* in, size_t n_in, float* out, size_t cap)
{
    if (!r || !in || !out) return 0;
    return r->execute(reinterpret_cast<const cf32*>(in), n_in, reinterpret_cast<cf32*>(out), cap);
}

HX_EXPORT size_t resamp_execute_max_out(const resamp_t* r, size_t n_in) { return r ? max_out(r, n_in) : 0; }

HX_EXPORT size_t resamp_execute_inputs_used(const resamp_t* r, size_t n_in, size_t cap)
{
    if (!r || n_in == 0) return 0;
    // This must precede the cap == 0 test: when downsampling, inputs that complete no output are
    // taken even with no capacity. At rate 0.5 from phase 0, one input is used and nothing is
    // written.
    if (cap >= max_out(r, n_in)) return n_in;
    if (cap == 0) return 0;
    if (r->inc == 0) return cap;  // one input per output in either mode
    // At rate 2 from phase 0, three outputs wrap the phase once, so one input is used.
    if (r->up) return sat_size((u128(r->st.acc) + u128(cap) * r->inc) >> 32);  // the wraps of cap steps
    // At rate 0.5 from phase 0, two outputs need four inputs. cap is at least 1 here, so the
    // subtraction cannot go below zero.
    return sat_size(ceil_div((u128(cap) << 32) - r->st.acc, r->inc));          // up to the cap-th wrap
}

HX_EXPORT size_t resamp_execute_ctrl_push(resamp_t* r, float* out, size_t cap, const float* x, double u)
{
    if (!r || !x) return 0;
    // With no room, ctrl_push still stores the input and counts it as owed.
    if (!out) cap = 0;
    return r->ctrl_push(reinterpret_cast<cf32*>(out), cap, cf32(x[0], x[1]), u);
}

HX_EXPORT size_t resamp_execute_ctrl(resamp_t* r, const float* in, const double* ctrl, size_t n_in, float* out,
                                     size_t cap)
{
    if (!r || !in || !ctrl || !out) return 0;
    const cf32* x = reinterpret_cast<const cf32*>(in);
    cf32* y = reinterpret_cast<cf32*>(out);
    size_t w = 0;
    for (size_t i = 0; i < n_in && w < cap; ++i) w += r->ctrl_push(y + w, cap - w, x[i], ctrl[i]);
    return w;
}

namespace {

// The timing-control schedule without the dot products, run by outputs
// counts: a push writes one output per time step when the spacing is at least
// one input, otherwise a run of outputs up to the next wrap of the phase.
struct Schedule {
    // Copies of the resampler's timing counters, advanced in its place so that a query leaves it
    // unchanged.
    uint32_t acc;
    int64_t skip, owed;
    static constexpr u128 kEndless = ~u128(0);

    explicit Schedule(const resamp_s* r) : acc(r->st.ctrl_acc), skip(r->st.skip), owed(r->st.owed) {}

    // Outputs of one push with `room` capacity (kEndless: unlimited); kEndless
    // when a control asks for outputs without end and the room is unlimited.
    u128 push(resamp_s::Step s, u128 room)
    {
        u128 w = 0;
        // Must stay in step with resamp_s::ctrl_push, or the predicted counts will differ from the
        // real ones.
        while (w < room) {
            if (skip == 0) {
                if (s.e >= 1) {
                    w += 1;
                    const uint32_t old = acc;
                    acc += s.c;
                    // A wrap of the fraction adds one whole input. With a spacing of 2.5 (e = 2, c
                    // = 2^31) from phase 0, the skips alternate 2, 3.
                    skip = s.e + (acc < old ? 1 : 0);
                } else if (s.c == 0) {
                    if (room == kEndless) return kEndless;
                    w = room;
                } else {
                    // With a spacing of 0.25 from phase 0, k is 4. If the room is only 3, the
                    // phase stops at 3/4 and skip stays 0, so a later push resumes with the fourth
                    // output.
                    const u128 k = ceil_div((u128(1) << 32) - acc, s.c);
                    const u128 take = k < room - w ? k : room - w;
                    w += take;
                    acc = uint32_t(u128(acc) + take * s.c);
                    if (take == k) skip = 1;
                }
                continue;
            }
            // Each step of skip uses up one input: an owed one if there is any, otherwise this
            // push's own, which ends the push.
            skip -= 1;
            if (owed == 0) return w;
            owed -= 1;
        }
        // The room ran out before this push's input was used up, so it becomes owed.
        if (owed < INT32_MAX) owed += 1;
        return w;
    }
};

}  // namespace

HX_EXPORT size_t resamp_execute_ctrl_max_out(const resamp_t* r, const double* ctrl, size_t n_in)
{
    if (!r || !ctrl) return 0;
    Schedule sc(r);
    u128 total = 0;
    for (size_t i = 0; i < n_in; ++i) {
        const u128 w = sc.push(r->ctrl_step(ctrl[i]), Schedule::kEndless);
        if (w == Schedule::kEndless) return SIZE_MAX;
        total += w;
        if (total >= u128(SIZE_MAX)) return SIZE_MAX;
    }
    return size_t(total);
}

HX_EXPORT size_t resamp_execute_ctrl_push_max_out(const resamp_t* r, double u)
{
    return resamp_execute_ctrl_max_out(r, &u, 1);
}

HX_EXPORT size_t resamp_execute_ctrl_inputs_used(const resamp_t* r, const double* ctrl, size_t n_in, size_t cap)
{
    if (!r || !ctrl) return 0;
    Schedule sc(r);
    size_t w = 0, i = 0;
    // The remaining capacity bounds each push, so the narrowing cast loses nothing. The push that
    // fills it is counted, as its input is taken.
    for (; i < n_in && w < cap; ++i) w += size_t(sc.push(r->ctrl_step(ctrl[i]), cap - w));
    return i;
}

HX_EXPORT uint64_t resamp_interp_inputs_needed(const resamp_t* r, uint64_t n_out)
{
    if (!r) return 0;
    if (r->inc == 0) return n_out;
    // Half-input steps from phase 1/2 give (3 x 2^31 + 2^31) >> 32 = 2 inputs for 3 outputs.
    const u128 v = (u128(n_out) * r->inc + r->st.acc) >> 32;
    return v > u128(UINT64_MAX) ? UINT64_MAX : uint64_t(v);
}

HX_EXPORT uint64_t resamp_interp_fill(resamp_t* r, const float* in_f, float* out_f, uint64_t n_out)
{
    if (!r || !out_f || n_out == 0) return 0;
    // A null input is accepted when the phase will not wrap within n_out outputs, since nothing is
    // read then.
    if (!in_f && resamp_interp_inputs_needed(r, n_out) != 0) return 0;
    const cf32* in = reinterpret_cast<const cf32*>(in_f);
    cf32* out = reinterpret_cast<cf32*>(out_f);
    uint64_t used = 0;
    for (uint64_t w = 0; w < n_out; ++w)
        if (r->up_step(&out[w])) r->push(in[used++]);
    return used;
}
