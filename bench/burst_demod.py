"""Time per burst of BurstDemod against a vectorised NumPy implementation of the
same algorithm (chip delay from whole-lag correlations, preamble estimate with
a polynomial-phase estimator at that delay, despreading, data-aided
refinement, sync correlation, LLRs; the tests' NumPy reference, without code
Doppler), in one run, on a burst through the realistic front end at a
fractional chip timing.

    PYTHONPATH=<stage> python3 bench/burst_demod.py
"""
import sys
import time
import timeit
from pathlib import Path

import numpy as np

import halvex.kelvo as kelvo
from halvex import testsignal as ts

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "kelvo"))
from burst_demod_numpy import NumpyBurstDemod  # noqa: E402  (the tests' NumPy reference)


def main():
    rng = np.random.default_rng(3)
    acq, data = ts.random_code(500, rng), ts.random_code(50, rng)
    spc, reps = 4, 5
    wf = ts.Waveform(acq, data, reps=reps, spc=spc, front_end=ts.REALISTIC.with_(tau=0.3))
    frame = ts.make_frame(rng.integers(0, 2, 64))
    print(f"{'geometry':44s} {'BurstDemod':>12s} {'NumPy':>12s} {'ratio':>7s}")
    for max_rate, label in [(0.0, "documented (500x5, 50-chip data, spc 4)"), (2e-9, "same, max_rate 2e-9")]:
        burst = ts.Burst(start=0.0, frame=frame, doppler_hz=0.012 * wf.fs, phase=0.7)
        x, start = ts.capture(wf.burst_len(len(frame)) + 16, wf, [burst], cn0_dbhz=60, seed=1), 0
        d = kelvo.BurstDemod(data, spc=spc, frame_syms=len(frame), max_rate=max_rate)
        d.set_preamble(acq, reps)
        d.set_sync(ts.BARKER13)
        d.set_prior(0.012, start)
        ref = NumpyBurstDemod(acq, reps, data, spc, ts.BARKER13, len(frame), max_rate=max_rate)
        bits_n, llr_n = ref.demod(x, start, 0.012)
        bits_c = d.demod(x)
        assert np.array_equal(bits_c, frame) and np.array_equal(bits_n, frame)
        if max_rate == 0:  # (the coarse rate grid makes the rate search sensitive to rounding)
            assert np.allclose(d.llrs(), llr_n, rtol=1e-3, atol=1e-4 * np.abs(llr_n).max())
        out = np.empty(len(x), np.uint8)
        # CPU time of this process: other jobs on a shared machine count less
        n = 200
        t_c = min(timeit.repeat(lambda: d.demod(x, out), number=n, repeat=7, timer=time.process_time)) / n
        n_py = 20
        t_n = min(timeit.repeat(lambda: ref.demod(x, start, 0.012), number=n_py, repeat=7,
                                timer=time.process_time)) / n_py
        print(f"{label:44s} {t_c * 1e6:9.1f} us {t_n * 1e6:9.1f} us {t_n / t_c:6.1f}x")


if __name__ == "__main__":
    main()
