"""PSD estimator (psd_accumulate) against scipy.signal.welch and the bare
batched FFTW transforms it needs; reference detector (detector_push) against a
NumPy batch pipeline of the same correlation, peak and median noise; in one run.

    PYTHONPATH=<stage> python3 bench/spectral.py
"""
import ctypes
import time

import numpy as np
import scipy.signal

import halvex.kelvo
from corr2d import build_timer, fftw_ns

vp, u64, sz, i32, f32, f64 = (ctypes.c_void_p, ctypes.c_uint64, ctypes.c_size_t, ctypes.c_int32, ctypes.c_float,
                              ctypes.c_double)


def best(fn, rounds=5):
    t = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        t.append(time.perf_counter() - t0)
    return min(t)


def main():
    k = ctypes.CDLL(halvex.kelvo.__file__)
    k.psd_create.restype = vp
    k.psd_create.argtypes = [u64, i32, u64, i32, i32, f64, f32, f64, f64]
    k.psd_accumulate.restype = sz
    k.psd_accumulate.argtypes = [vp, vp, sz]
    k.psd_destroy.argtypes = [vp]
    k.detector_create.restype = vp
    k.detector_create.argtypes = [vp, u64, u64, u64, u64, i32, f32, i32]
    k.detector_push.restype = sz
    k.detector_push.argtypes = [vp, vp, sz, vp, sz]
    k.detector_reset.argtypes = k.detector_destroy.argtypes = [vp]
    timer = build_timer()
    rng = np.random.default_rng(0)

    # PSD: 10^7 samples, L = N = 1024, Hann, running mean
    n, L = 10_000_000, 1024
    x = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)
    p = k.psd_create(L, 0, 1, 0, 0, 1.0, 0.0, 1.0, 0.1)
    segs = n // L
    w = scipy.signal.windows.hann(L, sym=True)
    t_welch = best(lambda: scipy.signal.welch(x, window=w, nperseg=L, noverlap=0, return_onesided=False,
                                              detrend=False, scaling="spectrum"), rounds=3)
    # Bare FFTW: one batched plan over the same number of transforms (out of
    # place, data from memory as the estimator's input is), and a
    # cache-resident batch scaled to that count; alternating rounds, best of
    # each (the machine is shared).
    full, cached, est = [], [], []
    for _ in range(7):
        est.append(best(lambda: k.psd_accumulate(p, x.ctypes.data, n), rounds=1))
        full.append(fftw_ns(timer, [(L, segs, 1, L, -1)], 1) * 1e-9)
        cached.append(fftw_ns(timer, [(L, 16, 1, L, -1)], 1000) * 1e-9 * segs / 16)
    k.psd_destroy(p)
    t_psd, t_full, t_cached = min(est), min(full), min(cached)
    print(f"PSD 1e7 samples, L = N = 1024: psd {t_psd * 1e3:.1f} ms, welch {t_welch * 1e3:.1f} ms, "
          f"bare FFTW batch over the input {t_full * 1e3:.1f} ms, cache-resident {t_cached * 1e3:.1f} ms")
    print(f"  welch / psd {t_welch / t_psd:.2f}x (want >= 3), psd / bare FFTW {t_psd / t_full:.2f}x (want <= 1.5), "
          f"psd / cache-resident FFTW {t_psd / t_cached:.2f}x")

    # Detector: M = 1024, median noise over all lags, 2^21 samples
    M, n = 1024, 1 << 21
    ref = (rng.standard_normal(M) + 1j * rng.standard_normal(M)).astype(np.complex64)
    y = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)
    d = k.detector_create(ref.ctypes.data, M, 1, 0, M - 1, 1, 0.0, 1)
    ev = np.zeros(n // M * 24, np.uint8)

    def native():
        k.detector_reset(d)
        k.detector_push(d, y.ctypes.data, n, ev.ctypes.data, n // M)

    cref = np.conj(np.fft.fft(ref))

    def pipeline():
        fr = y.reshape(-1, M)
        c = np.fft.ifft(np.fft.fft(fr, axis=1) * cref, axis=1)
        mag = np.abs(c)
        peak = mag.max(axis=1)
        lag = mag.argmax(axis=1)
        noise = np.partition(mag, M // 2, axis=1)[:, M // 2]
        ratio = peak / noise
        return lag, peak, noise, ratio

    t_det = best(native)
    t_np = best(pipeline)
    k.detector_destroy(d)
    print(f"Detector M = 1024, {n // M} frames: detector {t_det * 1e3:.1f} ms, NumPy batch {t_np * 1e3:.1f} ms")
    print(f"  NumPy / detector {t_np / t_det:.2f}x (want >= 3)")


if __name__ == "__main__":
    main()
