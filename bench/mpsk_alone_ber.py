"""M-PSK receiver alone (the continuous receiver's configuration) on NRZ BPSK at Es/N0 6.78 dB.
Run from the repository root: PYTHONPATH=<stage> python3 bench/mpsk_alone_ber.py"""
import sys
sys.path[:0] = ["tests", "tests/kelvo"]
import numpy as np
from scipy.special import erfc
import halvex.kelvo
from hxtest import native
from demod_native import Demod
from mpsk_signal import nrz_mpsk
import test_mpsk_receiver as T
D = Demod(native(halvex.kelvo))
es = 10 ** ((40 - 10 * np.log10(2100)) / 10)
import itertools
for sps, mo, bt, bc in [(8, 2, 0.005, 0.01), (8, 4, 0.005, 0.01), (8, 8, 0.005, 0.01), (8, 8, 0.001, 0.01), (8, 8, 0.001, 0.002)]:
    k = np.random.default_rng(1).integers(0, 2, 40000)
    x = nrz_mpsk(k, 2, sps, freq=1e-4, esn0_db=10 * np.log10(es), amp=1.0, seed=3)
    h = T.create(D, m=2, m_out=mo, sps=float(sps), bn_timing=bt, bn_carrier=bc)
    y = T.steps(D, h, x)
    ref = 1 - 2.0 * k
    best = None
    for o in range(-20, 20):
        yy = y[300:30000]; rr = ref[300 + o:30000 + o]
        e = np.mean((yy.real < 0) != (rr < 0)); e = min(e, 1 - e)
        if best is None or e < best[0]: best = (e, o)
    e, o = best
    z = y[300:30000] * ref[300 + o:30000 + o]; z *= np.sign(z.real.mean())
    a = z.real.mean()
    print(f"M-PSK alone sps {sps} m_out {mo} bt {bt} bc {bc}: BER {e:.2e} theory {0.5*erfc(np.sqrt(es)):.2e}; re snr {a*a/z.real.var():.2f} im^2/a^2 {np.mean(z.imag**2)/a/a:.4f} ideal snr {2*es:.2f}")
