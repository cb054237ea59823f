"""Coded bit error rate of the Viterbi decoder over BPSK/AWGN against the
union bound of each code's distance spectrum (computed by the tests' trellis
search): the Eb/N0 at which the measured BER crosses 1e-5 (log-linear
interpolation between measured points) minus the bound's, per case.

    PYTHONPATH=<stage> python3 bench/viterbi_ber.py [bits_per_point]
"""
import os
import sys

import numpy as np

sys.path[:0] = [os.path.join(os.path.dirname(__file__), "..", "tests"),
                os.path.join(os.path.dirname(__file__), "..", "tests", "kelvo")]

from conv_theory import CCSDS_GENS, PUNCT, bound_ebn0, distance_spectrum, rate_of  # noqa: E402
from test_viterbi import measured_ber  # noqa: E402


def crossing(rate, quantized, e0, nbits):
    pts = []
    for k, off in enumerate(np.arange(-0.3, 0.61, 0.15)):
        ber = measured_ber(rate, e0 + off, nbits, quantized, seed=1000 + k, scale=48.0)
        pts.append((e0 + off, ber))
        if ber < 3e-6:
            break
    for (x0, b0), (x1, b1) in zip(pts, pts[1:]):
        if b0 >= 1e-5 > b1 and b1 > 0:
            t = (np.log10(b0) + 5) / (np.log10(b0) - np.log10(b1))
            return x0 + t * (x1 - x0), pts
    return float("nan"), pts


def main():
    nbits = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000_000
    print(f"{'case':<18} {'bound 1e-5':>10} {'measured':>10} {'distance':>9}   points (Eb/N0 dB, BER)")
    for rate, quantized in [("1/2", False), ("1/2", True), ("2/3", False), ("3/4", False), ("5/6", False),
                            ("7/8", False)]:
        e0 = bound_ebn0(distance_spectrum(CCSDS_GENS, 7, PUNCT[rate]), rate_of(rate))
        x, pts = crossing(rate, quantized, e0, nbits)
        label = f"r={rate} {'8-bit' if quantized else 'float'}"
        print(f"{label:<18} {e0:10.2f} {x:10.2f} {x - e0:+9.2f}   " +
              " ".join(f"({a:.2f}, {b:.1e})" for a, b in pts), flush=True)


if __name__ == "__main__":
    main()
