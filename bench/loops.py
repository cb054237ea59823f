"""Tracking loops against NumPy doing the same per-sample work, in one run:

  lo_steps      vs  np.exp(2j*pi*f*n) in complex64
  costas_steps  vs  NumPy carrier wipe-off plus reshape-sum per period
  dll_steps     vs  NumPy open-loop four-replica correlation (L = 1023, sps 2),
                    and the four-segment loop against the one-segment loop

    PYTHONPATH=<stage> python3 bench/loops.py
"""
import ctypes
import os
import sys
import timeit

import numpy as np

import halvex.kelvo

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "kelvo"))
from loops_native import Costas, Dll, Lo, bpsk_code, spread  # noqa: E402


def best_ns(fn, n_samples, repeat=5):
    t = min(timeit.repeat(fn, number=1, repeat=repeat))
    return 1e9 * t / n_samples


def bench_lo(lib, n):
    lo = Lo(lib, "lo")
    h = lo.create(0.0123)
    out = np.zeros(n, np.complex64)
    ours = best_ns(lambda: lo.steps(h, n, out.ctypes.data, n), n)
    lo.destroy(h)
    f = np.float32(0.0123)
    idx = np.arange(n, dtype=np.float32)
    peer = best_ns(lambda: np.exp((2j * np.pi * f) * idx).astype(np.complex64, copy=False), n)
    return ours, peer


def bench_costas(lib, n, period):
    cs = Costas(lib, "costas")
    rng = np.random.default_rng(1)
    x = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)
    out = np.zeros(n // period + 1, np.complex64)
    h = cs.create(period, 0.01, 0.707, 0.0123, 0.0)
    ours = best_ns(lambda: cs.steps(h, x.ctypes.data, n, out.ctypes.data, len(out)), n)
    cs.destroy(h)
    f = np.float32(0.0123)
    idx = np.arange(n, dtype=np.float32)

    def peer():
        lo = np.exp((-2j * np.pi * f) * idx).astype(np.complex64, copy=False)
        return (x * lo).reshape(-1, period).sum(axis=1)

    return ours, best_ns(peer, n)


def bench_dll(lib, L, sps, periods):
    d = Dll(lib, "dll")
    code = bpsk_code(L, 3)
    n = L * sps * periods
    x = spread(code, sps, n)
    out = np.zeros(4 * periods + 8, np.complex64)
    # the two loops alternate, best of several rounds each (a shared machine
    # slows whichever runs at a bad moment)
    loops = {m: d.make(code, sps=sps, segments=m, bn=0.001) for m in (1, 4)}
    res = {1: float("inf"), 4: float("inf")}
    for _ in range(5):
        for m, h in loops.items():
            res[m] = min(res[m], best_ns(lambda: d.steps(h, x.ctypes.data, n, out.ctypes.data, len(out)), n, 1))
    for h in loops.values():
        d.destroy(h)
    s = (1.0 - 2.0 * code).astype(np.float64)
    pm = ((np.arange(n) + 0.5) / sps) % L
    offsets = (0.5, 0.0, -0.5, 17.0)  # early, prompt, late, noise reference

    def peer():
        sums = []
        for off in offsets:
            p = (pm + off) % L
            u = (2.0 * p - 0.5) % (2 * L)
            a = np.floor(u).astype(np.int64)
            f = u - a
            r = ((1.0 - f) * s[a >> 1] + f * s[((a + 1) >> 1) % L]).astype(np.float32)
            sums.append((r * x).reshape(periods, -1).sum(axis=1))
        return sums

    return res[1], res[4], best_ns(peer, n, repeat=3)


def main():
    lib = ctypes.CDLL(halvex.kelvo.__file__)
    n = 1 << 20
    lo_ns, np_lo = bench_lo(lib, n)
    cs_ns, np_cs = bench_costas(lib, n, 1024)
    d1, d4, np_d = bench_dll(lib, 1023, 2, 256)
    print(f"{'object':<26} {'ns/sample':>10} {'numpy ns':>9} {'ratio':>8}")
    print(f"{'lo_steps':<26} {lo_ns:10.2f} {np_lo:9.2f} {np_lo / lo_ns:7.1f}x")
    print(f"{'costas_steps (period 1024)':<26} {cs_ns:10.2f} {np_cs:9.2f} {np_cs / cs_ns:7.1f}x")
    print(f"{'dll_steps L=1023 sps=2 M=1':<26} {d1:10.2f} {np_d:9.2f} {np_d / d1:7.1f}x")
    print(f"{'dll_steps L=1023 sps=2 M=4':<26} {d4:10.2f} {np_d:9.2f} {np_d / d4:7.1f}x")
    print(f"dll_steps M=4 over M=1: {d4 / d1:.3f}")


if __name__ == "__main__":
    main()
