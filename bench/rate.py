"""Rate-conversion building blocks (FIR, CIC, half-band decimator, polyphase
resampler) against SciPy and against the liquid-dsp Python package (module
`liquid`), side by side in one run.

    PYTHONPATH=<stage> python3 bench/rate.py

Peers: scipy.signal.lfilter (FIR), scipy.signal.decimate (CIC), upfirdn of the
same 35-tap half-band filter (half-band), resample_poly (resampler);
liquid.firfilt (real taps only: the package has no complex-tap FIR) and
liquid.msresamp (arbitrary-rate resampler). The package has no CIC or
half-band decimator object of its own.
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import ctypes as C  # noqa: E402
import sys  # noqa: E402

import numpy as np  # noqa: E402
import scipy.signal as ss  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from acq import best_time  # noqa: E402

import halvex.kelvo as kelvo  # noqa: E402

try:
    import liquid
except ImportError:  # benchmark dependency only (bench/requirements.txt)
    liquid = None

N = 1 << 18
HB = np.array([0.001579053234308958, -0.004675773438066244, 0.010443178936839104, -0.020174624398350716,
               0.035798925906419754, -0.06086637079715729, 0.10411340743303299, -0.19753780961036682,
               0.6316009163856506, 0.6316009163856506, -0.19753780961036682, 0.10411340743303299,
               -0.06086637079715729, 0.035798925906419754, -0.020174624398350716, 0.010443178936839104,
               -0.004675773438066244, 0.001579053234308958, 0.0], np.float32)


def lib():
    L = C.CDLL(kelvo.__file__)
    vp, sz = C.c_void_p, C.c_size_t
    for name, res, args in [
        ("fir_create", vp, [vp, C.c_uint64]),
        ("fir_create_real", vp, [vp, C.c_uint64]),
        ("fir_execute", sz, [vp, vp, sz, vp]),
        ("fir_destroy", None, [vp]),
        ("cic_create", vp, [C.c_uint32]),
        ("cic_decimate", sz, [vp, vp, sz, vp, sz]),
        ("cic_destroy", None, [vp]),
        ("hbdecim_create", vp, [C.c_uint64, vp]),
        ("hbdecim_execute", sz, [vp, vp, sz, vp, sz]),
        ("hbdecim_destroy", None, [vp]),
        ("resamp_create", vp, [C.c_double]),
        ("resamp_execute", sz, [vp, vp, sz, vp, sz]),
        ("resamp_execute_max_out", sz, [vp, sz]),
        ("resamp_destroy", None, [vp]),
    ]:
        fn = getattr(L, name)
        fn.restype, fn.argtypes = res, args
    return L


def row(label, ours, peers):
    cells = [f"{label:<24} {ours * 1e9 / N:8.2f}"]
    for name, t in peers:
        cells.append(f"{name} {t * 1e9 / N:8.2f} ({t / ours:6.2f}x)" if t else f"{name} {'n/a':>8} {'':9}")
    print("  ".join(cells))


def main():
    L = lib()
    rng = np.random.default_rng(0)
    x = (rng.standard_normal(N) + 1j * rng.standard_normal(N)).astype(np.complex64)
    out = np.empty(N, np.complex64)
    print(f"ns per input sample, {N} samples; (ratio) = peer time / halvex time, higher is better")

    for T, cplx in [(7, False), (63, True)]:
        taps = rng.standard_normal(T) + (1j * rng.standard_normal(T) if cplx else 0)
        taps = taps.astype(np.complex64 if cplx else np.float32)
        h = (L.fir_create if cplx else L.fir_create_real)(taps.ctypes.data, T)
        ours = best_time(lambda: L.fir_execute(h, x.ctypes.data, N, out.ctypes.data))
        peers = [("lfilter", best_time(lambda: ss.lfilter(taps, [1.0], x), 3))]
        if liquid is not None and not cplx:
            lq = liquid.firfilt(taps)
            peers.append(("liquid.firfilt", best_time(lambda: lq.execute(x))))
        else:
            peers.append(("liquid.firfilt", None))
        row(f"FIR {T} {'complex' if cplx else 'real'} taps", ours, peers)
        L.fir_destroy(h)

    c = L.cic_create(8)
    ours = best_time(lambda: L.cic_decimate(c, x.ctypes.data, N, out.ctypes.data, N))
    row("CIC R=8", ours, [("scipy decimate", best_time(lambda: ss.decimate(x, 8), 3))])
    L.cic_destroy(c)

    h35 = np.zeros(35, np.float32)
    h35[17] = 0.5
    for t in range(9):
        h35[t * 2] = h35[34 - 2 * t] = HB[t] / 2
    d = L.hbdecim_create(19, HB.ctypes.data)
    ours = best_time(lambda: L.hbdecim_execute(d, x.ctypes.data, N, out.ctypes.data, N))
    row("half-band /2", ours, [("upfirdn", best_time(lambda: ss.upfirdn(h35, x, 1, 2), 3))])
    L.hbdecim_destroy(d)

    for rate, up, down in [(2.5, 5, 2), (0.3, 3, 10)]:
        r = L.resamp_create(rate)
        y = np.empty(L.resamp_execute_max_out(r, N) + 1, np.complex64)
        ours = best_time(lambda: L.resamp_execute(r, x.ctypes.data, N, y.ctypes.data, y.size))
        peers = [("resample_poly", best_time(lambda: ss.resample_poly(x, up, down), 3))]
        if liquid is not None:
            q = liquid.msresamp(rate=rate)
            peers.append(("liquid.msresamp", best_time(lambda: q.execute(x), 3)))
        row(f"resampler rate {rate}", ours, peers)
        L.resamp_destroy(r)
    if liquid is None:
        print("liquid-dsp not installed (pip install liquid-dsp): its columns are skipped")


if __name__ == "__main__":
    sys.exit(main())
