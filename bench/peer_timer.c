/* Times halvex's block calls and liquid-dsp's objects in C loops: each
 * function returns the best of `reps` runs, in ns per input sample, of
 * `calls` calls on one block of n samples (the block stays in cache, as a
 * streaming caller's does). Built by bench/peers.py. */
#ifndef NO_LIQUID
#include <liquid/liquid.h>
#endif
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + 1e-9 * t.tv_nsec;
}

#define BEST(body)                                                   \
    double best = 1e30;                                              \
    for (int r = 0; r < reps; ++r) {                                 \
        double t0 = now();                                           \
        for (long c = 0; c < calls; ++c) { body; }                   \
        double t = now() - t0;                                       \
        if (t < best) best = t;                                      \
    }                                                                \
    return 1e9 * best / ((double)calls * (double)n);

/* halvex calls of the form size_t f(obj, in, n, out, cap) */
typedef size_t (*hx_block_t)(void*, const float*, size_t, float*, size_t);

double hx_block(void* fn, void* obj, const float* in, long n, float* out, size_t cap, long calls, int reps)
{
    hx_block_t f = (hx_block_t)fn;
    BEST(f(obj, in, (size_t)n, out, cap))
}

/* The two-pass wipe-off a caller writes without a fused mixer: the
 * oscillator's samples (halvex lo_steps) into `tmp`, then a product pass. */
typedef size_t (*hx_steps_t)(void*, size_t, float*, size_t);

double hx_steps_then_multiply(void* fn, void* lo, const float* in, long n, float* out, float* tmp, long calls,
                              int reps)
{
    hx_steps_t steps = (hx_steps_t)fn;
    double best = 1e30;
    for (int r = 0; r < reps; ++r) {
        double t0 = now();
        for (long c = 0; c < calls; ++c) {
            steps(lo, (size_t)n, tmp, (size_t)n);
            for (long i = 0; i < n; ++i) {
                const float xr = in[2 * i], xi = in[2 * i + 1], co = tmp[2 * i], si = tmp[2 * i + 1];
                out[2 * i] = xr * co - xi * si;
                out[2 * i + 1] = xr * si + xi * co;
            }
        }
        double t = now() - t0;
        if (t < best) best = t;
    }
    return 1e9 * best / ((double)calls * (double)n);
}

#ifndef NO_LIQUID
/* liquid-dsp firdecim_crcf with the given taps */
double lq_firdecim(const float* taps, int ntaps, int decim, const liquid_float_complex* in, long n,
                   liquid_float_complex* out, long calls, int reps)
{
    firdecim_crcf q = firdecim_crcf_create((unsigned)decim, (float*)taps, (unsigned)ntaps);
    double v;
    {
        double best = 1e30;
        for (int r = 0; r < reps; ++r) {
            double t0 = now();
            for (long c = 0; c < calls; ++c) firdecim_crcf_execute_block(q, (liquid_float_complex*)in, (unsigned)(n / decim), out);
            double t = now() - t0;
            if (t < best) best = t;
        }
        v = 1e9 * best / ((double)calls * (double)n);
    }
    firdecim_crcf_destroy(q);
    return v;
}

/* liquid-dsp nco_crcf mixing a block up (x exp(j phase)) */
double lq_mix(double rad, const liquid_float_complex* in, long n, liquid_float_complex* out, long calls, int reps)
{
    nco_crcf q = nco_crcf_create(LIQUID_NCO);
    nco_crcf_set_frequency(q, (float)rad);
    double v;
    {
        double best = 1e30;
        for (int r = 0; r < reps; ++r) {
            double t0 = now();
            for (long c = 0; c < calls; ++c) nco_crcf_mix_block_up(q, (liquid_float_complex*)in, out, (unsigned)n);
            double t = now() - t0;
            if (t < best) best = t;
        }
        v = 1e9 * best / ((double)calls * (double)n);
    }
    nco_crcf_destroy(q);
    return v;
}

/* liquid-dsp msresamp_crcf at rate r (60 dB stop band) */
double lq_msresamp(double rate, const liquid_float_complex* in, long n, liquid_float_complex* out, long calls,
                   int reps)
{
    msresamp_crcf q = msresamp_crcf_create((float)rate, 60.0f);
    unsigned ny;
    double v;
    {
        double best = 1e30;
        for (int r = 0; r < reps; ++r) {
            double t0 = now();
            for (long c = 0; c < calls; ++c) msresamp_crcf_execute(q, (liquid_float_complex*)in, (unsigned)n, out, &ny);
            double t = now() - t0;
            if (t < best) best = t;
        }
        v = 1e9 * best / ((double)calls * (double)n);
    }
    msresamp_crcf_destroy(q);
    return v;
}
#endif
