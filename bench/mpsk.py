"""M-PSK receiver against its peers, side by side in one run.

    PYTHONPATH=<stage> python3 bench/mpsk.py

mpsk_receiver_steps (as the continuous receiver calls it) and
mpsk_receiver_bits in two configurations, on 2^20 QPSK samples at sps 8:
- the continuous receiver's (integrate-and-dump, 1024 phases, AGC on);
- a span-8 root-raised cosine (beta 0.35, 1024 phases, AGC on).
Peers, for each:
- scipy.signal.upfirdn with the matched resampler's taps (its taps per
  output, at the same rate): the filtering alone, no loops, no mixing;
- liquid.symtrack (liquid-dsp: AGC, symbol synchroniser, equaliser and
  carrier recovery with the same pulse family, sps and span), the nearest
  complete receiver of the package.
Ratios are peer time / halvex time (above 1: halvex is faster); the target
against upfirdn is a ratio of at least 1 / 1.5.
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import ctypes as C  # noqa: E402
import sys  # noqa: E402

import numpy as np  # noqa: E402
import scipy.signal as ss  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "kelvo"))
from acq import best_time  # noqa: E402
from demod_native import Demod  # noqa: E402
from mpsk_signal import nrz_mpsk  # noqa: E402

import halvex.kelvo as kelvo  # noqa: E402

try:
    import liquid
except ImportError:  # pragma: no cover
    liquid = None

N = 1 << 20
SPS = 8
D = Demod(C.CDLL(kelvo.__file__))


def row(name, ours, peer, peer_name):
    if peer is None:
        print(f"{name:<30} {ours * 1e3:8.2f} ms ({N / ours / 1e6:6.1f} Msps)   {peer_name:<26} (not available)")
        return
    print(f"{name:<30} {ours * 1e3:8.2f} ms ({N / ours / 1e6:6.1f} Msps)   {peer_name:<26} {peer * 1e3:8.2f} ms"
          f"   ratio {peer / ours:5.2f}")


def bench(label, pulse, ftype):
    k = np.random.default_rng(1).integers(0, 4, N // SPS)
    x = nrz_mpsk(k, 4, SPS, freq=0.01, esn0_db=20)
    h = D.mpsk_receiver_create(4, 0, pulse, 8, 0, 1024, float(SPS), 0.35, 0.01, 0.707, 0.005, 0.3, 0.01, 0.05, 1)
    cap = D.mpsk_receiver_bits_max_out(h, N)
    out = np.zeros(cap, np.uint8)
    cap_s = D.mpsk_receiver_steps_max_out(h, N)
    sym = np.zeros(cap_s, np.complex64)

    def ours_bits():
        D.mpsk_receiver_reset(h)
        D.mpsk_receiver_bits(h, x.ctypes.data, N, out.ctypes.data, cap)

    def ours():
        D.mpsk_receiver_reset(h)
        D.mpsk_receiver_steps(h, x.ctypes.data, N, sym.ctypes.data, cap_s)

    # the matched resampler's taps per output at the same rate
    rc = D.RateConverter_create_matched(1, pulse, 8, 1024, D.mpsk_receiver_get_m_out(h) / SPS, 0.35,
                                        float(D.mpsk_receiver_get_m_out(h)))
    taps = np.random.default_rng(2).standard_normal(D.RateConverter_bank_shape_value(rc, 1)).astype(np.float32)
    D.RateConverter_destroy(rc)
    t_up = best_time(lambda: ss.upfirdn(taps, x))
    t_lq = None
    if liquid is not None:
        def peer():
            lq = liquid.symtrack(ftype=ftype, k=SPS, m=8, beta=0.35, ms="qpsk")
            lq.execute(x)
        t_lq = best_time(peer)
    for kind, fn in (("steps", ours), ("bits", ours_bits)):
        t = best_time(fn)
        row(f"{kind}, {label}", t, t_up, f"upfirdn ({taps.size} taps)")
        row(f"{kind}, {label}", t, t_lq, "liquid.symtrack")
    D.mpsk_receiver_destroy(h)


if __name__ == "__main__":
    bench("I&D, 1024 phases", 0, "arkaiser")
    bench("RRC span 8", 1, "rrcos")
