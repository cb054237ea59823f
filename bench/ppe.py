"""PolynomialPhaseEstimator.estimate against a batched NumPy version of the
same algorithm and against the bare cost of the same FFTs, in one run.

    PYTHONPATH=<stage> python3 bench/ppe.py
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # no idle BLAS threads competing for the cores

import ctypes as C
import math
import sys
import time
from pathlib import Path

import numpy as np

import halvex.kelvo as kelvo

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "kelvo"))
from ppe_numpy import numpy_estimate  # noqa: E402  (the test oracle, batched NumPy)

MAX_LEN, MAX_RATE = 4096, 1e-5
REPEATS = 9


def best_times(fns, repeats=REPEATS):
    """Best time of each function over `repeats` rounds; the functions take
    turns in every round, so a change of machine load hits them alike."""
    for fn in fns:
        fn()
    best = [math.inf] * len(fns)
    for _ in range(repeats):
        for i, fn in enumerate(fns):
            t = time.perf_counter()
            fn()
            best[i] = min(best[i], time.perf_counter() - t)
    return best


def main():
    rng = np.random.default_rng(1)
    m = np.arange(MAX_LEN)
    x = np.exp(2j * np.pi * (0.01 * m + 0.5 * 3e-6 * m * m)) + 0.7 * (
        rng.standard_normal(MAX_LEN) + 1j * rng.standard_normal(MAX_LEN)
    )
    x = x.astype(np.complex64)

    est = kelvo.PolynomialPhaseEstimator(MAX_LEN, MAX_RATE)
    n_rate, nfft = est.n_rate, est.nfft

    lib = C.CDLL(kelvo.__file__)
    lib.fft_create.restype = C.c_void_p
    lib.fft_create.argtypes = [C.c_uint64, C.c_int32, C.c_int32]
    lib.fft_destroy.argtypes = [C.c_void_p]
    run = lib.fft_execute_cf32
    run.restype = C.c_size_t
    run.argtypes = [C.c_void_p, C.c_void_p, C.c_size_t, C.c_void_p, C.c_size_t]
    fft = lib.fft_create(nfft, -1, 0)
    fin = np.zeros(nfft, np.complex64)
    fin[:MAX_LEN] = x
    fout = np.empty(nfft, np.complex64)
    pin, pout = fin.ctypes.data, fout.ctypes.data

    def bare():
        for _ in range(n_rate):
            run(fft, pin, nfft, pout, nfft)

    t_hx, t_bare, t_np, t_np2 = best_times(
        [
            lambda: est.estimate(x),
            bare,
            lambda: numpy_estimate(x, MAX_LEN, MAX_RATE, dtype=np.complex64),
            lambda: numpy_estimate(x, MAX_LEN, MAX_RATE, dtype=np.complex128),
        ]
    )
    lib.fft_destroy(fft)

    r_hx = est.estimate(x)
    r_np = numpy_estimate(x, MAX_LEN, MAX_RATE, dtype=np.complex64)[-1]
    print(f"estimate(max_len={MAX_LEN}, max_rate={MAX_RATE}): {n_rate} hypotheses x {nfft}-point FFT")
    print(f"  halvex estimate          {t_hx * 1e3:9.2f} ms   {tuple(round(v, 9) for v in r_hx)}")
    print(f"  NumPy complex64          {t_np * 1e3:9.2f} ms   {tuple(round(float(v), 9) for v in r_np)}")
    print(f"  NumPy complex128         {t_np2 * 1e3:9.2f} ms")
    print(f"  bare FFTs ({n_rate} x {nfft})  {t_bare * 1e3:9.2f} ms")
    print(f"  NumPy c64 / halvex       {t_np / t_hx:9.2f} x   (target >= 10)")
    print(f"  NumPy c128 / halvex      {t_np2 / t_hx:9.2f} x   (target >= 10)")
    print(f"  halvex / bare FFTs       {t_hx / t_bare:9.2f} x   (target <= 2.5)")


if __name__ == "__main__":
    main()
