"""The continuous receiver's symbol path on ideal partial correlations: perfect carrier and code,
so the partials are the exact integrals of the data over each segment plus white noise of the
right variance. They go through the receiver's own plain rate converter and M-PSK receiver
(integrate-and-dump, its default loop bandwidths), and the BER is compared with coherent BPSK.
This is the implementation loss left when both tracking loops are perfect; the optional
per-period scaling shows what normalising each code period by its own noisy magnitude costs.

    PYTHONPATH=<stage> python3 bench/kelvo_partials_limit.py [cn0_dbhz]
"""
import sys

import numpy as np
from scipy.special import erfc, erfcinv

sys.path[:0] = ["tests", "tests/kelvo"]
import halvex.kelvo  # noqa: E402
from hxtest import native  # noqa: E402
from demod_native import Demod  # noqa: E402
import test_mpsk_receiver as T  # noqa: E402

D = Demod(native(halvex.kelvo))
L, CHIP_RATE, SYM_RATE = 1023, 3e6, 2100.0


def symbol_path_ber(cn0, seg, sps, per_period_scale=False, nsym=100000, seed=5):
    rng = np.random.default_rng(seed)
    syms = 1.0 - 2.0 * rng.integers(0, 2, nsym)
    tp = L / CHIP_RATE
    nper = int(nsym / SYM_RATE / tp) - 2
    edges = np.arange(nper * seg + 1) * (tp / seg) + 0.37 / SYM_RATE
    cum = np.concatenate([[0.0], np.cumsum(syms)])

    def integral(t):  # integral of the unit-amplitude NRZ data up to t
        k = np.floor(t * SYM_RATE).astype(int)
        return (cum[k] + syms[k] * (t * SYM_RATE - k)) / SYM_RATE

    sig = (integral(edges[1:]) - integral(edges[:-1])) / (tp / seg)
    sd = np.sqrt(10 ** (-cn0 / 10) / (tp / seg) / 2)
    x = sig + sd * (rng.standard_normal(sig.size) + 1j * rng.standard_normal(sig.size))
    if per_period_scale:
        xs = x.reshape(-1, seg)
        x = (xs / np.abs(xs.sum(axis=1, keepdims=True))).ravel()
    x = x.astype(np.complex64)
    ratio = SYM_RATE * sps / (seg * CHIP_RATE) * L
    rc = D.RateConverter_create(0, ratio)
    cap = int(x.size * ratio) + 64
    conv = np.zeros(cap, np.complex64)
    conv = conv[:D.RateConverter_execute(rc, x.ctypes.data, x.size, conv.ctypes.data, cap)].copy()
    D.RateConverter_destroy(rc)
    h = T.create(D, m=2, m_out=min(8, sps // 2 * 2), sps=float(sps), bn_timing=0.005, bn_carrier=0.01)
    y = T.steps(D, h, conv)
    D.mpsk_receiver_destroy(h)
    lag = min(range(-40, 40), key=lambda o: min(e := np.mean((y[300:3000].real < 0) != (syms[300 + o:3000 + o] < 0)), 1 - e))
    m = min(y.size, nsym - lag) - 500
    z = y[1000:m] * syms[1000 + lag:m + lag]
    z *= np.sign(z.real.mean())
    return np.mean(z.real < 0), z.size


def main():
    cn0 = float(sys.argv[1]) if len(sys.argv) > 1 else 40.0
    es = 10 ** ((cn0 - 10 * np.log10(SYM_RATE)) / 10)
    theory = 0.5 * erfc(np.sqrt(es))
    print(f"C/N0 {cn0} dB-Hz, Eb/N0 {10 * np.log10(es):.2f} dB, coherent BPSK BER {theory:.2e}")
    for seg, sps, scaled in ((4, 8, False), (4, 8, True), (16, 8, False)):
        ber, n = symbol_path_ber(cn0, seg, sps, scaled)
        loss = 10 * np.log10(es / erfcinv(2 * ber) ** 2) if ber > 0 else float("nan")
        note = ", each period scaled by its own magnitude" if scaled else ""
        print(f"segments {seg:2d} sps {sps}{note}: BER {ber:.2e} over {n} symbols, loss {loss:.2f} dB")


if __name__ == "__main__":
    main()
