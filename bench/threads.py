"""Speed-up of threads= on the acquisition engine: one push of a long stream
through Acquisition and BurstAcquisition with 1, 2 and 4 threads, events
checked identical. Give the run as many cores as the largest thread count:

    PYTHONPATH=<stage> taskset -c 3-6 python3 bench/threads.py
"""
import os
import sys
import warnings

import numpy as np

from halvex import kelvo

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from acq import best_time as best  # noqa: E402


def main():
    rng = np.random.default_rng(0)
    code = rng.integers(0, 2, 1023).astype(np.uint8)
    ref = np.repeat(1 - 2.0 * code, 4).astype(np.complex64)
    periods = 400
    x = (np.tile(np.roll(ref, 1234), periods) * 0.5
         + (rng.standard_normal(periods * ref.size) + 1j * rng.standard_normal(periods * ref.size)) / np.sqrt(2))
    x = x.astype(np.complex64)
    makers = {
        "Acquisition, 40 kHz window": lambda t: kelvo.Acquisition(code, spc=4, chip_rate=1.023e6, cn0_dbhz=60.0,
                                                                    doppler_uncertainty=40e3, threads=t),
        "BurstAcquisition reps=8": lambda t: kelvo.BurstAcquisition(code, reps=8, spc=4, chip_rate=1.023e6,
                                                                     cn0_dbhz=50.0, threads=t),
    }
    print(f"{x.size} samples in one push; speed-up = time with 1 thread / time with N")
    for name, make in makers.items():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            times, events = {}, {}
            for t in (1, 2, 4):
                e = make(t)
                e.push(x)  # the worker grids made

                def run():
                    e.reset()
                    events[t] = e.push(x)
                times[t] = best(run)
        assert events[2] == events[1] and events[4] == events[1]
        cells = "  ".join(f"N={t}: {times[t] * 1e3:8.1f} ms ({times[1] / times[t]:4.2f}x)" for t in (1, 2, 4))
        print(f"{name:<28} {cells}   events {len(events[1])}")


if __name__ == "__main__":
    sys.exit(main())
