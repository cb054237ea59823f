"""Rate converter, Farrow interpolator and phase-word NCO against their peers,
side by side in one run.

    PYTHONPATH=<stage> python3 bench/rate_converter.py

- plain rate 1/10 (CIC(8) + resampler 0.8) against scipy.signal.resample_poly(x,
  1, 10) and the liquid-dsp package's multi-stage resampler (liquid.msresamp,
  60 dB stop band);
- the matched converter's per-sample push with timing control (the M-PSK
  hot path: a C loop over RateConverter_execute_ctrl_push, one sample per
  call), in million samples per second, against the same samples as one
  block through RateConverter_execute_ctrl;
- the cubic Farrow interpolator against the same rule vectorised in NumPy;
- the phase-word NCO (plain, scaled, with control) against NumPy (NumPy's
  phase words are k inc + phase over a ready index array, the most it can do).
Farrow and NCO run on blocks of 65536 samples, the way a stream feeds them.
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import ctypes as C  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402

import numpy as np  # noqa: E402
import scipy.signal as ss  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from acq import best_time  # noqa: E402

import halvex.kelvo as kelvo  # noqa: E402

try:
    import liquid
except ImportError:  # benchmark dependency only (bench/requirements.txt)
    liquid = None

N = 1 << 20

PUSH_TIMER = r"""
#include <stddef.h>
#include <time.h>
typedef size_t (*push_t)(void*, float*, size_t, const float*, double);
static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + 1e-9 * t.tv_nsec;
}
/* Best-of-`rounds` seconds for n one-sample pushes with control u. */
double time_push(void* fn, void* obj, const float* in, size_t n, float* out, double u, int rounds)
{
    push_t push = (push_t)fn;
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) {
        double t0 = now();
        for (size_t i = 0; i < n; ++i) push(obj, out, 4, in + 2 * i, u);
        double t = now() - t0;
        if (t < best) best = t;
    }
    return best;
}
"""


def push_timer():
    d = tempfile.mkdtemp()
    src, so = os.path.join(d, "push_timer.c"), os.path.join(d, "push_timer.so")
    with open(src, "w") as f:
        f.write(PUSH_TIMER)
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", so, src], check=True)
    t = C.CDLL(so)
    t.time_push.restype = C.c_double
    t.time_push.argtypes = [C.c_void_p, C.c_void_p, C.c_void_p, C.c_size_t, C.c_void_p, C.c_double, C.c_int]
    return t


def lib():
    L = C.CDLL(kelvo.__file__)
    vp, sz, d = C.c_void_p, C.c_size_t, C.c_double
    for name, res, args in [
        ("RateConverter_create", vp, [C.c_int32, d]),
        ("RateConverter_create_matched", vp, [C.c_int32, C.c_uint32, C.c_uint64, C.c_uint64, d, d, d]),
        ("RateConverter_execute", sz, [vp, vp, sz, vp, sz]),
        ("RateConverter_execute_ctrl", sz, [vp, vp, sz, vp, sz, d]),
        ("RateConverter_execute_max_out", sz, [vp, sz]),
        ("RateConverter_execute_ctrl_max_out", sz, [vp, sz, d]),
        ("RateConverter_reset", None, [vp]),
        ("RateConverter_destroy", None, [vp]),
        ("farrow_create", vp, [C.c_int32]),
        ("farrow_delay", sz, [vp, vp, sz, vp, sz, d]),
        ("farrow_destroy", None, [vp]),
        ("nco_create", vp, [C.c_uint32, d]),
        ("nco_steps_u32", sz, [vp, sz, vp, sz]),
        ("nco_steps_u32_scaled", sz, [vp, sz, vp, sz]),
        ("nco_steps_u32_ctrl", sz, [vp, vp, sz, vp, sz]),
        ("nco_destroy", None, [vp]),
    ]:
        fn = getattr(L, name)
        fn.restype, fn.argtypes = res, args
    return L


def row(label, ours, peers, unit="ns/sample", n=N):
    cells = [f"{label:<34} {ours * 1e9 / n:8.2f} {unit}"]
    for name, t in peers:
        cells.append(f"{name} {t * 1e9 / n:8.2f} ({t / ours:6.2f}x)" if t else f"{name} {'n/a':>8} {'':9}")
    print("  ".join(cells))


def farrow_numpy(x, mu):
    d0, d1, d2, d3 = x[:-3], x[1:-2], x[2:-1], x[3:]
    s = np.float32(1 / 6)
    c1 = (6 * d2 - 2 * d0 - d3 - 3 * d1) * s
    c2 = (d0 + d2 - 2 * d1) * np.float32(0.5)
    c3 = (d3 - 3 * d2 + 3 * d1 - d0) * s
    return d1 + mu * (c1 + mu * (c2 + mu * c3))


def main():
    L = lib()
    rng = np.random.default_rng(0)
    x = (0.3 * (rng.standard_normal(N) + 1j * rng.standard_normal(N))).astype(np.complex64)
    print(f"{N} complex samples; (ratio) = peer time / halvex time, higher is better")

    rc = L.RateConverter_create(0, 0.1)
    y = np.empty(L.RateConverter_execute_max_out(rc, N) + 1, np.complex64)
    ours = best_time(lambda: L.RateConverter_execute(rc, x.ctypes.data, N, y.ctypes.data, y.size), 7)
    peers = [("resample_poly", best_time(lambda: ss.resample_poly(x, 1, 10), 3))]
    if liquid is not None:
        q = liquid.msresamp(rate=0.1)
        peers.append(("liquid.msresamp", best_time(lambda: q.execute(x), 3)))
    else:
        peers.append(("liquid.msresamp", None))
    row("plain 1/10 CIC(8)+Resampler(0.8)", ours, peers)
    L.RateConverter_destroy(rc)

    # matched: 8 input samples per symbol to 2 (half-band x2 + RRC resampler)
    t = push_timer()
    push = C.cast(L.RateConverter_execute_ctrl_push, C.c_void_p).value
    for rate, label in [(0.25, "matched 8->2 sps"), (1 / 16, "matched 32->2 sps (CIC(16))"), (1.0, "matched 2->2 sps")]:
        m = L.RateConverter_create_matched(1, 1, 4, 32, rate, 0.35, 2.0)
        out = np.empty(16, np.complex64)
        secs = t.time_push(push, m, x.ctypes.data, N, out.ctypes.data, 0.001, 3)
        L.RateConverter_reset(m)
        yb = np.empty(L.RateConverter_execute_ctrl_max_out(m, N, 0.001) + 1, np.complex64)
        blk = best_time(lambda: L.RateConverter_execute_ctrl(m, x.ctypes.data, N, yb.ctypes.data, yb.size, 0.001), 3)
        print(f"{label + ' push':<34} {N / secs / 1e6:8.2f} M samples/s  (one block: {N / blk / 1e6:8.2f} M samples/s)")
        L.RateConverter_destroy(m)

    # Farrow and NCO: blocks of B samples (cache-resident, as a stream runs them), R blocks per timing
    B, R = 1 << 16, 16
    xb = x[:B]
    f = L.farrow_create(2)
    yf = np.empty(B, np.complex64)
    mu = np.float32(0.37)

    def reps(fn):
        return lambda: [fn() for _ in range(R)]

    ours = best_time(reps(lambda: L.farrow_delay(f, xb.ctypes.data, B, yf.ctypes.data, B, 0.37)), 9)
    row("Farrow cubic", ours, [("numpy", best_time(reps(lambda: farrow_numpy(xb, mu)), 9))], n=B * R)
    L.farrow_destroy(f)

    o = L.nco_create(1000, 0.1234567)
    w = np.empty(B, np.uint32)
    inc = np.uint32(530239773)
    k = np.arange(B, dtype=np.uint32)
    ours = best_time(reps(lambda: L.nco_steps_u32(o, B, w.ctypes.data, B)), 9)
    row("NCO phase words", ours, [("numpy", best_time(reps(lambda: k * inc + np.uint32(7)), 9))], n=B * R)
    ours = best_time(reps(lambda: L.nco_steps_u32_scaled(o, B, w.ctypes.data, B)), 9)
    row("NCO table indices (scale 1000)", ours,
        [("numpy", best_time(reps(lambda: ((k * inc + np.uint32(7)).astype(np.uint64) * np.uint64(1000))
                                   >> np.uint64(32)), 9))], n=B * R)
    ctrl = rng.uniform(-0.01, 0.01, B)
    ours = best_time(reps(lambda: L.nco_steps_u32_ctrl(o, ctrl.ctypes.data, B, w.ctypes.data, B)), 9)

    def nco_ctrl_numpy():
        frac = ctrl - np.floor(ctrl)
        steps = inc + (frac * 2.0 ** 32).astype(np.uint64).astype(np.uint32)
        return np.cumsum(steps, dtype=np.uint32) - steps

    row("NCO with per-sample control", ours, [("numpy", best_time(reps(nco_ctrl_numpy), 9))], n=B * R)
    L.nco_destroy(o)
    if liquid is None:
        print("liquid-dsp not installed (pip install liquid-dsp): its column is skipped")


if __name__ == "__main__":
    main()
