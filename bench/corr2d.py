"""2-D correlator (corr2d_execute) against a NumPy FFT correlation and against
the bare FFTW cost of the transforms it runs, in one run.

    PYTHONPATH=<stage> python3 bench/corr2d.py
"""
import ctypes
import os
import subprocess
import tempfile
import timeit

import numpy as np

import halvex.kelvo


def build_timer():
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "batch_timer.c")
    so = os.path.join(tempfile.mkdtemp(), "batch_timer.so")
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", so, src, "-lfftw3f"], check=True)
    lib = ctypes.CDLL(so)
    vp, sz, lp = ctypes.c_void_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_long)
    lib.time_exec.restype = lib.time_fftw.restype = ctypes.c_double
    lib.time_exec.argtypes = [vp, vp, vp, sz, vp, sz, ctypes.c_long, ctypes.c_int]
    lib.time_fftw.argtypes = [ctypes.c_int, lp, lp, lp, lp, ctypes.POINTER(ctypes.c_int), ctypes.c_long, ctypes.c_int]
    return lib


def fftw_ns(timer, plans, reps):
    arr = lambda k, t=ctypes.c_long: (t * len(plans))(*[p[k] for p in plans])
    return timer.time_fftw(len(plans), arr(0), arr(1), arr(2), arr(3), arr(4, ctypes.c_int), reps, 1)


def interleaved(engine, bare, rounds=21):
    """Best of several alternating rounds of two timers (the machine is shared)."""
    e, b = [], []
    for _ in range(rounds):
        e.append(engine())
        b.append(bare())
    return min(e), min(b)


def main():
    timer = build_timer()
    k = ctypes.CDLL(halvex.kelvo.__file__)
    u64 = ctypes.c_uint64
    k.corr2d_create.restype = ctypes.c_void_p
    k.corr2d_create.argtypes = [ctypes.c_void_p, u64, u64, u64, ctypes.c_int32, u64, u64]
    k.corr2d_destroy.argtypes = [ctypes.c_void_p]
    rng = np.random.default_rng(0)
    print(f"{'case':>14} {'corr2d us':>10} {'fftw us':>9} {'numpy us':>9} {'vs numpy':>9} {'vs fftw':>8}")
    for label, rows, cols, row_mode in [("row 16x2048", 16, 2048, True), ("2-D 64x64", 64, 64, False)]:
        ref = (rng.standard_normal((rows, cols)) + 1j * rng.standard_normal((rows, cols))).astype(np.complex64)
        if row_mode:
            ref[1:] = 0
        x = (rng.standard_normal((rows, cols)) + 1j * rng.standard_normal((rows, cols))).astype(np.complex64)
        out = np.empty(rows * cols, np.complex64)
        obj = k.corr2d_create(ref.ctypes.data, rows, cols, 1, 1, 0, 0)
        reps = max(20, int(4e6 / (rows * cols)))
        ex = ctypes.cast(k.corr2d_execute, ctypes.c_void_p)
        if row_mode:
            plans = [(cols, rows, 1, cols, -1), (cols, rows, 1, cols, 1)]
            cr = np.conj(np.fft.fft(ref[0]))
            f = lambda: np.fft.ifft(np.fft.fft(x, axis=1) * cr, axis=1)
        else:
            plans = [(rows, cols, 1, -1, -1), (rows, cols, 1, -1, 1)]
            cr = np.conj(np.fft.fft2(ref))
            f = lambda: np.fft.ifft2(np.fft.fft2(x) * cr)
        eng, bare = interleaved(lambda: timer.time_exec(ex, obj, x.ctypes.data, x.size, out.ctypes.data, out.size,
                                                        reps, 1),
                                lambda: fftw_ns(timer, plans, reps))
        k.corr2d_destroy(obj)
        npy = 1e9 * min(timeit.repeat(f, number=reps // 4 + 1, repeat=5)) / (reps // 4 + 1)
        print(f"{label:>14} {eng / 1e3:10.2f} {bare / 1e3:9.2f} {npy / 1e3:9.2f} {npy / eng:8.2f}x {eng / bare:7.2f}x")


if __name__ == "__main__":
    main()
