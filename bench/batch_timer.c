/* C-loop timers for the correlator, acquisition and binding benchmarks: a
 * native producing call (x, n, out[, capacity]) on a fixed object, and bare FFTW
 * single-precision batched plans of given shapes (estimate planning, out of
 * place between 64-byte aligned buffers, as the library runs them).
 * Built as a shared object by bench/corr2d.py and bench/acq.py. */
#include <fftw3.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + 1e-9 * t.tv_nsec;
}

typedef size_t (*exec_t)(void*, const float*, size_t, float*, size_t);

/* Best-of-`rounds` ns per call of ex(obj, in, n, out, cap). */
double time_exec(void* ex_ptr, void* obj, const float* in, size_t n, float* out, size_t cap, long reps, int rounds)
{
    exec_t ex = (exec_t)ex_ptr;
    double best = 1e30;
    for (int round = 0; round < rounds; ++round) {
        double t0 = now();
        for (long r = 0; r < reps; ++r) ex(obj, in, n, out, cap);
        double t = now() - t0;
        if (t < best) best = t;
    }
    return 1e9 * best / reps;
}

typedef size_t (*exec4_t)(void*, const float*, size_t, float*);

/* The same for a producing call without a capacity, ex(obj, in, n, out). */
double time_exec4(void* ex_ptr, void* obj, const float* in, size_t n, float* out, long reps, int rounds)
{
    exec4_t ex = (exec4_t)ex_ptr;
    double best = 1e30;
    for (int round = 0; round < rounds; ++round) {
        double t0 = now();
        for (long r = 0; r < reps; ++r) ex(obj, in, n, out);
        double t = now() - t0;
        if (t < best) best = t;
    }
    return 1e9 * best / reps;
}

/* Best-of-`rounds` ns for one pass over `count` plans; plan i is howmany[i]
 * transforms of length len[i] with element stride stride[i] and distance
 * dist[i] (rank 2 when dist[i] < 0: a len[i] x howmany[i] 2-D transform),
 * direction sign[i]. */
double time_fftw(int count, const long* len, const long* howmany, const long* stride, const long* dist,
                 const int* sign, long reps, int rounds)
{
    fftwf_plan plans[8];
    fftwf_complex* bufs[8];
    fftwf_complex* outs[8];
    for (int i = 0; i < count; ++i) {
        size_t m = (size_t)len[i] * (size_t)howmany[i];
        bufs[i] = fftwf_malloc(sizeof(fftwf_complex) * m);
        outs[i] = fftwf_malloc(sizeof(fftwf_complex) * m);
        for (size_t j = 0; j < m; ++j) {
            bufs[i][j][0] = (float)((j * 2654435761u) % 1000) / 1000.0f - 0.5f;
            bufs[i][j][1] = 0.25f;
        }
        int dir = sign[i] < 0 ? FFTW_FORWARD : FFTW_BACKWARD;
        if (dist[i] < 0) {
            plans[i] = fftwf_plan_dft_2d((int)len[i], (int)howmany[i], bufs[i], outs[i], dir, FFTW_ESTIMATE);
        } else {
            int n = (int)len[i];
            plans[i] = fftwf_plan_many_dft(1, &n, (int)howmany[i], bufs[i], NULL, (int)stride[i], (int)dist[i],
                                           outs[i], NULL, (int)stride[i], (int)dist[i], dir, FFTW_ESTIMATE);
        }
    }
    double best = 1e30;
    for (int round = 0; round < rounds; ++round) {
        double t0 = now();
        for (long r = 0; r < reps; ++r)
            for (int i = 0; i < count; ++i) fftwf_execute(plans[i]);
        double t = now() - t0;
        if (t < best) best = t;
    }
    for (int i = 0; i < count; ++i) {
        fftwf_destroy_plan(plans[i]);
        fftwf_free(bufs[i]);
        fftwf_free(outs[i]);
    }
    return 1e9 * best / reps;
}
