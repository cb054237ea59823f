/* Times the FFT engine's cf32 execute against a bare FFTW single-precision
 * plan of the same size, both on 64-byte aligned buffers, in C loops.
 * Built as a shared object and called from bench/fft.py. */
#include <fftw3.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + 1e-9 * t.tv_nsec;
}

typedef size_t (*exec_t)(void*, const float*, size_t, float*, size_t);

/* Best-of-five ns per transform of the engine object `obj` (executed through
 * `ex`) and of a bare FFTW plan of the same shape planned with `flags`. */
int bench_fft(void* ex_ptr, void* obj, size_t rows, size_t cols, long reps, unsigned flags, double* eng_ns,
              double* bare_ns)
{
    exec_t ex = (exec_t)ex_ptr;
    size_t m = rows * cols;
    float* in = fftwf_malloc(8 * m);
    float* out = fftwf_malloc(8 * m);
    fftwf_plan p = rows == 1 ? fftwf_plan_dft_1d((int)cols, (fftwf_complex*)in, (fftwf_complex*)out, FFTW_FORWARD, flags)
                             : fftwf_plan_dft_2d((int)rows, (int)cols, (fftwf_complex*)in, (fftwf_complex*)out, FFTW_FORWARD, flags);
    /* filled after planning: measuring overwrites the arrays */
    for (size_t i = 0; i < 2 * m; ++i) in[i] = (float)((i * 2654435761u) % 1000) / 1000.0f - 0.5f;
    double best_e = 1e30, best_b = 1e30;
    for (int round = 0; round < 5; ++round) {
        double t0 = now();
        for (long r = 0; r < reps; ++r) ex(obj, in, m, out, m);
        double t1 = now();
        for (long r = 0; r < reps; ++r) fftwf_execute(p);
        double t2 = now();
        if (t1 - t0 < best_e) best_e = t1 - t0;
        if (t2 - t1 < best_b) best_b = t2 - t1;
    }
    *eng_ns = 1e9 * best_e / reps;
    *bare_ns = 1e9 * best_b / reps;
    fftwf_destroy_plan(p);
    fftwf_free(in);
    fftwf_free(out);
    return 0;
}
