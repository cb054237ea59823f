"""Demonstration of the native FFT engine: finds a tone's frequency in noise.

    python3 -m halvex.demo [--n 65536] [--freq 0.1234567] [--snr-db -10] [--seed 1]
"""
import argparse
import ctypes
import sys
import time

import numpy as np

from halvex import kelvo


def _engine():
    lib = ctypes.CDLL(kelvo.__file__)
    lib.fft_create.restype = ctypes.c_void_p
    lib.fft_create.argtypes = [ctypes.c_uint64, ctypes.c_int32, ctypes.c_int32]
    lib.fft_destroy.argtypes = [ctypes.c_void_p]
    lib.fft_execute_cf32.restype = ctypes.c_size_t
    lib.fft_execute_cf32.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p,
                                     ctypes.c_size_t]
    return lib


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=65536, help="transform length")
    ap.add_argument("--freq", type=float, default=0.1234567, help="tone frequency, cycles per sample")
    ap.add_argument("--snr-db", type=float, default=-10.0, help="per-sample SNR of the tone")
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args(argv)

    rng = np.random.default_rng(a.seed)
    t = np.arange(a.n)
    noise = (rng.standard_normal(a.n) + 1j * rng.standard_normal(a.n)) * np.sqrt(0.5)
    x = (10 ** (a.snr_db / 20) * np.exp(2j * np.pi * a.freq * t) + noise).astype(np.complex64)

    lib = _engine()
    f = lib.fft_create(a.n, -1, 1)
    if not f:
        print("fft_create failed", file=sys.stderr)
        return 2
    y = np.empty(a.n, np.complex64)
    t0 = time.perf_counter()
    lib.fft_execute_cf32(f, x.ctypes.data, a.n, y.ctypes.data, a.n)
    dt = time.perf_counter() - t0
    lib.fft_destroy(f)

    p = np.abs(y.astype(np.complex128)) ** 2
    k = int(np.argmax(p))
    lo, mid, hi = np.log(p[(k - 1) % a.n]), np.log(p[k]), np.log(p[(k + 1) % a.n])
    delta = 0.5 * (lo - hi) / (lo - 2 * mid + hi)  # parabolic refinement on log power
    est = (kelvo.bin_to_signed(k, a.n) + delta) / a.n
    err_bins = abs(est - ((a.freq + 0.5) % 1.0 - 0.5)) * a.n
    print(f"{a.n}-point transform in {dt * 1e6:.0f} us")
    print(f"tone at {a.freq:.7f} cycles/sample, SNR {a.snr_db:.1f} dB per sample")
    print(f"estimate {est:.7f} cycles/sample (peak bin {kelvo.bin_to_signed(k, a.n)}), "
          f"error {err_bins:.3f} bins")
    return 0 if err_bins < 0.5 else 1


if __name__ == "__main__":
    sys.exit(main())
