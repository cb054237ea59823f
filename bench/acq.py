"""Acquisition push throughput (Msamples/s) against a batched NumPy
implementation of the same search and against the bare FFTW time of the
transforms the search needs, in one run.

    PYTHONPATH=<stage> python3 bench/acq.py
"""
import time
import warnings

import ctypes

import numpy as np
from scipy.stats import chi2, ncx2

from corr2d import build_timer, fftw_ns

from halvex import kelvo


def row_length(n):
    """The transform length the correlator uses for rows of n lags: n, or for
    an n with a prime factor above 16 the smallest 2^a 3^b 5^c 7^d >= 2n."""
    m, p, big = n, 2, 1
    while p * p <= m:
        while m % p == 0:
            big, m = p, m // p
        p += 1
    if max(big, m) <= 16:
        return n
    L = 2 * n
    while True:
        r = L
        for q in (2, 3, 5, 7):
            while r % q == 0:
                r //= q
        if r == 1:
            return L
        L += 1


def best_time(fn, repeat=5):
    best = 1e30
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def numpy_search(x, ref, depth, tiles, looks, zp, threshold, eta_nc):
    """The engine's search over a whole stream at once: frames, surface,
    looks, peak, mean noise, statistic and gate."""
    N = ref.size
    flen = N if tiles >= 2 else depth * N
    nf = (x.size // flen // looks) * looks
    fr = x[:nf * flen].reshape(nf, flen)
    cR = np.conj(np.fft.fft(ref)).astype(np.complex64)
    if tiles >= 2:
        X = np.fft.fft(fr, axis=1)
        shifts = np.fft.fftfreq(tiles, 1 / tiles).astype(int)
        P = np.stack([np.roll(X, -s, axis=1) * cR for s in shifts], axis=1)
        surf = np.fft.ifft(P, axis=2)
    else:
        m = np.zeros((nf, depth * zp, N), np.complex64)
        m[:, :depth] = fr.reshape(nf, depth, N)
        if depth * zp > 1:
            m = np.fft.fft(m, axis=1)
        surf = np.fft.ifft(np.fft.fft(m, axis=2) * cR, axis=2)
    p = surf.real ** 2 + surf.imag ** 2
    if looks > 1:
        p = p.reshape(nf // looks, looks, *p.shape[1:]).sum(axis=1)
        v = p.reshape(p.shape[0], -1)
        stat = np.sqrt(2 * looks * v.max(axis=1) / v.mean(axis=1))
        return np.count_nonzero(stat > eta_nc)
    v = np.sqrt(p).reshape(p.shape[0], -1)
    stat = v.max(axis=1) / v.mean(axis=1)
    return np.count_nonzero(stat > threshold)


def main():
    timer = build_timer()
    warnings.simplefilter("ignore")
    rng = np.random.default_rng(1)
    code31 = rng.integers(0, 2, 31).astype(np.uint8)
    code1023 = rng.integers(0, 2, 1023).astype(np.uint8)
    code127 = rng.integers(0, 2, 127).astype(np.uint8)
    cases = [
        ("(a) 31 chips spc 4, 3 tiles",
         lambda: kelvo.Acquisition(code31, spc=4, chip_rate=1e6, cn0_dbhz=50.0, doppler_uncertainty=40e3)),
        ("(b) 1023 chips spc 2, 3 Mchip/s",
         lambda: kelvo.Acquisition(code1023, spc=2, chip_rate=3e6, cn0_dbhz=50.0)),
        ("(c) burst, depth 8", lambda: kelvo.BurstAcquisition(code127, reps=8, spc=2, chip_rate=1e6, cn0_dbhz=40.0)),
    ]
    print(f"{'case':>32} {'Msps':>8} {'x real':>7} {'numpy Msps':>11} {'vs numpy':>9} {'fftw us/frame':>14} "
          f"{'push us/frame':>14} {'vs fftw':>8}")
    for label, make in cases:
        e = make()
        if label.startswith("(c)"):
            e.configure_search_raw(8, 1)
        N, tiles_or_depth, looks = e.code_bins, e.doppler_bins, e.n_noncoh
        tiles = tiles_or_depth if label.startswith("(a)") else 1
        depth = 1 if tiles >= 2 else tiles_or_depth
        zp = 2 if depth >= 2 else 1
        flen = N if tiles >= 2 else depth * N
        frames = max(64, int(2 ** 21 / flen) // looks * looks)
        ref = np.repeat(1 - 2.0 * (code31 if N == 124 else code1023 if N == 2046 else code127), e.spc)
        ref = ref.astype(np.complex64)
        x = (rng.standard_normal(frames * flen) + 1j * rng.standard_normal(frames * flen)).astype(np.complex64)
        # alternating rounds: the machine is shared, so both sides see the same load
        t_eng = t_np = 1e30
        for _ in range(4):
            t_eng = min(t_eng, best_time(lambda: (e.reset(), e.push(x)), repeat=2))
            t_np = min(t_np, best_time(lambda: numpy_search(x, ref, depth, tiles, looks, zp, e.threshold, e.eta_nc),
                                       repeat=1))
        if tiles >= 2:
            plans = [(N, 1, 1, N, -1), (N, tiles, 1, N, 1)]
        elif depth == 1:
            L = row_length(N)
            plans = [(L, 1, 1, L, -1), (L, 1, 1, L, 1)]
        else:
            R, L = depth * zp, row_length(N)
            plans = [(R, N, N, 1, -1), (L, R, 1, L, -1), (L, R, 1, L, 1)]
        bare = fftw_ns(timer, plans, max(20, int(2e5 / flen)))
        per_frame = 1e9 * t_eng / frames
        msps = x.size / t_eng / 1e6
        print(f"{label:>32} {msps:8.1f} {msps * 1e6 / e.fs:6.1f}x {x.size / t_np / 1e6:11.1f} "
              f"{t_np / t_eng:8.2f}x {bare / 1e3:14.2f} {per_frame / 1e3:14.2f} {per_frame / bare:7.2f}x")


def scipy_ascent(lib, sf, spc, chip_rate, cn0, pfa, pd, looks_found):
    """The continuous look search of a create (seed, then one 256-point
    quadrature per look count) with SciPy: Q_M(a, b) = ncx2.sf(b^2, 2M, a^2),
    the threshold from chi2.isf. Returns the look count it settles on."""
    N, fs = sf * spc, chip_rate * spc
    span = chip_rate / (2 * sf)
    amp = np.sqrt(10 ** (cn0 / 10) / fs)
    pfa_cell = -np.expm1(np.log1p(-pfa) / N)
    loss = lib.acq_straddle_loss(1, 1, spc, 0.0, span)
    m = lib.det_n_noncoh(amp * loss, N, pd, pfa_cell, 256)
    if m < 0:
        return 256
    i, j, k = np.meshgrid(np.arange(8), np.arange(8), np.arange(4), indexing="ij")
    q = amp * np.sinc((j + 0.5) * 0.5 / 8) * (1 - (k + 0.5) / (8 * spc))
    while m < 256:
        eta2 = chi2.isf(pfa_cell, 2 * m)
        if ncx2.sf(eta2, 2 * m, 2.0 * N * m * q ** 2).mean() >= pd:
            return m
        m += 1
    return 256


def bench_create():
    lib = ctypes.CDLL(kelvo.__file__)
    lib.acq_straddle_loss.restype = ctypes.c_double
    lib.acq_straddle_loss.argtypes = [ctypes.c_uint64] * 3 + [ctypes.c_double] * 2
    lib.det_n_noncoh.restype = ctypes.c_int
    lib.det_n_noncoh.argtypes = [ctypes.c_double, ctypes.c_int, ctypes.c_double, ctypes.c_double, ctypes.c_int]
    code = np.random.default_rng(1).integers(0, 2, 1023).astype(np.uint8)
    make = lambda cn0: kelvo.Acquisition(code, spc=2, chip_rate=1.023e6, cn0_dbhz=cn0)
    # the slowest look ascent over a sweep of design C/N0
    warnings.simplefilter("ignore")
    cn0 = max(np.arange(28.0, 36.0, 0.5), key=lambda c: best_time(lambda: make(c), repeat=3))
    t_create = best_time(lambda: make(cn0), repeat=3)
    e = make(cn0)
    looks = []
    t_scipy = best_time(lambda: looks.append(scipy_ascent(lib, 1023, 2, 1.023e6, cn0, 1e-3, 0.9, e.n_noncoh)),
                        repeat=3)
    print(f"\ncreate at {cn0} dB-Hz (1023 chips, spc 2): {e.n_noncoh} looks; create {t_create * 1e3:.1f} ms, "
          f"SciPy ascent {t_scipy * 1e3:.1f} ms ({looks[-1]} looks), ratio {t_scipy / t_create:.1f}x")


if __name__ == "__main__":
    main()
    bench_create()
