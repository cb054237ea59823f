"""FFT engine (cf32) against a bare FFTW execute of a plan of the same size
made with the same planner flags, against scipy.fft and numpy.fft on
complex64, in one run. The engine plans as HALVEX_FFTW_PLANNER says
(auto: patient from 8192 to 65536 samples, measure elsewhere, unless told
otherwise), the bare plan with the same flags.

    PYTHONPATH=<stage> taskset -c 3 python3 bench/fft.py
    HALVEX_FFTW_PLANNER=estimate PYTHONPATH=<stage> taskset -c 3 python3 bench/fft.py
"""
import ctypes
import os
import subprocess
import sys
import tempfile
import timeit

import numpy as np

import halvex.kelvo


def build_timer():
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fft_timer.c")
    so = os.path.join(tempfile.mkdtemp(), "fft_timer.so")
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", so, src, "-lfftw3f"], check=True)
    lib = ctypes.CDLL(so)
    lib.bench_fft.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_long,
                              ctypes.c_uint, ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_double)]
    return lib


# FFTW planner flags by the engine's planner name
FLAGS = {"estimate": 1 << 6, "measure": 0, "patient": 1 << 5}


def python_ns(rows, cols, mod):
    rng = np.random.default_rng(0)
    shape = (cols,) if rows == 1 else (rows, cols)
    x = (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)).astype(np.complex64)
    f = mod.fft if rows == 1 else mod.fft2
    n = max(3, int(2e6 / (rows * cols)))
    best = min(timeit.repeat(lambda: f(x), number=n, repeat=5))
    return 1e9 * best / n


def main():
    timer = build_timer()
    k = ctypes.CDLL(halvex.kelvo.__file__)
    k.fft_create.restype = k.fft2d_create.restype = ctypes.c_void_p
    k.fft_create.argtypes = [ctypes.c_uint64, ctypes.c_int32, ctypes.c_int32]
    k.fft2d_create.argtypes = [ctypes.c_uint64, ctypes.c_uint64, ctypes.c_int32, ctypes.c_int32]
    k.fft_destroy.argtypes = [ctypes.c_void_p]
    cases = [(1, 1 << k) for k in range(8, 17)] + [(1024, 1024)]
    planner = os.environ.get("HALVEX_FFTW_PLANNER", "auto").lower()

    def flags_for(m):  # the engine's rule for single-precision plans
        if planner in FLAGS:
            return FLAGS[planner]
        return FLAGS["patient"] if 8192 <= m <= 65536 else FLAGS["measure"]

    try:
        import scipy.fft as sfft
    except ImportError:
        sfft = None
    print(f"planner: {planner} (engine and bare FFTW)")
    print(f"{'size':>11} {'engine us':>10} {'fftw us':>9} {'scipy us':>9} {'numpy us':>9} "
          f"{'vs fftw':>8} {'vs scipy':>9} {'vs numpy':>9}")
    for rows, cols in cases:
        reps = max(5, int(2e7 / (rows * cols)))
        if rows == 1:
            obj, ex = k.fft_create(cols, -1, 1), k.fft_execute_cf32
        else:
            obj, ex = k.fft2d_create(rows, cols, -1, 1), k.fft2d_execute_cf32
        e, b = ctypes.c_double(), ctypes.c_double()
        timer.bench_fft(ctypes.cast(ex, ctypes.c_void_p), obj, rows, cols, reps, flags_for(rows * cols),
                        ctypes.byref(e), ctypes.byref(b))
        k.fft_destroy(obj)
        eng, bare = e.value, b.value
        npy = python_ns(rows, cols, np.fft)
        sci = python_ns(rows, cols, sfft) if sfft else float("nan")
        label = f"{cols}" if rows == 1 else f"{rows}x{cols}"
        print(f"{label:>11} {eng / 1e3:10.2f} {bare / 1e3:9.2f} {sci / 1e3:9.2f} {npy / 1e3:9.2f} "
              f"{bare / eng:7.2f}x {sci / eng:8.2f}x {npy / eng:8.2f}x")
    print("vs X: X's time / engine time (higher is better)")


if __name__ == "__main__":
    sys.exit(main())
