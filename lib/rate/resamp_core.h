// Polyphase resampler of complex samples by an arbitrary real factor, a bank
// of P phases (rows) of T taps addressed by a 32-bit phase accumulator (row =
// acc >> (32 - log2 P)). Three ways of running over one shared history:
//
// - upsampling (rate >= 1): resamp_execute writes each output as one dot
//   product of the bank row at the current phase with the newest T inputs,
//   then advances the phase by `inc` = 2^32 / rate and takes the next input
//   whenever it wraps;
// - downsampling (rate < 1), the transposed form: every input is spread into
//   partial sums of the outputs it contributes to (scaled by `rate`), and an
//   output leaves whenever the phase (inc = 2^32 rate) wraps. The inputs also
//   enter the history, so a switch to upsampling continues on them;
// - timing control (resamp_execute_ctrl_push): every input carries a rate
//   correction u; outputs are 1 / (rate + u) inputs apart, at the fractional
//   phase ctrl_acc 2^-32. A push never loses its input: when the output
//   buffer is full the input is stored and owed, and later pushes catch up.
//
// The default bank (resamp_create) is a 4096-phase, 19-tap Kaiser-windowed
// sinc, built once per process and shared by every resampler using it.
//
// Output counts and capacity: resamp_execute_max_out(r, n) and
// resamp_execute_ctrl_max_out(r, ctrl, n) are the exact counts a call writes
// when the capacity allows. A call stopped by its capacity leaves its later
// inputs unused (the caller feeds them again); resamp_execute_inputs_used and
// resamp_execute_ctrl_inputs_used tell beforehand how many inputs a call with
// a given capacity takes. A single timing-control push always takes its
// input.
#pragma once

#include "clib_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct resamp_s resamp_t;

// Valid rates: finite, 2^-32 <= rate < 2^32 (anything else would make a
// zero phase increment). resamp_create: the default bank; null for an invalid
// rate or when an allocation fails.
HX_EXPORT resamp_t* resamp_create(double rate);
// bank: P rows of T f32 taps, row-major, copied. Null when P is not a power of
// two in 1 .. 2^32, T is 0, bank is null, the rate is invalid, a size
// overflows or an allocation fails.
HX_EXPORT resamp_t* resamp_create_custom(uint64_t P, uint64_t T, const float* bank, double rate);
HX_EXPORT void resamp_destroy(resamp_t* r);
HX_EXPORT void resamp_reset(resamp_t* r);
HX_EXPORT double resamp_get_rate(const resamp_t* r);
// Stores a valid rate and recomputes the mode and the increment without
// resetting; an invalid rate changes nothing.
HX_EXPORT void resamp_set_rate(resamp_t* r, double rate);
HX_EXPORT uint64_t resamp_get_num_phases(const resamp_t* r);
HX_EXPORT uint64_t resamp_get_num_taps(const resamp_t* r);
// Sum of row 0 in double precision.
HX_EXPORT double resamp_dc_gain(const resamp_t* r);
HX_EXPORT double resamp_get_ctrl_acc(const resamp_t* r);
// Fixed-rate processing in the current mode; returns the outputs written.
HX_EXPORT size_t resamp_execute(resamp_t* r, const float* in, size_t n_in, float* out, size_t cap);
// Outputs resamp_execute writes for n_in inputs when the capacity allows:
// upsampling ceil((n_in 2^32 - acc) / inc) (n_in when inc is 0),
// downsampling floor((acc + n_in inc) / 2^32) (n_in when inc is 0).
HX_EXPORT size_t resamp_execute_max_out(const resamp_t* r, size_t n_in);
// Inputs a resamp_execute call with n_in inputs and capacity cap consumes.
HX_EXPORT size_t resamp_execute_inputs_used(const resamp_t* r, size_t n_in, size_t cap);
// Timing control: one input x (interleaved complex) with control u.
HX_EXPORT size_t resamp_execute_ctrl_push(resamp_t* r, float* out, size_t cap, const float* x, double u);
// Timing control over n_in inputs, ctrl[i] the control of in[i]: pushes them
// in order with the capacity still free until the inputs are used up or the
// capacity is (the push that fills it still takes its input).
HX_EXPORT size_t resamp_execute_ctrl(resamp_t* r, const float* in, const double* ctrl, size_t n_in, float* out,
                                     size_t cap);
// Outputs resamp_execute_ctrl writes for these inputs and controls when the
// capacity allows (SIZE_MAX when a control asks for outputs without end).
HX_EXPORT size_t resamp_execute_ctrl_max_out(const resamp_t* r, const double* ctrl, size_t n_in);
HX_EXPORT size_t resamp_execute_ctrl_push_max_out(const resamp_t* r, double u);
// Inputs resamp_execute_ctrl with these controls and capacity cap consumes.
HX_EXPORT size_t resamp_execute_ctrl_inputs_used(const resamp_t* r, const double* ctrl, size_t n_in, size_t cap);
// Inputs resamp_interp_fill consumes for n_out outputs: n_out when inc is 0,
// else (n_out inc + acc) >> 32 (SIZE_MAX if that does not fit).
HX_EXPORT uint64_t resamp_interp_inputs_needed(const resamp_t* r, uint64_t n_out);
// Exactly n_out outputs by the upsampling rule whatever the mode, from the
// resamp_interp_inputs_needed(r, n_out) inputs at `in`; returns them.
HX_EXPORT uint64_t resamp_interp_fill(resamp_t* r, const float* in, float* out, uint64_t n_out);
HX_EXPORT size_t resamp_state_bytes(const resamp_t* r);
HX_EXPORT void resamp_get_state(const resamp_t* r, void* dst);
HX_EXPORT int resamp_set_state(resamp_t* r, const void* blob);

#ifdef __cplusplus
}

#include <memory>

namespace hx {

// A bank of P rows of T taps, each tap stored twice in a row (once per
// component of a complex sample): row r holds 2 T floats.
struct ResampBank {
    uint64_t P = 0, T = 0;
    avec<float> taps2;
    const float* row2(uint64_t r) const { return taps2.data() + r * 2 * T; }
};

// The default 4096 x 19 Kaiser-sinc bank, built on first use (null when the
// allocation fails; a later call tries again).
std::shared_ptr<const ResampBank> resamp_default_bank();

}  // namespace hx

struct resamp_s {
    static constexpr hx::BlobTag kTag{{'R', 'S', 'M', 'P'}, 2};

    struct State {
        uint32_t acc = 0;
        uint64_t ring_idx = 0;
        uint32_t ctrl_acc = 0;
        int32_t skip = 0;
        int32_t owed = 0;
        hx::avec<hx::cf32> ring;  // 2 L, each input written at i and i + L
        hx::avec<hx::cf32> psum;  // T, kept reversed: psum_rev[k] = psum[T - 1 - k]
        hx::avec<hx::cf32> carry;  // T - 1
    };

    double rate = 1.0;
    uint64_t P = 1, T = 1;
    uint32_t phase_bits = 0;
    bool up = true;
    uint32_t inc = 0;
    uint64_t L = 1, mask = 0;
    size_t blob_bytes = 0;
    std::shared_ptr<const hx::ResampBank> bank;
    State st;

    static bool valid_rate(double v) { return std::isfinite(v) && v >= 0x1p-32 && v < 0x1p32; }
    // Null on invalid arguments or allocation failure (rate checked by the caller).
    static resamp_s* make(std::shared_ptr<const hx::ResampBank> b, double rate);

    void set_rate(double v)
    {
        rate = v;
        up = v >= 1.0;
        double t = up ? std::trunc(0x1p32 / v) : std::trunc(0x1p32 * v);
        inc = (t > 0.0 && t < 0x1p32) ? uint32_t(t) : 0u;
    }
    void reset()
    {
        st.acc = st.ctrl_acc = 0;
        st.skip = st.owed = 0;
        st.ring_idx = 0;
        std::fill(st.ring.begin(), st.ring.end(), hx::cf32{});
        std::fill(st.psum.begin(), st.psum.end(), hx::cf32{});
        std::fill(st.carry.begin(), st.carry.end(), hx::cf32{});
    }

    size_t state_bytes() const { return blob_bytes; }
    void save(hx::BlobWriter& w) const;
    bool load(hx::BlobReader& r, State& s) const;
    State& state() { return st; }
    const State& state() const { return st; }

    uint64_t row(uint32_t a) const { return phase_bits ? uint64_t(a >> (32 - phase_bits)) : 0; }

    void push(hx::cf32 x)
    {
        st.ring_idx = (st.ring_idx - 1) & mask;
        st.ring[st.ring_idx] = st.ring[st.ring_idx + L] = x;
    }

    // sum_k bank[row][k] h[k] (h[0] the newest input), in single precision
    // with four partial sums: tap 0 starts sum 0, tap k >= 1 goes to sum
    // (k - 1) mod 4 in increasing k, and they are added as (s0 + s1) +
    // (s2 + s3): the same bits with any instruction set. (The newest input,
    // just stored, is read on its own: a wide read over it would wait for
    // the store.)
    hx::cf32 dot(uint32_t a) const
    {
        using v4 = float __attribute__((vector_size(16)));
        auto load = [](const float* p) {
            v4 v;
            std::memcpy(&v, p, sizeof v);
            return v;
        };
        const float* b = bank->row2(row(a));
        const float* h = reinterpret_cast<const float*>(st.ring.data() + st.ring_idx);
        v4 lo = {b[0] * h[0], b[1] * h[1], 0.0f, 0.0f}, hi = {};  // sums 0, 1 (re, im) and 2, 3
        const uint64_t full = 1 + ((T - 1) & ~uint64_t(3));
        for (uint64_t k = 1; k < full; k += 4) {
            lo += load(b + 2 * k) * load(h + 2 * k);
            hi += load(b + 2 * k + 4) * load(h + 2 * k + 4);
        }
        float s[8];
        std::memcpy(s, &lo, sizeof lo);
        std::memcpy(s + 4, &hi, sizeof hi);
        for (uint64_t k = full; k < T; ++k) {
            const int l = int((k - 1) & 3) * 2;
            s[l] += b[2 * k] * h[2 * k];
            s[l + 1] += b[2 * k + 1] * h[2 * k + 1];
        }
        return {(s[0] + s[2]) + (s[4] + s[6]), (s[1] + s[3]) + (s[5] + s[7])};
    }

    // One output of the upsampling rule: *y = dot at the phase, which then
    // advances; true when it wrapped (or inc is 0): the next input is due.
    bool up_step(hx::cf32* y)
    {
        *y = dot(st.acc);
        const uint32_t old = st.acc;
        st.acc += inc;
        return st.acc <= old;
    }

    // Upsampling: outputs until the last of the n_in inputs has been taken or
    // cap outputs are written; *used is the number of inputs taken.
    size_t run_up(const hx::cf32* in, size_t n_in, hx::cf32* out, size_t cap, size_t* used)
    {
        size_t i = 0, w = 0;
        while (w < cap && i < n_in)
            if (up_step(&out[w++])) push(in[i++]);
        *used = i;
        return w;
    }

    // Downsampling (transposed) rule over the inputs.
    size_t run_down(const hx::cf32* in, size_t n_in, hx::cf32* out, size_t cap, size_t* used)
    {
        size_t i = 0, w = 0;
        float* ps = reinterpret_cast<float*>(st.psum.data());
        const float rf = float(rate);
        // With room for every output the block's inputs are all taken, those
        // after its last output too (they enter the partial sums); only a
        // short capacity stops at the output that fills it.
        using u128 = unsigned __int128;
        const bool room = inc == 0 ? cap >= n_in : ((u128(st.acc) + u128(n_in) * inc) >> 32) <= u128(cap);
        while ((room || w < cap) && i < n_in) {
            const hx::cf32 x = in[i++];
            const float* b = bank->row2(row(st.acc));
            const float xr = x.real() * rf, xi = x.imag() * rf;
            for (uint64_t k = 0; k < T; ++k) {
                ps[2 * k] += xr * b[2 * k];
                ps[2 * k + 1] += xi * b[2 * k + 1];
            }
            push(x);
            const uint32_t old = st.acc;
            st.acc += inc;
            if (st.acc <= old) out[w++] = emit_down();
        }
        *used = i;
        return w;
    }

    // One output of the transposed form; the partial sums move on.
    hx::cf32 emit_down()
    {
        hx::cf32* ps = st.psum.data();  // reversed: psum[k] is ps[T - 1 - k]
        hx::cf32 y;
        if (T == 1) {
            y = ps[0];
        } else {
            hx::cf32* c = st.carry.data();
            y = ps[T - 1] + c[0];
            for (uint64_t k = 0; k + 2 < T; ++k) c[k] = c[k + 1] + ps[T - 2 - k];
            c[T - 2] = ps[0];
        }
        std::fill(st.psum.begin(), st.psum.end(), hx::cf32{});
        return y;
    }

    size_t execute(const hx::cf32* in, size_t n_in, hx::cf32* out, size_t cap)
    {
        if (n_in == 0) return 0;
        size_t used;
        return up ? run_up(in, n_in, out, cap, &used) : run_down(in, n_in, out, cap, &used);
    }

    // Whole part and fraction of the output spacing 1 / (rate + u).
    struct Step {
        int32_t e;
        uint32_t c;
    };
    Step ctrl_step(double u) const
    {
        const double s = rate + u;
        if (!(s > 1e-6)) return {1000000, 0u};
        const double f = 1.0 / s;  // < 10^6
        const double e = std::trunc(f);
        return {int32_t(e), uint32_t(std::trunc(0x1p32 * (f - e)))};
    }

    size_t ctrl_push(hx::cf32* out, size_t cap, hx::cf32 x, double u)
    {
        const Step s = ctrl_step(u);
        size_t w = 0;
        while (w < cap) {
            if (st.skip == 0) {
                out[w++] = dot(st.ctrl_acc);
                const uint32_t old = st.ctrl_acc;
                st.ctrl_acc += s.c;
                st.skip = s.e + (st.ctrl_acc < old ? 1 : 0);
                continue;
            }
            st.skip -= 1;
            if (st.owed == 0) {
                push(x);
                return w;
            }
            st.owed -= 1;
        }
        push(x);
        if (st.owed < INT32_MAX) st.owed += 1;
        return w;
    }
};
#endif
