"""KelvoBurstReceiver.push throughput on noise and on a bursty stream
(Msamples/s, ratio to real time at 4 Msamples/s), side by side with a batched
NumPy implementation of the same acquisition search over the same samples.

    PYTHONPATH=<stage> python3 bench/burst_receiver.py
"""
import os
import sys
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from acq import best_time, numpy_search  # noqa: E402

from halvex import kelvo  # noqa: E402
from halvex import testsignal as ts  # noqa: E402

FS = 4e6
PAYLOAD = 64
FRAME = len(ts.BARKER13) + PAYLOAD + 16


def main():
    warnings.simplefilter("ignore")
    w = ts.Waveform(acq_code=ts.gold(7, 3), data_code=ts.gold(7, 9), reps=8, spc=2, chip_rate=FS / 2)
    cn0 = 58.0
    n = 8_000_000
    rng = np.random.default_rng(1)
    noise = ts.noise(n, cn0, w.fs, rng).astype(np.complex64)
    spacing = 3 * w.burst_len(FRAME)
    bursts = ts.random_bursts(n // spacing - 1, w, PAYLOAD, spacing=spacing,
                              doppler_span_hz=0.9 * w.chip_rate / len(w.acq_code), seed=2)
    bursty = ts.capture(n, w, bursts, cn0_dbhz=cn0, seed=3)

    def make():
        return kelvo.KelvoBurstReceiver(w.acq_code, w.data_code, ts.BARKER13, reps=w.reps, spc=w.spc,
                                        chip_rate=w.chip_rate, frame_syms=FRAME, cn0_dbhz=cn0, pfa=1e-5)

    acq = kelvo.BurstAcquisition(w.acq_code, reps=w.reps, spc=w.spc, chip_rate=w.chip_rate, cn0_dbhz=cn0,
                                 pfa=1e-5, pd=0.9)
    depth, looks = acq.doppler_bins, acq.n_noncoh
    ref = np.repeat(1 - 2.0 * w.acq_code, w.spc).astype(np.complex64)
    zp = 2 if depth >= 2 else 1
    print(f"burst receiver: 127-chip preamble x{w.reps}, 127-chip data code, {FRAME} symbols, "
          f"{w.fs / 1e6:.0f} Msample/s, design C/N0 {cn0} dB-Hz (depth {depth}, {looks} look(s))")
    print(f"{'stream':>8} {'Msample/s':>10} {'x real time':>12} {'NumPy search Msample/s':>23} {'vs NumPy':>9} "
          f"{'bursts':>7}")
    for label, x in (("noise", noise), ("bursty", bursty)):
        found = []
        t_rx = t_np = 1e30
        for _ in range(3):  # alternate: the machine is shared
            rx = make()
            t_rx = min(t_rx, best_time(lambda: found.append(len(rx.push(x)) // FRAME), repeat=1))
            t_np = min(t_np, best_time(lambda: numpy_search(x, ref, depth, 1, looks, zp, acq.threshold, acq.eta_nc),
                                  repeat=1))
        rate = n / t_rx
        print(f"{label:>8} {rate / 1e6:10.1f} {rate / FS:11.1f}x {n / t_np / 1e6:23.1f} {t_np / t_rx:8.1f}x "
              f"{found[-1]:7d}")
    print(f"(bursty stream: {len(bursts)} bursts sent)")


if __name__ == "__main__":
    main()
