"""halvex.dsp classes: the binding's per-call cost against the exported C
function called from ctypes and from a C loop, and the filter/resampler
classes against liquid-dsp's Python module (`liquid`), side by side in one
run.

    PYTHONPATH=<stage> python3 bench/dsp_classes.py

Per-call part: Resampler.execute (rate 0.75, the library's bank) and
Fir.execute (31 real taps) with a reused `out` buffer, at 1 and 16384
samples, against ctypes calls of resamp_execute / fir_execute on the same
buffers and a C loop calling them directly (batch_timer.c).

Peer part (16384-sample blocks, streaming): Fir vs liquid.firfilt (real
taps), Resampler and RateConverter vs liquid.msresamp (arbitrary rate),
HalfBand vs liquid.msresamp at rate 0.5, Farrow (cubic, 4 taps) vs liquid.fdelay
(a 25-tap polyphase fractional delay). liquid-dsp's Python module is a
benchmark dependency (bench/requirements.txt); without it that part says so.
"""
import ctypes as C
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from corr2d import build_timer  # noqa: E402

import halvex.kelvo as kelvo  # noqa: E402
from halvex import dsp  # noqa: E402

try:
    import liquid
except ImportError:  # benchmark dependency only
    liquid = None

vp, sz = C.c_void_p, C.c_size_t


def per_call(fn, reps, rounds=15):
    """Best-of-rounds seconds per call of fn()."""
    best = 1e30
    for _ in range(rounds):
        t0 = time.perf_counter()
        for _ in range(reps):
            fn()
        best = min(best, (time.perf_counter() - t0) / reps)
    return best


def interleaved(*fns, rounds=9):
    """Best of alternating rounds for each timer (the machine is shared)."""
    best = [1e30] * len(fns)
    for _ in range(rounds):
        for i, f in enumerate(fns):
            best[i] = min(best[i], f())
    return best


def cnoise(n):
    r = np.random.default_rng(n)
    return (0.3 * (r.standard_normal(n) + 1j * r.standard_normal(n))).astype(np.complex64)


def overhead():
    L = C.CDLL(kelvo.__file__)
    fns = {}
    for name, res, args in [("resamp_create", vp, [C.c_double]), ("resamp_execute", sz, [vp, vp, sz, vp, sz]),
                            ("resamp_destroy", None, [vp]), ("fir_create_real", vp, [vp, C.c_uint64]),
                            ("fir_execute", sz, [vp, vp, sz, vp]), ("fir_destroy", None, [vp])]:
        f = getattr(L, name)
        f.restype, f.argtypes = res, args
        fns[name] = f
    timer = build_timer()
    timer.time_exec4.restype = C.c_double
    timer.time_exec4.argtypes = [vp, vp, vp, sz, vp, C.c_long, C.c_int]
    taps = np.hanning(31).astype(np.float32)
    print("Per call (reused out buffer), microseconds; ratio = class / peer")
    print(f"{'object':<12}{'n':>7}{'class':>10}{'ctypes':>10}{'C loop':>10}{'vs ctypes':>11}{'vs C':>8}")
    for n in (1, 16384):
        x = cnoise(n)
        out = np.zeros(2 * n + 64, np.complex64)
        reps = 20000 if n == 1 else 200
        # Resampler
        r = dsp.Resampler(rate=0.75)
        h = fns["resamp_create"](0.75)
        ex = fns["resamp_execute"]
        xp, op, cap = x.ctypes.data, out.ctypes.data, out.size
        ex_ptr = C.cast(ex, vp).value
        t_cls, t_ct, t_c = interleaved(
            lambda: per_call(lambda: r.execute(x, out), reps),
            lambda: per_call(lambda: ex(h, xp, n, op, cap), reps),
            lambda: timer.time_exec(ex_ptr, h, xp, n, op, cap, reps, 3) * 1e-9)
        print(f"{'Resampler':<12}{n:>7}{t_cls * 1e6:>10.3f}{t_ct * 1e6:>10.3f}{t_c * 1e6:>10.3f}"
              f"{t_cls / t_ct:>11.3f}{t_cls / t_c:>8.3f}")
        fns["resamp_destroy"](h)
        # Fir
        f = dsp.Fir(taps=taps)
        hf = fns["fir_create_real"](taps.ctypes.data, taps.size)
        fx = fns["fir_execute"]
        fx_ptr = C.cast(fx, vp).value
        t_cls, t_ct, t_c = interleaved(lambda: per_call(lambda: f.execute(x, out), reps),
                                       lambda: per_call(lambda: fx(hf, xp, n, op), reps),
                                       lambda: timer.time_exec4(fx_ptr, hf, xp, n, op, reps, 3) * 1e-9)
        print(f"{'Fir':<12}{n:>7}{t_cls * 1e6:>10.3f}{t_ct * 1e6:>10.3f}{t_c * 1e6:>10.3f}"
              f"{t_cls / t_ct:>11.3f}{t_cls / t_c:>8.3f}")
        fns["fir_destroy"](hf)


def fdelay(mu):
    """liquid's fractional delay at mu samples (its polyphase filter of semi-length 12)."""
    q = liquid.fdelay(nmax=4, m=12, npfb=64)
    q.delay = mu
    return q


def peers():
    n, blocks = 16384, 32
    xs = [cnoise(n + k)[:n] for k in range(blocks)]
    print()
    print(f"Streaming {blocks} blocks of {n} samples, Msamples/s in; ratio = halvex / liquid")
    if liquid is None:
        print("liquid-dsp's Python module (pip install liquid-dsp) is not installed: no peer figures")
        return
    taps = np.hanning(63).astype(np.float32)
    cases = [
        ("Fir 63 taps", lambda: dsp.Fir(taps=taps), "execute", lambda: liquid.firfilt(taps), "firfilt"),
        ("Resampler 0.73", lambda: dsp.Resampler(rate=0.73), "execute", lambda: liquid.msresamp(rate=0.73),
         "msresamp"),
        ("Resampler 2.3", lambda: dsp.Resampler(rate=2.3), "execute", lambda: liquid.msresamp(rate=2.3), "msresamp"),
        ("RateConverter 0.1", lambda: dsp.RateConverter(rate=0.1), "execute", lambda: liquid.msresamp(rate=0.1),
         "msresamp"),
        ("HalfBand", lambda: dsp.HalfBand(), "execute", lambda: liquid.msresamp(rate=0.5), "msresamp 0.5"),
        ("Farrow (cubic)", lambda: dsp.Farrow(mode=2), "delay", lambda: fdelay(0.3), "fdelay m=12"),
    ]
    print(f"{'class':<20}{'halvex':>10}{'liquid':>10}{'ratio':>8}  peer")
    for label, make, method, make_lq, peer in cases:
        def ours():
            obj = make()
            fn = getattr(obj, method)
            kw = {"mu": 0.3} if method == "delay" else {}
            t0 = time.perf_counter()
            for x in xs:
                fn(x, **kw)
            return time.perf_counter() - t0

        def theirs():
            q = make_lq()
            t0 = time.perf_counter()
            for x in xs:
                q.execute(x)
            return time.perf_counter() - t0

        a, b = interleaved(ours, theirs, rounds=5)
        rate = lambda t: n * blocks / t / 1e6
        print(f"{label:<20}{rate(a):>10.1f}{rate(b):>10.1f}{b / a:>8.2f}  liquid.{peer}")


if __name__ == "__main__":
    overhead()
    peers()
